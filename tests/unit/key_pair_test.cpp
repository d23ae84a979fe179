#include "net/tls/key_pair.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

constexpr const char* kNoCertPem = "tls: failed to find any PEM data in certificate input";
constexpr const char* kNoKeyPem = "tls: failed to find any PEM data in key input";
constexpr const char* kMalformedCert = "x509: malformed certificate";
constexpr const char* kUnparsableKey = "tls: failed to parse private key";
constexpr const char* kTypeMismatch = "tls: private key type does not match public key type";
constexpr const char* kKeyMismatch = "tls: private key does not match public key";
constexpr const char* kUnknownAlgorithm = "tls: unknown public key algorithm";

const std::string kFixtures = TRIVANE_FIXTURES;

std::string fixturePath(std::string_view name) { return kFixtures + "/" + std::string(name); }

std::string readFixture(std::string_view name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in) ADD_FAILURE() << "missing fixture " << name << " (run make-certs.sh)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Inputs are written as text in which "{file.pem}" stands for that fixture's
// contents, so a case can put real blocks among junk or join several files.
std::string expand(std::string_view pattern) {
    std::string out;
    while (!pattern.empty()) {
        const auto open = pattern.find('{');
        const auto close = pattern.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            out += pattern;
            break;
        }
        out += pattern.substr(0, open);
        out += readFixture(pattern.substr(open + 1, close - open - 1));
        pattern.remove_prefix(close + 1);
    }
    return out;
}

// The fixture a pattern names when it is nothing but one whole file.
std::optional<std::string> soleFile(std::string_view pattern) {
    if (pattern.size() > 2 && pattern.front() == '{' && pattern.back() == '}' &&
        pattern.find('{', 1) == std::string_view::npos) {
        return std::string(pattern.substr(1, pattern.size() - 2));
    }
    return std::nullopt;
}

std::string commonName(X509* cert) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

// The loaded key must be usable for the handshake: it signs, and the leaf's
// public key accepts the signature.
bool signsForLeaf(EVP_PKEY* key, X509* leaf) {
    const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    const unsigned char message[] = "handshake transcript";
    std::vector<unsigned char> sig(1024);
    std::size_t sigLen = sig.size();

    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    const bool signedOk = EVP_DigestSignInit(sign, nullptr, md, nullptr, key) == 1 &&
                          EVP_DigestSign(sign, sig.data(), &sigLen, message, sizeof message) == 1;
    EVP_MD_CTX_free(sign);
    if (!signedOk) return false;

    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    const bool verified = EVP_DigestVerifyInit(verify, nullptr, md, nullptr, X509_get0_pubkey(leaf)) == 1 &&
                          EVP_DigestVerify(verify, sig.data(), sigLen, message, sizeof message) == 1;
    EVP_MD_CTX_free(verify);
    return verified;
}

struct Case {
    const char* name;
    std::string cert;                                // pattern, see expand()
    std::string key;                                 // pattern
    std::string error;                               // empty when the pair must load
    std::vector<std::string> chain = {"localhost"};  // subjects' CNs, in order
};

const char* const kBadCertBlock = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";

