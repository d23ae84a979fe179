/*
 * Turns a TLS 1.3 traffic secret into a record key and IV, and seals and opens records with them.
 * init() stores the secret and setKey() derives key and IV from it through expandLabel() and
 * hmac(); update() replaces the secret by its successor and derives again. seal() and open() build
 * each nonce from the IV and sequence_, so one object serves one direction and must be given its
 * records in wire order. park() drops the cipher context, which ready() rebuilds when the next
 * record needs it.
 */
#include "net/tls/tls13_records.hpp"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "net/tls/tls_ids.hpp"

namespace net::tls13 {
namespace {

struct SuiteInfo {
    const char* cipherName;
    std::size_t keySize;
    bool sha384;
};

SuiteInfo info(Suite suite) {
    switch (suite) {
        case Suite::aes256Gcm: return {"AES-256-GCM", 32, true};
        case Suite::chacha20Poly1305: return {"ChaCha20-Poly1305", 32, false};
        case Suite::aes128Gcm: break;
    }
    return {"AES-128-GCM", 16, false};
}

// Fetched once: a fetch per connection would cost a lock and a lookup each.
const EVP_CIPHER* cipherFor(Suite suite) {
    // A fetch that fails leaves a null here for the life of the process; ready() then reports
    // failure.
    static EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, info(Suite::aes128Gcm).cipherName, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Suite::aes256Gcm).cipherName, nullptr),
        EVP_CIPHER_fetch(nullptr, info(Suite::chacha20Poly1305).cipherName, nullptr),
    };
    // The table must stay in the numeric order of Suite, or a suite would run with another's
    // cipher.
    return ciphers[static_cast<int>(suite)];
}

// Fetched once, like the ciphers.
const EVP_MD* hashFor(Suite suite) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    return info(suite).sha384 ? sha384 : sha256;
}

// HMAC (RFC 2104) over a digest fetched once, with a context reused by the
// thread: OpenSSL's one-shot HMAC() looks up the MAC and the digest by name
// on every call, which costs more than the hashing here. Keys are traffic
// secrets, never longer than a block.
bool hmac(const EVP_MD* hash, const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data,
          std::size_t dataSize, std::uint8_t* out) {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
    EVP_MD_CTX* const ctx = owned.get();
    const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(hash));
    std::uint8_t pad[128];
    // 128 bytes hold a block of SHA-384 (128) or SHA-256 (64). A key longer than a block would
    // have to be hashed first, which is not done here, so it is refused.
    if (!ctx || block > sizeof pad || keySize > block) return false;
    std::uint8_t inner[EVP_MAX_MD_SIZE];
    unsigned int innerSize = 0;
    unsigned int outSize = 0;
    std::memset(pad, 0x36, block);
    for (std::size_t i = 0; i < keySize; ++i) pad[i] ^= key[i];
    bool ok = EVP_DigestInit_ex(ctx, hash, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
              EVP_DigestUpdate(ctx, data, dataSize) == 1 && EVP_DigestFinal_ex(ctx, inner, &innerSize) == 1;
    if (ok) {
        // The pad is rebuilt from scratch, as it still holds the key mixed with the inner
        // constant.
        std::memset(pad, 0x5c, block);
        for (std::size_t i = 0; i < keySize; ++i) pad[i] ^= key[i];
        ok = EVP_DigestInit_ex(ctx, hash, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
             EVP_DigestUpdate(ctx, inner, innerSize) == 1 && EVP_DigestFinal_ex(ctx, out, &outSize) == 1;
    }
    // Both buffers depend on the secret, so they are wiped whether or not the digests succeeded.
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    return ok;
}

}  // namespace

std::optional<Suite> suiteFromId(std::uint16_t id) {
    switch (id) {
        case tlsid::kAes128GcmSha256.id: return Suite::aes128Gcm;
        case tlsid::kAes256GcmSha384.id: return Suite::aes256Gcm;
        case tlsid::kChacha20Poly1305Sha256.id: return Suite::chacha20Poly1305;
        default: return std::nullopt;
    }
}

bool expandLabel(const EVP_MD* hash, const std::uint8_t* secret, std::size_t secretSize, std::string_view label,
                 std::uint8_t* out, std::size_t outSize) {
    constexpr std::string_view kPrefix = "tls13 ";
    const auto hashSize = static_cast<std::size_t>(EVP_MD_get_size(hash));
    // A single HMAC yields at most hashSize bytes, and the label's length has to fit the one byte
    // written for it below.
    if (outSize > hashSize || kPrefix.size() + label.size() > 255) return false;
    // HkdfLabel (length, label, empty context) followed by HKDF-Expand's
    // block counter 1: one HMAC block covers every output we need.
    std::uint8_t input[2 + 1 + 255 + 1 + 1];
    // For a 16-byte key with label "key" the input is 00 10, 09, "tls13 key", 00, 01: 14 bytes in
    // all.
    std::size_t n = 0;
    input[n++] = static_cast<std::uint8_t>(outSize >> 8);
    input[n++] = static_cast<std::uint8_t>(outSize);
    input[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
    std::memcpy(input + n, kPrefix.data(), kPrefix.size());
    n += kPrefix.size();
    std::memcpy(input + n, label.data(), label.size());
    n += label.size();
    input[n++] = 0;  // context
    input[n++] = 1;  // counter
    std::uint8_t block[EVP_MAX_MD_SIZE];
    if (!hmac(hash, secret, secretSize, input, n, block)) return false;
    std::memcpy(out, block, outSize);
    OPENSSL_cleanse(block, sizeof block);
    return true;
}

TrafficKeys::~TrafficKeys() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(key_.data(), key_.size());
}

