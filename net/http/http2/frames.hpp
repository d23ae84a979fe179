// HTTP/2 frames on the wire: the connection preface, frame types, flags and
// error codes, the 9-byte frame header, and writers for the small frames.
// The writers check nothing (a length may lie, a reserved bit goes out as
// given), so the tests can write broken frames with them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net::http2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types.
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kPriority = 0x2;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPushPromise = 0x5;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoAway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;

// Frame flags.
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriorityFlag = 0x20;

// Error codes of RST_STREAM and GOAWAY frames.
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kFlowControlError = 0x3;
inline constexpr std::uint32_t kStreamClosed = 0x5;
inline constexpr std::uint32_t kFrameSizeError = 0x6;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCompressionError = 0x9;
inline constexpr std::uint32_t kEnhanceYourCalm = 0xb;
inline constexpr std::uint32_t kInadequateSecurity = 0xc;

inline constexpr std::size_t kFrameHeaderSize = 9;

inline std::uint32_t read24(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} << 16 | std::uint32_t{u[1]} << 8 | u[2];
}

inline std::uint32_t read32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

inline void put24(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 16);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
}

inline void put32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

struct FrameHeader {
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;  // without the reserved bit
};

// The frame header in the kFrameHeaderSize bytes at `p`.
inline FrameHeader parseFrameHeader(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return {read24(p), u[3], u[4], read32(p + 5) & 0x7fffffff};
}

inline void appendFrameHeader(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                              std::uint32_t stream) {
    char h[kFrameHeaderSize] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                static_cast<char>(length), static_cast<char>(type), static_cast<char>(flags)};
    put32(h + 5, stream);
    out.append(h, sizeof h);
}

inline void appendWindowUpdate(std::string& out, std::uint32_t stream, std::uint32_t increment) {
    appendFrameHeader(out, 4, kWindowUpdate, 0, stream);
    char v[4];
    put32(v, increment);
    out.append(v, 4);
}

inline void appendRstStream(std::string& out, std::uint32_t stream, std::uint32_t errorCode) {
    appendFrameHeader(out, 4, kRstStream, 0, stream);
    char v[4];
    put32(v, errorCode);
    out.append(v, 4);
}

inline void appendGoAway(std::string& out, std::uint32_t lastStream, std::uint32_t errorCode, std::string_view debug) {
    appendFrameHeader(out, 8 + debug.size(), kGoAway, 0, 0);
    char v[8];
    put32(v, lastStream);
    put32(v + 4, errorCode);
    out.append(v, 8);
    out += debug;
}

// One entry of a SETTINGS frame's payload.
inline void appendSetting(std::string& out, std::uint16_t id, std::uint32_t value) {
    char entry[6] = {static_cast<char>(id >> 8), static_cast<char>(id)};
    put32(entry + 2, value);
    out.append(entry, sizeof entry);
}

}  // namespace net::http2
