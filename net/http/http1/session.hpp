// The server side of one HTTP/1.x connection, without I/O: received bytes go
// in, answers are appended to the connection's output. Pipelined requests are
// answered in order, bodies are read and dropped, "Expect: 100-continue" is
// answered once its body is awaited, and the session decides when the
// connection ends after an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/base/clock.hpp"
#include "net/http/handler.hpp"
#include "net/http/http1/http1.hpp"

namespace net::http1 {

// Answers to pipelined requests are written in pieces of about this size:
// once the output holds as much, the requests behind wait in the session.
inline constexpr std::size_t kFlushAt = 16 * 1024;

class Session {
public:
    // What the session waits for when it has nothing to send.
    enum class Waiting : std::uint8_t {
        firstRequest,  // nothing received yet
        head,          // the rest of a request head, or a request after empty lines
        body,          // the rest of a request body
        nextRequest,   // idle between requests: nothing received since the last answer
    };

    // Answers are appended to `out`, which the caller writes out and empties
    // between calls. `shuttingDown` is the notice of a shutdown: answers made
    // once it is set say "Connection: close", and the connection ends after
    // them. It is read as each answer is made, since another thread may set
    // it while the handler runs. The first request is being read from `now` on.
    Session(const Handler& handler, std::string& out, const std::atomic<bool>& shuttingDown, Clock::time_point now);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Processes bytes received at `now`: every request they complete is
    // answered, until the output holds kFlushAt bytes (then holding()). What
    // is not consumed is kept, so `data` may point into a buffer that is
    // reused afterwards. False when the connection ends after the output.
    bool receive(std::string_view data, Clock::time_point now);

    // Goes on with the requests held back, once the output has been written.
    void resume(Clock::time_point now);

    // The output has been written out at `now`: idle time counts from the end
    // of the last answer, so a slow write does not eat into it.
    void written(Clock::time_point now);

    // Requests wait behind a full output: write it, then resume().
    bool holding() const { return holding_; }

    // False once the output holds the connection's last answer.
    bool alive() const { return !closing_; }

    Waiting waiting() const;

    // From when what waiting() names counts. For a request: the session's
    // start for the first, the end of the previous answer for a pipelined
    // one, the first bytes after an idle spell (empty lines included, so they
    // cannot hold a connection open). Between requests: the end of the last
    // answer, as made or as written().
    Clock::time_point waitingSince() const { return since_; }

    // When the head of the latest request was complete, from which its answer
    // must be written; max() before the first.
    Clock::time_point answerStartedAt() const { return answerStart_; }

private:
    void process(std::string_view& input, Clock::time_point now);
    void keep(std::string_view input);

    const Handler& handler_;
    std::string& out_;
    const std::atomic<bool>& shuttingDown_;
    RequestHead head_;
    BodySkipper body_;
    Response response_;
    std::string pending_;      // unconsumed input, kept only while a request is incomplete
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
};

}  // namespace net::http1
