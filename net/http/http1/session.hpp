// The server side of one HTTP/1.x connection, without I/O: received bytes go
// in, answers are appended to the connection's output. Pipelined requests are
// answered in order, bodies are read and dropped, "Expect: 100-continue" is
// answered once its body is awaited, and the session decides when the
// connection ends after an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/base/clock.hpp"
#include "net/http/handler.hpp"
#include "net/http/http1/http1.hpp"
#include "net/http/server_session.hpp"
#include "net/http/shared_output.hpp"

namespace net::http1 {

// Answers to pipelined requests are written in pieces of about this size:
// once the output holds as much, the requests behind wait in the session.
inline constexpr std::size_t kFlushAt = 16 * 1024;

class Session {
public:
    // The first request is being read from `now` on.
    Session(const Handler& handler, Clock::time_point now);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Processes bytes received at `now`: every request they complete is
    // answered, until the output holds kFlushAt bytes (then holding()). What
    // is not consumed is kept, so `data` may point into a buffer that is
    // reused afterwards. False when the connection ends after the output.
    bool receive(std::string_view data, Clock::time_point now);

    // Appends the answers made since the last call to `out`.
    void send(std::string& out);

    // An answer's write counts from when the head of its request was
    // complete; from nowhere (no time-out) before the first request.
    Clock::time_point writeFrom(Clock::time_point) const { return answerStart_; }

    // The output has been written out at `now`: idle time counts from the
    // end of the last answer, so a slow write does not eat into it, and the
    // requests held behind the output are answered now.
    void written(Clock::time_point now);

    // Answers wait to be sent, or requests behind a full output.
    bool holding() const;

    // False once the connection's last answer has been sent.
    bool alive() const;

    // What the session waits for, and from when. For a request: the
    // session's start for the first, the end of the previous answer for a
    // pipelined one, the first bytes after an idle spell (empty lines
    // included, so they cannot hold a connection open). Between requests:
    // the end of the last answer, as made or as written().
    SessionWait waiting() const;

    // A shutdown began: the latest answer not sent yet, or else the next one
    // made, says "Connection: close", and the connection ends after it. A
    // handler may still have been running when the shutdown began. Ending a
    // connection idle between requests is the connection's to do: it alone
    // sees bytes not received yet.
    void noticeShutdown(Clock::time_point now);

    // HTTP/1 has no last word to say before a shutdown's deadline, nor to a
    // connection being dropped.
    void noticeDeadline(Clock::time_point) {}
    void endNow(std::string&) {}

private:
    void process(std::string_view& input, Clock::time_point now);
    void keep(std::string_view input);
    std::string& output() { return SharedOutput::claim(spill_); }

    const Handler& handler_;
    RequestHead head_;
    BodySkipper body_;
    Response response_;
    std::string pending_;      // unconsumed input, kept only while a request is incomplete
    std::string spill_;        // answers moved out of the thread's shared output buffer
    std::size_t scanned_ = 0;  // head bytes already searched for the blank line
    Clock::time_point since_;  // one clock: the session waits for one thing at a time
    Clock::time_point answerStart_ = Clock::time_point::max();
    bool fresh_ = true;   // nothing received yet
    bool begun_ = false;  // bytes received since the last answer, if only empty lines
    bool inBody_ = false;
    bool sentContinue_ = false;
    bool headRequest_ = false;  // kept apart: the request's views do not outlive its head
    bool holding_ = false;
    bool closing_ = false;
    bool shuttingDown_ = false;
    bool lastAnswerUnsent_ = false;  // the output ends with a keep-alive answer
};

static_assert(ServerSession<Session>);

}  // namespace net::http1