bool TrafficKeys::init(Suite suite, const std::uint8_t* secret, std::size_t secretSize, bool sealing,
                       std::uint64_t sequence) {
    // Checked before any field changes, so a secret of the wrong size leaves the object as it was.
    if (secretSize != static_cast<std::size_t>(EVP_MD_get_size(hashFor(suite)))) return false;
    suite_ = suite;
    sealing_ = sealing;
    sequence_ = sequence;
    secretSize_ = static_cast<std::uint8_t>(secretSize);
    std::memcpy(secret_.data(), secret, secretSize);
    return setKey();
}

bool TrafficKeys::update() {
    std::uint8_t next[kMaxSecret];
    // The successor is derived into a separate buffer, so a failed derivation leaves the current
    // secret in place.
    if (!expandLabel(hashFor(suite_), secret_.data(), secretSize_, "traffic upd", next, secretSize_)) return false;
    std::memcpy(secret_.data(), next, secretSize_);
    OPENSSL_cleanse(next, sizeof next);
    // Numbering starts again with each new key; both sides must do so at the same record or their
    // nonces differ.
    sequence_ = 0;
    return setKey();
}

bool TrafficKeys::setKey() {
    const EVP_MD* hash = hashFor(suite_);
    if (!expandLabel(hash, secret_.data(), secretSize_, "key", key_.data(), info(suite_).keySize) ||
        !expandLabel(hash, secret_.data(), secretSize_, "iv", iv_.data(), iv_.size()))
        return false;
    // The old context still holds the previous key, and ready() would keep using it if it were not
    // dropped first.
    park();
    return ready();
}

// Key, IV and sequence number stay, so sealing or opening resumes where it stopped once ready()
// has made a new context.
void TrafficKeys::park() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

bool TrafficKeys::ready() {
    if (ctx_) return true;
    const EVP_CIPHER* cipher = cipherFor(suite_);
    if (!cipher || !(ctx_ = EVP_CIPHER_CTX_new())) return false;
    // Only key and direction are set here; the IV is left out because every record brings its own
    // nonce.
    if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key_.data(), nullptr, sealing_ ? 1 : 0) == 1) return true;
    park();
    return false;
}

void TrafficKeys::nonce(std::uint8_t out[12]) const {
    std::memcpy(out, iv_.data(), 12);
    // XORs the sequence number, big-endian, into the last 8 bytes. For 258 (0x0102), out[11] is
    // mixed with 02 and out[10] with 01; the first four bytes remain the IV's.
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

std::size_t TrafficKeys::seal(std::uint8_t type, const char* content, std::size_t size, char* out) {
    // Stopping at the largest sequence number keeps the counter from wrapping and repeating a
    // nonce under the same key. A return of 0 means failure, as even an empty record has a header,
    // type byte and tag.
    if (size > kMaxPlaintext || sequence_ == UINT64_MAX || !ready()) return 0;
    const std::size_t bodySize = size + 1 + kTagSize;
    auto* header = reinterpret_cast<std::uint8_t*>(out);
    header[0] = kApplicationData;
    header[1] = 0x03;
    header[2] = 0x03;
    header[3] = static_cast<std::uint8_t>(bodySize >> 8);
    header[4] = static_cast<std::uint8_t>(bodySize);
    std::uint8_t* body = header + kHeaderSize;
    // Content may already lie at its place in the record, or overlap it, hence memmove. It must
    // not reach into the header bytes, which are written by now.
    if (reinterpret_cast<const std::uint8_t*>(content) != body) std::memmove(body, content, size);
    body[size] = type;

    std::uint8_t iv[12];
    nonce(iv);
    int n = 0;
    int last = 0;
    // The context keeps its key, so only the nonce is new. The update without an output buffer
    // authenticates the header, which must be final by then; content and type byte are encrypted
    // in place and the tag goes behind them.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &n, header, kHeaderSize) != 1 ||
        EVP_EncryptUpdate(ctx_, body, &n, body, static_cast<int>(size + 1)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, body + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + size + 1) != 1)
        return 0;
    ++sequence_;
    return kHeaderSize + bodySize;
}

TrafficKeys::Opened TrafficKeys::open(char* record, std::size_t recordSize) {
    Opened result;
    // The lower bound, one type byte and a tag, also keeps the subtraction for sealedSize from
    // wrapping.
    if (recordSize < kHeaderSize + 1 + kTagSize || recordSize > kMaxRecord || sequence_ == UINT64_MAX || !ready())
        return result;
    auto* header = reinterpret_cast<std::uint8_t*>(record);
    std::uint8_t* body = header + kHeaderSize;
    const std::size_t sealedSize = recordSize - kHeaderSize - kTagSize;

    std::uint8_t iv[12];
    nonce(iv);
    int n = 0;
    int last = 0;
    // The tag is checked only in the final call, after the body has been overwritten in place. On
    // failure the buffer holds neither the original record nor plaintext that may be used.
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &n, header, kHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx_, body, &n, body, static_cast<int>(sealedSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, body + sealedSize) != 1 ||
        EVP_DecryptFinal_ex(ctx_, body + n, &last) != 1)
        return result;
    ++sequence_;
    result.ok = true;
    // Still counts the type byte and any padding, which RecordReader::next() strips.
    result.size = sealedSize;
    return result;
}

}  // namespace net::tls13
