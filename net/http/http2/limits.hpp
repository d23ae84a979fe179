// Limits on what one HTTP/2 client may make the server do: sizes it may
// send, and budgets for what it may do in a short time, past which its
// connection is cut off. Kept out of the session's protocol code, and
// given the time with each call: nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/base/clock.hpp"

namespace net::http2 {

// The largest header list a request may carry, as for HTTP/1.1 heads: a
// larger one is answered with 431. Announced as SETTINGS_MAX_HEADER_LIST_SIZE.
inline constexpr std::uint32_t kMaxHeaderListSize = (1u << 20) + 4096;
// The most a header block may take on the wire, all its frames' fragments
// together: room for any list within kMaxHeaderListSize (a list's encoding
// is never longer than its HPACK size) and a frame more. A longer block is
// abuse and ends the connection.
inline constexpr std::uint32_t kMaxHeaderBlock = kMaxHeaderListSize + 16384;
inline constexpr std::uint32_t kMaxContinuations = 128;  // per header block; legitimate blocks need up to 65
inline constexpr std::uint32_t kMaxSettingsEntries = 32;
inline constexpr std::uint32_t kMaxQueuedAcks = 1000;  // SETTINGS and PING acknowledgements between two sends

// Stream errors a client may cause at once, and per second after that,
// before its connection is told to go away with ENHANCE_YOUR_CALM.
inline constexpr double kStreamErrorBurst = 100;
inline constexpr double kStreamErrorRate = 10;
// RST_STREAM frames from the client at once, and per second after that,
// before it may open no more streams (the "rapid reset" attack).
inline constexpr double kResetBurst = 1000;
inline constexpr double kResetRate = 33;
// Header lists over kMaxHeaderListSize a client may send at once, and per
// second after that, before its connection is cut off: each costs a whole
// block's decoding, and a client that meets the 431 once has no reason to
// send another.
inline constexpr double kOversizeListBurst = 4;
inline constexpr double kOversizeListRate = 0.1;
// The location bytes of redirects a client may draw: this many per byte of
// header block it sent, and an allowance on top. A request whose path is
// kept in the client's HPACK table costs it a byte or two, so without a
// bound each such byte could draw a redirect as long as the path.
inline constexpr std::int64_t kRedirectBytesPerBlockByte = 4;
inline constexpr std::int64_t kRedirectAllowance = 64 * 1024;

// A budget that refills at a steady rate, up to a burst: for limits on what
// a client may do in a short time.
struct TokenBucket {
    double tokens;
    Clock::time_point at{};
    // False when the budget is spent; else takes one token.
    bool take(double burst, double perSecond, Clock::time_point now);
};

// The budgets of one connection.
class ClientBudgets {
public:
    // The client caused a stream error at `now`. False once it has caused
    // too many.
    bool streamError(Clock::time_point now) { return streamErrors_.take(kStreamErrorBurst, kStreamErrorRate, now); }
    // The client reset a stream at `now`. False once it has reset too many.
    bool reset(Clock::time_point now) { return resets_.take(kResetBurst, kResetRate, now); }
    // The client sent a header list over the limit at `now`. False once it
    // has sent too many.
    bool oversizeList(Clock::time_point now) {
        return oversizeLists_.take(kOversizeListBurst, kOversizeListRate, now);
    }
    // A header block of `bytes` came in: it earns redirect credit.
    void headerBlock(std::size_t bytes) { redirectCredit_ += static_cast<std::int64_t>(bytes) * kRedirectBytesPerBlockByte; }
    // A redirect would carry `bytes` of location. False when the client's
    // credit does not cover it.
    bool redirect(std::size_t bytes) {
        if (static_cast<std::int64_t>(bytes) > redirectCredit_) return false;
        redirectCredit_ -= static_cast<std::int64_t>(bytes);
        return true;
    }

private:
    TokenBucket resets_{kResetBurst};
    TokenBucket streamErrors_{kStreamErrorBurst};
    TokenBucket oversizeLists_{kOversizeListBurst};
    std::int64_t redirectCredit_ = kRedirectAllowance;
};

}  // namespace net::http2
