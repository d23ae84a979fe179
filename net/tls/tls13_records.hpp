// TLS 1.3 application-traffic records, sealed and opened with our own code
// once the handshake is over, so that a connection keeps a few hundred bytes
// of key state instead of a whole OpenSSL SSL object. No I/O here: whole
// records in, plaintext out, and the other way round.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace net::tls13 {

enum class Suite : std::uint8_t { aes128Gcm, aes256Gcm, chacha20Poly1305 };

// The suite of an IANA cipher-suite id (SSL_CIPHER_get_protocol_id), if it
// is one of the three above.
std::optional<Suite> suiteFromId(std::uint16_t id);

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = 16384;
// The largest record a peer may send: header plus 2^14 + 256 bytes.
inline constexpr std::size_t kMaxRecord = kHeaderSize + kMaxPlaintext + 256;
// What sealing adds to the content of one record: header, inner type, tag.
inline constexpr std::size_t kSealOverhead = kHeaderSize + 1 + kTagSize;

inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

inline constexpr std::size_t kMaxSecret = 48;

// HKDF-Expand-Label of RFC 8446 section 7.1 with an empty context, for
// outputs no longer than the hash (all that record protection needs).
bool expandLabel(const EVP_MD* hash, const std::uint8_t* secret, std::size_t secretSize, std::string_view label,
                 std::uint8_t* out, std::size_t outSize);

// The keys of one direction of a connection: AEAD context, static IV,
// sequence number, and the traffic secret that a KeyUpdate moves on from.
class TrafficKeys {
public:
    TrafficKeys() = default;
    ~TrafficKeys();
    TrafficKeys(const TrafficKeys&) = delete;
    TrafficKeys& operator=(const TrafficKeys&) = delete;

    // From a traffic secret; `sequence` is the number of records that were
    // already protected with it. False when OpenSSL cannot set up the cipher.
    bool init(Suite suite, const std::uint8_t* secret, std::size_t secretSize, bool sealing, std::uint64_t sequence);

    // The next generation of keys, after a KeyUpdate.
    bool update();

    // Frees the cipher context (about 1 KiB) of a connection gone quiet; the
    // next record sets it up again from the key kept here.
    void park();

    // Seals `size` bytes of content of `type` into one record at `out`,
    // which has room for size + kSealOverhead bytes. `content` may be
    // out + kHeaderSize. Returns the record's size, 0 on failure.
    std::size_t seal(std::uint8_t type, const char* content, std::size_t size, char* out);

    struct Opened {
        bool ok = false;       // false: too short or too long to be a record, or it did not authenticate
        std::size_t size = 0;  // bytes of the inner plaintext (content, type, padding) at record + kHeaderSize
    };
    // Decrypts one whole record (header included) in place; what the inner
    // plaintext says is RecordReader's to judge.
    Opened open(char* record, std::size_t recordSize);

private:
    bool setKey();
    bool ready();
    void nonce(std::uint8_t out[12]) const;

    // In this order for no padding: a connection holds two of these.
    EVP_CIPHER_CTX* ctx_ = nullptr;  // null while parked
    std::array<std::uint8_t, kMaxSecret> secret_{};
    std::array<std::uint8_t, 32> key_{};
    std::uint64_t sequence_ = 0;
    std::array<std::uint8_t, 12> iv_{};
    std::uint8_t secretSize_ = 0;
    Suite suite_ = Suite::aes128Gcm;
    bool sealing_ = false;
};

}  // namespace net::tls13
