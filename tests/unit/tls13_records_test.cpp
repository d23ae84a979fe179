#include "net/tls13_records.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

namespace {

using net::tls13::Suite;
using net::tls13::TrafficKeys;

// OpenSSL's own TLS 1.3 key derivation, as the reference.
std::string referenceExpand(const char* digest, const std::string& secret, const char* label, std::size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const std::string prefix = "tls13 ";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(prefix.data()), prefix.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label), std::strlen(label)),
        OSSL_PARAM_construct_end(),
    };
    std::string out(size, '\0');
    const bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), size, params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : std::string();
}

TEST(Tls13Records, KeyDerivationMatchesOpenSsl) {
    const struct {
        const char* digest;
        std::size_t secretSize;
        const char* label;
        std::size_t size;
    } cases[] = {
        {"SHA256", 32, "key", 16}, {"SHA256", 32, "iv", 12}, {"SHA256", 32, "traffic upd", 32},
        {"SHA384", 48, "key", 32}, {"SHA384", 48, "iv", 12}, {"SHA384", 48, "traffic upd", 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.label);
        std::string secret(c.secretSize, '\0');
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 7 + 1);
        EVP_MD* md = EVP_MD_fetch(nullptr, c.digest, nullptr);
        std::string ours(c.size, '\0');
        ASSERT_TRUE(net::tls13::expandLabel(md, reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                                            c.label, reinterpret_cast<std::uint8_t*>(ours.data()), ours.size()));
        EVP_MD_free(md);
        const std::string reference = referenceExpand(c.digest, secret, c.label, c.size);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(ours, reference);
    }
}

// A sealing and an opening side set up from the same secret, as the two ends
// of one direction of a connection.
struct Pair {
    TrafficKeys sealer;
    TrafficKeys opener;
    Pair(Suite suite, std::size_t secretSize) {
        std::uint8_t secret[48];
        for (std::size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 5);
        EXPECT_TRUE(sealer.init(suite, secret, secretSize, true, 0));
        EXPECT_TRUE(opener.init(suite, secret, secretSize, false, 0));
    }
    std::string seal(std::uint8_t type, const std::string& content) {
        std::string record(content.size() + net::tls13::kSealOverhead, '\0');
        record.resize(sealer.seal(type, content.data(), content.size(), record.data()));
        return record;
    }
};

TEST(Tls13Records, SealedRecordsOpenOnceInOrderAndNotWhenAltered) {
    const struct {
        Suite suite;
        std::size_t secretSize;
    } suites[] = {{Suite::aes128Gcm, 32}, {Suite::aes256Gcm, 48}, {Suite::chacha20Poly1305, 32}};
    for (const auto& c : suites) {
        SCOPED_TRACE(static_cast<int>(c.suite));
        Pair pair(c.suite, c.secretSize);
        const std::string contents[] = {"", "GET / HTTP/1.1\r\n\r\n", std::string(net::tls13::kMaxPlaintext, 'x')};
        for (const std::string& content : contents) {
            std::string record = pair.seal(net::tls13::kApplicationData, content);
            ASSERT_EQ(record.size(), content.size() + net::tls13::kSealOverhead);
            EXPECT_EQ(record.substr(0, 3), "\x17\x03\x03");
            std::string copy = record;
            const auto opened = pair.opener.open(record.data(), record.size());
            ASSERT_TRUE(opened.ok);
            EXPECT_EQ(opened.type, net::tls13::kApplicationData);
            EXPECT_EQ(record.substr(net::tls13::kHeaderSize, opened.size), content);
            // The same record again: the sequence number has moved on.
            EXPECT_FALSE(pair.opener.open(copy.data(), copy.size()).ok);
        }
        // Any altered byte, header included, makes the record fail to open.
        Pair fresh(c.suite, c.secretSize);
        const std::string record = fresh.seal(net::tls13::kAlert, std::string("\x01\x00", 2));
        for (std::size_t at : {std::size_t{4}, std::size_t{5}, record.size() - 1}) {
            Pair again(c.suite, c.secretSize);
            std::string altered = again.seal(net::tls13::kAlert, std::string("\x01\x00", 2));
            altered[at] = static_cast<char>(altered[at] ^ 1);
            EXPECT_FALSE(again.opener.open(altered.data(), altered.size()).ok) << at;
        }
        // Keys that moved on open only what was sealed after the same move.
        ASSERT_TRUE(pair.sealer.update());
        ASSERT_TRUE(pair.opener.update());
        pair.opener.park();  // a parked context comes back on the next record
        std::string later = pair.seal(net::tls13::kHandshake, "after update");
        const auto opened = pair.opener.open(later.data(), later.size());
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened.type, net::tls13::kHandshake);
    }
}

}  // namespace
