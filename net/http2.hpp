// HTTP/2 over nghttp2, without I/O: received bytes go in, frames to send come
// out. Every request is answered as soon as its header block is complete; a
// request body is read and dropped, and nghttp2 returns its flow-control credit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/handler.hpp"

struct nghttp2_session;

namespace net::http2 {

// The largest header list a request may carry, as for HTTP/1.1 heads.
inline constexpr std::uint32_t kMaxHeaderListSize = (1u << 20) + 4096;

class Session {
public:
    // `peer` names the client in log lines.
    Session(const Handler& handler, std::string peer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool valid() const { return session_ != nullptr; }

    // Processes received bytes. False when the connection must end (a
    // GOAWAY may then still be waiting in the output).
    bool receive(std::string_view data);

    // Appends every frame that is ready to `out`. False on an internal error.
    bool send(std::string& out);

    // True while the session still wants to read or write; false once both
    // sides are done (after a GOAWAY, say).
    bool alive() const;

    // Client streams that are open (headers seen, not closed yet).
    std::size_t openStreams() const { return openStreams_; }

    // First step of a graceful close: a GOAWAY naming the highest stream id,
    // so requests already on their way are still served.
    void noticeShutdown();
    // The final GOAWAY, naming the last stream served, with `errorCode`.
    void goAway(std::uint32_t errorCode);

private:
    struct Stream;
    struct Callbacks;

    Stream* takeStream();
    void releaseStream(Stream* stream);
    void answer(std::int32_t streamId, Stream& stream);
    void logViolation(std::string_view reason);

    const Handler& handler_;
    std::string peer_;
    nghttp2_session* session_ = nullptr;
    std::size_t openStreams_ = 0;
    bool loggedThisRound_ = false;  // one log line per read from the client
    bool ownGoAway_ = false;        // a GOAWAY with an error code is ours, not a client's fault
    // Stream states are reused, so a new stream costs no allocation once the
    // connection has seen as many at once.
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<Stream*> spareStreams_;
};

}  // namespace net::http2
