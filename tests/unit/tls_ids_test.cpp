// The table of TLS code points held against OpenSSL's own knowledge of them:
// the policy and the tests both take their ids and names from the table, so
// a wrong entry would otherwise go unnoticed wherever the two agree. (Group
// codes are held against OpenSSL's wire answers in the policy tests.)
#include "net/tls/tls_ids.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "net/tls/tls13_records.hpp"

namespace {

namespace tlsid = net::tlsid;

tlsid::Cipher cipherOf(const SSL_CIPHER* cipher) {
    switch (SSL_CIPHER_get_cipher_nid(cipher)) {
        case NID_aes_128_gcm:
        case NID_aes_256_gcm: return tlsid::Cipher::aesGcm;
        case NID_chacha20_poly1305: return tlsid::Cipher::chacha20Poly1305;
        default: return tlsid::Cipher::aesCbc;
    }
}

TEST(TlsIds, SuitesAreOpenSslsOfTheSameIdNameAndCipher) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    std::set<std::uint16_t> seen;
    const auto check = [&](const tlsid::CipherSuite& suite, bool tls13) {
        SCOPED_TRACE(suite.name);
        EXPECT_TRUE(seen.insert(suite.id).second) << "listed twice";
        const unsigned char wire[2] = {static_cast<unsigned char>(suite.id >> 8), static_cast<unsigned char>(suite.id)};
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, wire);
        ASSERT_NE(cipher, nullptr);
        EXPECT_STREQ(SSL_CIPHER_get_name(cipher), suite.name);
        EXPECT_EQ(SSL_CIPHER_get_version(cipher) == std::string("TLSv1.3"), tls13);
        EXPECT_EQ(cipherOf(cipher), suite.cipher);
        if (!tls13) {
            EXPECT_EQ(SSL_CIPHER_get_kx_nid(cipher), NID_kx_ecdhe);
        }
        EXPECT_EQ(tlsid::findSuite(suite.id), &suite);
        // Our records take every TLS 1.3 suite the server offers, and only those.
        EXPECT_EQ(net::tls13::suiteFromId(suite.id).has_value(), tls13);
    };
    for (const tlsid::CipherSuite& suite : tlsid::kSuites13) check(suite, true);
    for (const tlsid::CipherSuite& suite : tlsid::kSuites12) check(suite, false);
    EXPECT_EQ(tlsid::findSuite(0x1304), nullptr);  // TLS_AES_128_CCM_SHA256: not offered
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(TlsIds, GroupNamesAreOpenSslsForTheNid) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    for (const tlsid::NamedGroup& group : tlsid::kRankedGroups) {
        SCOPED_TRACE(group.name);
        int nid = EC_curve_nist2nid(group.name);
        if (nid == NID_undef) nid = OBJ_sn2nid(group.name);
        EXPECT_EQ(nid, group.nid);
        EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, group.name), 1);
        EXPECT_EQ(tlsid::findGroup(group.code), &group);
    }
    EXPECT_EQ(tlsid::findGroup(0x001e), nullptr);  // x448: not implemented
    SSL_CTX_free(ctx);
}

}  // namespace
