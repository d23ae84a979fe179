// HTTP/2 frames as the tests, fuzz targets and benchmark driver write and
// read them: a frame header and payload in, whole frames out. No checks of
// their own, so a test can write any frame it likes, broken ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace h2frames {

// Frame types and flags.
constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, PRIORITY = 0x2, RST_STREAM = 0x3, SETTINGS = 0x4,
                       PUSH_PROMISE = 0x5, PING = 0x6, GOAWAY = 0x7, WINDOW_UPDATE = 0x8, CONTINUATION = 0x9;
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::uint32_t read32(std::string_view bytes, std::size_t at = 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A frame header of `length` bytes of payload; the length is not checked
// against anything, so it may lie.
inline void appendFrameHeader(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                              std::uint32_t stream) {
    const char header[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                            static_cast<char>(length),       static_cast<char>(type),
                            static_cast<char>(flags),        static_cast<char>(stream >> 24),
                            static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                            static_cast<char>(stream)};
    out.append(header, sizeof header);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
    std::string f;
    f.reserve(9 + payload.size());
    appendFrameHeader(f, payload.size(), type, flags, stream);
    f += payload;
    return f;
}

// One SETTINGS entry.
inline std::string setting(std::uint16_t id, std::uint32_t value) {
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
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
    while (bytes.size() >= 9) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t length = std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2];
        if (bytes.size() - 9 < length) return false;
        frames.push_back({p[3], p[4], read32(bytes, 5) & 0x7fffffff, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return bytes.empty();
}

}  // namespace h2frames
