// The rules for a peer's TLS 1.3 records after the handshake, with no I/O:
// the bytes received go in, one whole record at a time, and out comes what
// that record says (data, a KeyUpdate, close_notify) or why the connection
// must end and with which alert. Records are opened in place, so data costs
// no copy here. The checks and their order follow OpenSSL's record layer;
// where they differ, the comments say why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/tls/tls13_records.hpp"

namespace net::tls13 {

// Alert descriptions (RFC 8446, section 6) that this layer sends or reads.
namespace alert {
inline constexpr std::uint8_t kCloseNotify = 0;
inline constexpr std::uint8_t kUnexpectedMessage = 10;
inline constexpr std::uint8_t kBadRecordMac = 20;
inline constexpr std::uint8_t kRecordOverflow = 22;
inline constexpr std::uint8_t kIllegalParameter = 47;
inline constexpr std::uint8_t kDecodeError = 50;
inline constexpr std::uint8_t kProtocolVersion = 70;
inline constexpr std::uint8_t kInternalError = 80;
inline constexpr std::uint8_t kUserCanceled = 90;
}  // namespace alert

inline constexpr std::uint8_t kKeyUpdate = 24;  // handshake message type

class RecordReader {
public:
    // Records in a row that carry no application data (empty ones, KeyUpdates,
    // pieces of one, user_canceled) that are let through; one more ends the
    // connection. OpenSSL allows as many empty records.
    static constexpr unsigned kMaxEmptyInARow = 32;
    // user_canceled alerts let through before data comes between them; the
    // next one ends the connection, as in OpenSSL.
    static constexpr unsigned kMaxWarningsInARow = 4;

    enum class Kind : std::uint8_t {
        incomplete,   // no whole record yet
        data,         // application data, possibly none (a record that carried nothing to pass on)
        keyUpdate,    // the read keys have moved on
        closeNotify,  // the peer closed its side; nothing after it is read
        fatal,        // the connection ends; `alert` says with what
    };

    struct Step {
        Kind kind = Kind::incomplete;
        std::size_t used = 0;  // input bytes the record took; 0 while incomplete
        char* data = nullptr;  // data: the plaintext, opened in place inside the input
        std::size_t size = 0;
        bool updateRequested = false;  // keyUpdate: the peer asks for ours too
        std::uint8_t alert = 0;        // fatal: the alert owed to the peer; 0 when it ended the connection itself
        const char* reason = nullptr;  // fatal: a short text for the log
    };

    TrafficKeys& keys() { return keys_; }

    // A negotiated max_fragment_length: records with more plaintext are refused.
    void limitPlaintext(std::size_t limit) { maxPlaintext_ = static_cast<std::uint16_t>(limit); }

    // The most plaintext the record whose header is at `header` can carry,
    // so that a caller can tell before opening it whether it fits.
    static std::size_t contentBound(const char* header);

    // Reads the record at the start of `in` (`size` bytes received), opening
    // it in place. After a fatal step or closeNotify every call is fatal.
    Step next(char* in, std::size_t size);

private:
    Step fail(std::uint8_t alert, const char* reason);
    Step alertRecord(const std::uint8_t* content, std::size_t size);
    Step handshakeRecord(const std::uint8_t* content, std::size_t size);

    TrafficKeys keys_;
    std::array<std::uint8_t, 4> pending_{};  // the start of a handshake message cut off by a record's end
    std::uint16_t maxPlaintext_ = kMaxPlaintext;
    std::uint8_t pendingSize_ = 0;
    std::uint8_t emptyInARow_ = 0;
    std::uint8_t warningsInARow_ = 0;
    bool ended_ = false;
};

}  // namespace net::tls13
