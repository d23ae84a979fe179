// The rules for the fields of a request's header block: which names and
// values are well-formed, which pseudo-headers a request needs, and what
// makes it malformed, checked as nghttp2 checks them for a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http/http2/hpack.hpp"

namespace net::http2 {

// What the request's header block said, kept for the handler.
struct RequestFields {
    std::string method;
    std::string path;
    std::string authority;
    std::string host;
};

// Checks each field of a header block the way nghttp2 does for a server,
// and keeps what the handler needs. Every block's list counts against
// kMaxHeaderListSize; once it is over, or after the first malformed field,
// the checker wants no more fields, and the rest of the block is only
// decoded for the table.
class FieldChecker final : public hpack::FieldSink {
public:
    enum : std::uint16_t {
        kMethod = 1 << 0,
        kPath = 1 << 1,
        kScheme = 1 << 2,
        kAuthority = 1 << 3,
        kHost = 1 << 4,
        kPseudoDone = 1 << 5,  // a regular field came: no pseudo-header may follow
        kConnect = 1 << 6,
        kOptions = 1 << 7,
        kHead = 1 << 8,
        kHttpScheme = 1 << 9,
        kRegularPath = 1 << 10,
        kAsteriskPath = 1 << 11,
    };

    // `judged` false: a block for no stream, only its size counted.
    FieldChecker(bool trailers, std::int64_t contentLength, RequestFields& fields, bool judged = true)
        : trailers_(trailers), judged_(judged), contentLength_(contentLength), fields_(fields) {}

    bool field(std::string_view name, std::string_view value, hpack::FieldOrigin origin) override;

    // Whether the whole list makes a request (at the end of the block).
    bool validRequest() const {
        if (flags_ & kConnect) return !(flags_ & (kScheme | kPath)) && (flags_ & kAuthority);
        if ((flags_ & (kMethod | kPath | kScheme)) != (kMethod | kPath | kScheme)) return false;
        if (!(flags_ & (kAuthority | kHost))) return false;
        // For http and https, :path is a path, or "*" for OPTIONS only.
        return !(flags_ & kHttpScheme) || (flags_ & kRegularPath) || ((flags_ & kOptions) && (flags_ & kAsteriskPath));
    }

    bool malformed() const { return malformed_; }
    std::string_view reason() const { return reason_; }
    bool tooLarge() const { return tooLarge_; }
    std::uint16_t flags() const { return flags_; }
    std::int64_t contentLength() const { return contentLength_; }

private:
    void bad(const char* reason) {
        malformed_ = true;
        reason_ = reason;
    }
    bool once(std::uint16_t flag, std::string_view value) {
        if ((flags_ & flag) || value.empty()) return false;
        flags_ |= flag;
        return true;
    }

    bool trailers_;
    bool judged_;
    bool malformed_ = false;
    bool tooLarge_ = false;
    std::uint16_t flags_ = 0;
    std::int64_t contentLength_;
    std::size_t headerBytes_ = 0;
    const char* reason_ = "";
    RequestFields& fields_;
};

}  // namespace net::http2
