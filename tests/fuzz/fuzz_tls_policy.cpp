// The server's TLS policy against arbitrary client bytes. The first two
// input bytes choose the settings (see settingsFrom); the rest is what a
// client sends. A server SSL built by makeServerContext reads them through a
// memory BIO pair, a bounded number of handshake steps run, and what the
// server writes is read back and checked against the policy: the version,
// suite, group and protocol in its plaintext answer must be ones the
// settings allow.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fuzz_support.hpp"
#include "net/tls/key_pair.hpp"
#include "net/tls/tls_ids.hpp"
#include "net/tls/tls_policy.hpp"

namespace {

// A throwaway P-256 key and a self-signed certificate for "localhost",
// used by this fuzz target only.
constexpr std::string_view kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBdzCCAR2gAwIBAgIUOxUH4lqAY7sr0j5SfvOSzHyLYrUwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNTA0NDYzNVoYDzIxMjYxMTIx
MDQ0NjM1WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATeD1zUJONUMm7cK4kTz8FFQ4TgIjOVBBqHgka2FiT0x4qZMYGn9aF/
FjFVUGjYzxIhUC8rfaeaHYZU//H+lE2ao0swSTAMBgNVHRMBAf8EAjAAMBoGA1Ud
EQQTMBGCCWxvY2FsaG9zdIcEfwAAATAdBgNVHQ4EFgQUUG72kbZ7XnD53Kaic7O+
Z0axGZwwCgYIKoZIzj0EAwIDSAAwRQIgX2yKGkhKOv/sXJnfQV/jcdPrZWEog89k
OZcx2jO4TZECIQCs7CAur+Fow7n274OfvmyJRrij7EoFT/VbMdYWgpOANg==
-----END CERTIFICATE-----
)";
constexpr std::string_view kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg7V1t0itYr8skHHf7
DofzUuAEhhbs4HHpf2goDArsKUWhRANCAATeD1zUJONUMm7cK4kTz8FFQ4TgIjOV
BBqHgka2FiT0x4qZMYGn9aF/FjFVUGjYzxIhUC8rfaeaHYZU//H+lE2a
-----END PRIVATE KEY-----
)";

constexpr std::uint16_t kTls10 = 0x0301;
constexpr std::uint16_t kTls12 = 0x0303;
constexpr std::uint16_t kTls13 = 0x0304;
namespace tlsid = net::tlsid;
using tlsid::kRankedGroups;  // x25519, P-256, P-384, P-521

net::KeyPair fixture;

// Byte 0: bits 0-2 pick the minimum, bits 3-5 the maximum version (index 0
// is the default; out-of-range values are in the tables on purpose).
// Byte 1: bits 0-3 flip x25519, P-256, P-384, P-521 against the default
// list; bit 4 adds a group the server does not know; bit 5 reverses the
// list; bit 6 turns HTTP/2 off. Two zero bytes give the default settings.
net::TlsSettings settingsFrom(std::uint8_t b0, std::uint8_t b1) {
    static constexpr std::uint16_t kMin[8] = {0x0303, 0x0301, 0x0302, 0x0304, 0x0300, 0x0305, 0x0000, 0xFFFF};
    static constexpr std::uint16_t kMax[8] = {0x0304, 0x0303, 0x0302, 0x0301, 0x0305, 0x0300, 0xFFFF, 0x0000};
    net::TlsSettings s;
    s.minVersion = kMin[b0 & 7];
    s.maxVersion = kMax[(b0 >> 3) & 7];
    s.groups.clear();
    constexpr bool kDefault[4] = {true, true, true, false};
    for (std::size_t i = 0; i < kRankedGroups.size(); ++i)
        if (kDefault[i] != (((b1 >> i) & 1) != 0)) s.groups.push_back(kRankedGroups[i].code);
    if (b1 & 0x10) s.groups.push_back(30);  // x448: not in the server's ranking
    if (b1 & 0x20) std::reverse(s.groups.begin(), s.groups.end());
    s.offerHttp2 = (b1 & 0x40) == 0;
    return s;
}

net::KeyPair copyOf(const net::KeyPair& pair) {
    net::KeyPair copy;
    for (const net::X509Ptr& cert : pair.chain) {
        X509_up_ref(cert.get());
        copy.chain.emplace_back(cert.get());
    }
    EVP_PKEY_up_ref(pair.key.get());
    copy.key.reset(pair.key.get());
    return copy;
}

