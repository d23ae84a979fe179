// What the session's two sources (session.cpp, control.cpp) share: a
// stream's state, and the session's own settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http/http2/session.hpp"

namespace net::http2 {

inline constexpr std::uint32_t kMaxFrameSize = 16384;  // ours: the default, as we announce no other
inline constexpr std::uint32_t kMaxConcurrentStreams = 250;
inline constexpr std::int32_t kStreamWindow = 1 << 20;  // lets uploads run without waiting for credit
inline constexpr std::int32_t kConnectionWindow = 4 << 20;
inline constexpr std::int32_t kDefaultWindow = 65535;
inline constexpr std::int64_t kMaxWindow = 0x7fffffff;
inline constexpr std::size_t kKeptBuffer = 256;  // larger partial-frame and block buffers are freed after use

struct Session::Stream {
    std::uint32_t id = 0;
    Clock::time_point startedAt{};  // when its HEADERS frame came in
    bool remoteClosed = false;      // END_STREAM or RST_STREAM seen from the client
    bool answerQueued = false;      // our answer is in the output, not sent yet
    bool localClosed = false;       // our answer has been sent
    bool resetQueued = false;       // our RST_STREAM is in the output: the stream closes when it is sent
    bool inPending = false;
    bool closed = false;              // out of the table; freed once the output holding its frames is sent
    bool carriesTableUpdate = false;  // its queued answer tells the client's decoder of a new table size
    std::int32_t received = 0;        // DATA bytes since credit was last given back for it
    std::int32_t creditOwed = 0;      // credit given back in this read, sent as a WINDOW_UPDATE at its end
    std::int32_t peerWindow = 0;      // the client's window for what we would send
    std::int64_t contentLength = -1;
    std::int64_t bodyBytes = 0;
    std::uint32_t answerAt = 0;  // where the answer is in the unsent output, while answerQueued
    std::uint32_t answerLength = 0;
    Stream* nextPending = nullptr;
};

}  // namespace net::http2
