// HTTP/2 frames as the tests and fuzz targets write and read them, on top
// of the session's own frame layout (net/http/http2/frames.hpp): whole
// frames as strings, and the server's output split into frames. No checks
// of their own, so a test can write any frame it likes, broken ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http2/frames.hpp"

namespace h2frames {

// Frame types and flags, named as in RFC 9113.
inline constexpr std::uint8_t DATA = net::http2::kData, HEADERS = net::http2::kHeaders,
                              PRIORITY = net::http2::kPriority, RST_STREAM = net::http2::kRstStream,
                              SETTINGS = net::http2::kSettings, PUSH_PROMISE = net::http2::kPushPromise,
                              PING = net::http2::kPing, GOAWAY = net::http2::kGoAway,
                              WINDOW_UPDATE = net::http2::kWindowUpdate, CONTINUATION = net::http2::kContinuation;
inline constexpr std::uint8_t END_STREAM = net::http2::kEndStream, ACK = net::http2::kAck,
                              END_HEADERS = net::http2::kEndHeaders, PADDED = net::http2::kPadded,
                              PRIORITY_FLAG = net::http2::kPriorityFlag;

using net::http2::appendFrameHeader;
using net::http2::kPreface;

inline std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    net::http2::put32(s.data(), v);
    return s;
}

inline std::uint32_t read32(std::string_view bytes, std::size_t at = 0) {
    return net::http2::read32(bytes.data() + at);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
    std::string f;
    f.reserve(net::http2::kFrameHeaderSize + payload.size());
    appendFrameHeader(f, payload.size(), type, flags, stream);
    f += payload;
    return f;
}

// One SETTINGS entry.
inline std::string setting(std::uint16_t id, std::uint32_t value) {
    std::string s;
    net::http2::appendSetting(s, id, value);
    return s;
}

struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;  // without the reserved bit
    std::string payload;
    std::uint32_t word(std::size_t at) const { return read32(payload, at); }  // a 32-bit field of the payload
};

// Splits `bytes` into frames. False when it does not end on a frame
// boundary; the frames before that are in `frames`.
inline bool parseFrames(std::string_view bytes, std::vector<Frame>& frames) {
    constexpr std::size_t kHeader = net::http2::kFrameHeaderSize;
    while (bytes.size() >= kHeader) {
        const net::http2::FrameHeader h = net::http2::parseFrameHeader(bytes.data());
        if (bytes.size() - kHeader < h.length) return false;
        frames.push_back({h.type, h.flags, h.stream, std::string(bytes.substr(kHeader, h.length))});
        bytes.remove_prefix(kHeader + h.length);
    }
    return bytes.empty();
}

}  // namespace h2frames