bool permitted(const net::TlsSettings& s, std::uint16_t group) {
    bool known = false;
    for (const tlsid::NamedGroup& g : kRankedGroups) known = known || g.code == group;
    if (!known) return false;
    for (const std::uint16_t g : s.groups)
        if (g == group) return true;
    return false;
}

bool anyPermitted(const net::TlsSettings& s) {
    for (const tlsid::NamedGroup& g : kRankedGroups)
        if (permitted(s, g.code)) return true;
    return false;
}

bool isTls13Suite(std::uint16_t id) {
    return std::any_of(tlsid::kSuites13.begin(), tlsid::kSuites13.end(),
                       [id](const tlsid::CipherSuite& s) { return s.id == id; });
}
// One of the server's suites before TLS 1.3 with (cbc) or without a CBC cipher.
bool isSuite12(std::uint16_t id, bool cbc) {
    return std::any_of(tlsid::kSuites12.begin(), tlsid::kSuites12.end(), [&](const tlsid::CipherSuite& s) {
        return s.id == id && (s.cipher == tlsid::Cipher::aesCbc) == cbc;
    });
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
    std::uint32_t num(std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += n;
        return v;
    }
    std::string_view bytes(std::size_t n) {
        const std::string_view b = data_.substr(pos_, n);
        pos_ += n;
        return b;
    }
    bool done() const { return pos_ >= data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

constexpr unsigned char kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct Flight {
    std::uint16_t version = 0;  // of the last ServerHello
    bool retry = false;         // the last ServerHello was a HelloRetryRequest
};

void checkServerHello(std::string_view body, const net::TlsSettings& s, Flight& flight) {
    Reader r(body);
    FUZZ_CHECK(r.has(2 + 32 + 1));
    std::uint16_t version = static_cast<std::uint16_t>(r.num(2));
    const std::string_view random = r.bytes(32);
    const bool retry = std::memcmp(random.data(), kHelloRetryRandom, 32) == 0;
    const std::size_t sidLen = r.num(1);
    FUZZ_CHECK(r.has(sidLen + 3));
    r.bytes(sidLen);
    const std::uint16_t suite = static_cast<std::uint16_t>(r.num(2));
    r.num(1);  // compression
    std::uint16_t group = 0;
    std::string_view alpn;
    if (r.has(2)) {
        const std::size_t extLen = r.num(2);
        FUZZ_CHECK(r.has(extLen));
        Reader ext(r.bytes(extLen));
        while (!ext.done()) {
            FUZZ_CHECK(ext.has(4));
            const std::uint16_t type = static_cast<std::uint16_t>(ext.num(2));
            const std::size_t len = ext.num(2);
            FUZZ_CHECK(ext.has(len));
            Reader value(ext.bytes(len));
            if (type == 43) {  // supported_versions
                FUZZ_CHECK(value.has(2));
                version = static_cast<std::uint16_t>(value.num(2));
            } else if (type == 51) {  // key_share
                FUZZ_CHECK(value.has(2));
                group = static_cast<std::uint16_t>(value.num(2));
            } else if (type == 16) {  // ALPN
                FUZZ_CHECK(value.has(3));
                value.num(2);
                const std::size_t n = value.num(1);
                FUZZ_CHECK(value.has(n));
                alpn = value.bytes(n);
            }
        }
    }

    // Answering at all needs a version range and a group the settings allow.
    FUZZ_CHECK(s.minVersion <= s.maxVersion);
    FUZZ_CHECK(anyPermitted(s));
    FUZZ_CHECK(version >= kTls10 && version <= kTls13);
    FUZZ_CHECK(version >= s.minVersion && version <= s.maxVersion);
    if (version == kTls13) {
        FUZZ_CHECK(isTls13Suite(suite));
        FUZZ_CHECK(group != 0 && permitted(s, group));
    } else if (version == kTls12) {
        FUZZ_CHECK(isSuite12(suite, false) || isSuite12(suite, true));
    } else {
        FUZZ_CHECK(isSuite12(suite, true));
    }
    if (!alpn.empty()) FUZZ_CHECK(alpn == "http/1.1" || (alpn == "h2" && s.offerHttp2));
    if (flight.retry) FUZZ_CHECK(version == flight.version);  // the retry fixed the version
    flight.version = version;
    flight.retry = retry;
}

// Reads the plaintext part of what the server wrote: handshake records up
// to the first encrypted record or alert, or the record of type 20 after
// which records are encrypted (one after a HelloRetryRequest is only for
// middleboxes and is passed over).
void checkServerFlight(std::string_view wire, const net::TlsSettings& s) {
    Flight flight;
    std::string handshake;
    std::size_t parsed = 0;
    Reader records(wire);
    while (records.has(5)) {
        const std::uint32_t type = records.num(1);
        records.num(2);
        const std::size_t len = records.num(2);
        FUZZ_CHECK(records.has(len));  // the server writes whole records
        const std::string_view payload = records.bytes(len);
        if (type == 20 && flight.retry) continue;
        if (type != 22) break;
        handshake.append(payload);
        for (;;) {
            Reader messages(std::string_view(handshake).substr(parsed));
            if (!messages.has(4)) break;
            const std::uint32_t msgType = messages.num(1);
            const std::size_t msgLen = messages.num(3);
            if (!messages.has(msgLen)) break;
            const std::string_view body = messages.bytes(msgLen);
            parsed += 4 + msgLen;
            if (msgType == 2) {
                checkServerHello(body, s, flight);
            } else if (msgType == 12 && flight.version != 0 && flight.version < kTls13) {
                // ServerKeyExchange: ECDHE over a named curve the settings permit.
                Reader r(body);
                FUZZ_CHECK(r.has(3));
                FUZZ_CHECK(r.num(1) == 3);
                FUZZ_CHECK(permitted(s, static_cast<std::uint16_t>(r.num(2))));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    net::initOpenSsl();
    net::Result<net::KeyPair> loaded = net::parseX509KeyPair(kCertPem, kKeyPem);
    if (!loaded.ok()) fuzz::checkFailed(__FILE__, __LINE__, "the fixture key pair does not load");
    fixture = std::move(loaded).value();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const net::TlsSettings settings = settingsFrom(data[0], data[1]);
    const std::string_view client(reinterpret_cast<const char*>(data) + 2, size - 2);

    const net::Result<net::TlsContext> made = net::makeServerContext(settings, copyOf(fixture));
    FUZZ_CHECK(made.ok());
    FUZZ_CHECK(ERR_peek_error() == 0);

    SSL* ssl = SSL_new(made.value().ctx.get());
    FUZZ_CHECK(ssl != nullptr);
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    FUZZ_CHECK(BIO_new_bio_pair(&inner, 0, &outer, 0) == 1);
    SSL_set_bio(ssl, inner, inner);
    SSL_set_accept_state(ssl);

    std::string wire;
    std::size_t fed = 0;
    char buf[16384];
    for (int round = 0; round < 32; ++round) {
        bool progress = false;
        if (fed < client.size()) {
            const int n = BIO_write(outer, client.data() + fed,
                                    static_cast<int>(std::min<std::size_t>(client.size() - fed, 1 << 20)));
            if (n > 0) {
                fed += static_cast<std::size_t>(n);
                progress = true;
            }
        }
        const int rc = SSL_is_init_finished(ssl) ? SSL_read(ssl, buf, sizeof buf) : SSL_do_handshake(ssl);
        for (;;) {
            const int n = BIO_read(outer, buf, sizeof buf);
            if (n <= 0) break;
            wire.append(buf, static_cast<std::size_t>(n));
            progress = true;
        }
        if (rc > 0) continue;
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        if (!progress && fed == client.size()) break;
    }

    if (const char* reason = net::policyRefusal(ssl)) {
        FUZZ_CHECK(std::string_view(reason).starts_with("tls: "));
    }
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    if (protoLen != 0) {
        const std::string_view chosen(reinterpret_cast<const char*>(proto), protoLen);
        FUZZ_CHECK(chosen == "http/1.1" || (chosen == "h2" && settings.offerHttp2));
        FUZZ_CHECK((net::negotiatedProtocol(ssl) == net::AppProtocol::http2) == (chosen == "h2"));
    }
    (void)net::adequateForHttp2(ssl);
    checkServerFlight(wire, settings);

    SSL_free(ssl);  // frees `inner`
    BIO_free(outer);
    ERR_clear_error();
    return 0;
}
