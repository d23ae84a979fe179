// The contract between a protocol session and the connection that drives
// it. A session does no I/O and reads no clock: bytes and the time they came
// go in, bytes to send come out, and the session says what it waits for.
// The connection owns the socket, the deadlines and the shutdown's timing.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/base/clock.hpp"

namespace net {

// What a session waits for while it has nothing to send.
enum class Awaiting : std::uint8_t {
    firstRequest,  // nothing of a first request yet
    requestHead,   // the rest of a request head
    request,       // the rest of a request (its body, or HTTP/2 frames of it)
    idle,          // between requests
    goAwayGrace,   // told to go away: requests that crossed the notice
};

struct SessionWait {
    Awaiting what;
    Clock::time_point since;  // from when its deadline counts
};

template <class S>
concept ServerSession = requires(S& s, const S& c, std::string_view bytes, Clock::time_point now, std::string& out) {
    // Bytes received at `now`, which may point into a buffer reused once
    // this returns.
    s.receive(bytes, now);
    // Appends whatever is ready to go out to `out`.
    { s.send(out) } -> std::same_as<void>;
    // From when the write of the output made at `now` counts.
    { c.writeFrom(now) } -> std::same_as<Clock::time_point>;
    // The output has gone out, at `now`.
    { s.written(now) } -> std::same_as<void>;
    // True while the session still wants to read or write.
    { c.alive() } -> std::same_as<bool>;
    // There is more to send before the session reads again.
    { c.holding() } -> std::same_as<bool>;
    // What the session waits for, and since when.
    { c.waiting() } -> std::same_as<SessionWait>;
    // A shutdown began at `now`: wind the connection down in the protocol's way.
    { s.noticeShutdown(now) } -> std::same_as<void>;
    // The shutdown's deadline is near: the protocol's final word goes out
    // with the next send.
    { s.noticeDeadline(now) } -> std::same_as<void>;
    // The connection is dropped now (a deadline passed): its last words,
    // sent without waiting on the peer.
    { s.endNow(out) } -> std::same_as<void>;
};

}  // namespace net