const std::vector<Case> kCases = {
    // Every key form a server operator is likely to have.
    {"pkcs8 rsa", "{rsa-cert.pem}", "{rsa-key.pem}", ""},
    {"pkcs1 rsa", "{rsa-cert.pem}", "{rsa-key-pkcs1.pem}", ""},
    {"pkcs8 ecdsa", "{ecdsa-cert.pem}", "{ecdsa-key.pem}", ""},
    {"sec1 ec", "{ecdsa-cert.pem}", "{ecdsa-key-sec1.pem}", ""},
    {"pkcs8 ed25519", "{ed25519-cert.pem}", "{ed25519-key.pem}", ""},

    // Layout of the inputs.
    {"chain keeps file order", "{chain-cert.pem}", "{chain-key.pem}", "", {"localhost", "trivane test CA"}},
    {"junk around and between blocks",
     "issued for testing\n{chain-cert.pem}\n\nend of chain\n",
     "comment line\n{chain-key.pem}trailing words",
     "",
     {"localhost", "trivane test CA"}},
    {"key after a certificate in the key input", "{ecdsa-cert.pem}", "{ecdsa-cert.pem}{ecdsa-key.pem}", ""},
    {"certificate and key in one input", "{rsa-cert.pem}{rsa-key.pem}", "{rsa-cert.pem}{rsa-key.pem}", ""},
    {"undecodable PEM block is passed over",
     "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n{ecdsa-cert.pem}", "{ecdsa-key.pem}", ""},
    {"other blocks among certificates are skipped", "{rsa-key.pem}{ecdsa-cert.pem}{ed25519-key.pem}", "{ecdsa-key.pem}",
     ""},

    // Missing input.
    {"empty certificate input", "", "{ecdsa-key.pem}", kNoCertPem},
    {"certificate input holding only a key", "{ecdsa-key.pem}", "{ecdsa-key.pem}", kNoCertPem},
    {"empty key input", "{ecdsa-cert.pem}", "", kNoKeyPem},
    {"key input holding only certificates", "{ecdsa-cert.pem}", "{chain-cert.pem}", kNoKeyPem},
    {"label only ending in PRIVATE KEY", "{ecdsa-cert.pem}",
     "-----BEGIN XPRIVATE KEY-----\nMIIB\n-----END XPRIVATE KEY-----\n", kNoKeyPem},

    // Undecodable content.
    {"malformed leaf", kBadCertBlock, "{ecdsa-key.pem}", kMalformedCert},
    {"malformed certificate after the leaf", std::string("{ecdsa-cert.pem}") + kBadCertBlock, "{ecdsa-key.pem}",
     kMalformedCert},
    {"key block that is no key", "{ecdsa-cert.pem}",
     "-----BEGIN EC PRIVATE KEY-----\nMIIBAAAA\n-----END EC PRIVATE KEY-----\n", kUnparsableKey},
    {"encrypted key", "{ecdsa-cert.pem}", "{encrypted-key.pem}", kUnparsableKey},
    {"public key under a private label", "{rsa-cert.pem}", "{public-as-private-key.pem}", kUnparsableKey},
    {"pkcs8 key of a kind not served", "{ed448-cert.pem}", "{ed448-key.pem}", kUnparsableKey},

    // Certificate and key that do not belong together.
    {"rsa key for an ecdsa certificate", "{ecdsa-cert.pem}", "{rsa-key.pem}", kTypeMismatch},
    {"ec key for an ed25519 certificate", "{ed25519-cert.pem}", "{ecdsa-key-sec1.pem}", kTypeMismatch},
    {"another key of the same curve", "{ecdsa-cert.pem}", "{other-ecdsa-key.pem}", kKeyMismatch},
    {"first key block is the key", "{ecdsa-cert.pem}", "{other-ecdsa-key.pem}{ecdsa-key.pem}", kKeyMismatch},
    {"first certificate is the leaf", "{ca-cert.pem}{chain-cert.pem}", "{chain-key.pem}", kKeyMismatch},
    {"leaf key of a kind not served", "{ed448-cert.pem}", "{ecdsa-key.pem}", kUnknownAlgorithm},
};

// Base64 lines of a key's PEM, which must never surface in an error.
std::vector<std::string> keyBodyLines(const std::string& pem) {
    std::vector<std::string> lines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 16 && !line.starts_with("-----")) lines.push_back(line);
    }
    return lines;
}

