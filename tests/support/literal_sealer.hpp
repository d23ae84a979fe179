// Seals any inner plaintext under any record header with a TLS 1.3 traffic
// secret (AES-128-GCM, SHA-256), as a faulty or hostile peer may: zeros
// only, content over 2^14, any outer type or version. TrafficKeys::seal
// makes well-formed records only. For tests and fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "net/tls/tls13_records.hpp"

namespace testing_support {

class LiteralSealer {
public:
    // `sequence`: records already sealed with this secret.
    explicit LiteralSealer(std::string secret, std::uint64_t sequence = 0)
        : secret_(std::move(secret)), sequence_(sequence) {
        ok_ = derive();
    }

    bool ok() const { return ok_; }

    // A record of `type` and `version` around the sealed `inner` plaintext
    // (content, type, padding); empty if OpenSSL fails.
    std::string seal(const std::string& inner, std::uint8_t type = 23, std::uint16_t version = 0x0303) {
        const std::size_t length = inner.size() + 16;
        std::string record = {static_cast<char>(type), static_cast<char>(version >> 8), static_cast<char>(version),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
        unsigned char nonce[12];
        std::memcpy(nonce, iv_, sizeof nonce);
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
        ++sequence_;
        std::string body(length, '\0');
        auto* out = reinterpret_cast<unsigned char*>(body.data());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        int last = 0;
        const bool sealed =
            ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(record.data()), 5) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                              static_cast<int>(inner.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &last) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + inner.size()) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return sealed ? record + body : std::string();
    }

    // The next generation of keys, as after sending a KeyUpdate.
    bool update() {
        std::string next(secret_.size(), '\0');
        if (!expand("traffic upd", next)) return false;
        secret_ = next;
        sequence_ = 0;
        return ok_ = derive();
    }

private:
    bool expand(const char* label, std::string& out) const {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        const bool ok =
            md && net::tls13::expandLabel(md, reinterpret_cast<const std::uint8_t*>(secret_.data()), secret_.size(),
                                          label, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
        EVP_MD_free(md);
        return ok;
    }
    bool derive() {
        std::string key(sizeof key_, '\0');
        std::string iv(sizeof iv_, '\0');
        if (secret_.size() != 32 || !expand("key", key) || !expand("iv", iv)) return false;
        std::memcpy(key_, key.data(), sizeof key_);
        std::memcpy(iv_, iv.data(), sizeof iv_);
        return true;
    }

    std::string secret_;
    std::uint64_t sequence_;
    unsigned char key_[16] = {};
    unsigned char iv_[12] = {};
    bool ok_ = false;
};

// The inner plaintext of a record: content, type, then `padding` zeros.
inline std::string innerPlaintext(const std::string& content, std::uint8_t type, std::size_t padding = 0) {
    return content + static_cast<char>(type) + std::string(padding, '\0');
}

// A KeyUpdate handshake message.
inline std::string keyUpdateMessage(std::uint8_t request) {
    return std::string{24, 0, 0, 1, static_cast<char>(request)};
}

}  // namespace testing_support