void expectOutcome(const Case& c, const net::Result<net::KeyPair>& result, const std::string& keyPem) {
    EXPECT_EQ(ERR_peek_error(), 0UL) << "OpenSSL error queue left non-empty";
    if (!c.error.empty()) {
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.error().find("PRIVATE"), std::string::npos);
        for (const auto& line : keyBodyLines(keyPem)) {
            EXPECT_EQ(result.error().find(line), std::string::npos) << "key material in error";
        }
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    const net::KeyPair& pair = result.value();
    ASSERT_EQ(pair.chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
        EXPECT_EQ(commonName(pair.chain[i].get()), c.chain[i]) << "chain[" << i << "]";
    }
    ASSERT_NE(pair.key, nullptr);
    EXPECT_TRUE(signsForLeaf(pair.key.get(), pair.chain.front().get()));
}

TEST(KeyPair, ParsesOrRejectsEachInput) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string certPem = expand(c.cert);
        const std::string keyPem = expand(c.key);
        expectOutcome(c, net::parseX509KeyPair(certPem, keyPem), keyPem);

        // Whole files must load the same way from disk.
        const auto certFile = soleFile(c.cert);
        const auto keyFile = soleFile(c.key);
        if (certFile && keyFile) {
            SCOPED_TRACE("from files");
            expectOutcome(c, net::loadX509KeyPair(fixturePath(*certFile), fixturePath(*keyFile)), keyPem);
        }
    }
}

// Files written on Windows or pasted through a browser.
TEST(KeyPair, AcceptsCrlfLineEnds) {
    const auto crlf = [](const std::string& text) {
        std::string out;
        for (const char ch : text) {
            if (ch == '\n') out += '\r';
            out += ch;
        }
        return out;
    };
    const auto result = net::parseX509KeyPair(crlf(readFixture("chain-cert.pem")), crlf(readFixture("chain-key.pem")));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().chain.size(), 2U);
}

// A fixture's PEM block again, with a stray DER NULL after the structure.
std::string withTrailingBytes(std::string_view fixture) {
    const std::string pem = readFixture(fixture);
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool read = PEM_read_bio(in, &name, &header, &data, &len) == 1;
    BIO_free(in);
    if (!read) {
        ADD_FAILURE() << "no PEM block in " << fixture;
        return {};
    }
    std::vector<unsigned char> der(data, data + len);
    der.insert(der.end(), {0x05, 0x00});

    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio(out, name, header, der.data(), static_cast<long>(der.size()));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    char* text = nullptr;
    const long textLen = BIO_get_mem_data(out, &text);
    std::string result(text, static_cast<std::size_t>(textLen));
    BIO_free(out);
    return result;
}

// OpenSSL's decoders stop at the end of the structure and ignore the rest;
// a block must hold exactly one.
TEST(KeyPair, RejectsBytesAfterTheDer) {
    const struct {
        std::string cert, key, error;
    } cases[] = {
        {withTrailingBytes("ecdsa-cert.pem"), readFixture("ecdsa-key.pem"), kMalformedCert},
        {readFixture("rsa-cert.pem"), withTrailingBytes("rsa-key-pkcs1.pem"), kUnparsableKey},
        {readFixture("ecdsa-cert.pem"), withTrailingBytes("ecdsa-key.pem"), kUnparsableKey},
        {readFixture("ecdsa-cert.pem"), withTrailingBytes("ecdsa-key-sec1.pem"), kUnparsableKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(net::parseX509KeyPair(c.cert, c.key).error(), c.error);
    }
}

TEST(KeyPair, NamesTheFileThatCannotBeRead) {
    const std::string cert = fixturePath("ecdsa-cert.pem");
    const std::string key = fixturePath("ecdsa-key.pem");
    const std::string missing = fixturePath("no-such-file.pem");
    const struct {
        std::string certFile, keyFile, error;
    } cases[] = {
        {missing, key, "open " + missing + ": No such file or directory"},
        {cert, missing, "open " + missing + ": No such file or directory"},
        {missing, kFixtures + "/also-missing.pem", "open " + missing + ": No such file or directory"},
        {cert, kFixtures, "open " + kFixtures + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certFile + " + " + c.keyFile);
        const auto result = net::loadX509KeyPair(c.certFile, c.keyFile);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
