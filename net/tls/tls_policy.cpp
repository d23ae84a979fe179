// The TLS context the server runs with, and the per-client decisions of
// the client-hello callback: group, suite order, version rules, ALPN.
#include "net/tls/tls_policy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>

#include <openssl/err.h>

namespace net {
namespace {

constexpr std::uint16_t kTls10 = 0x0301;
constexpr std::uint16_t kTls12 = 0x0303;
constexpr std::uint16_t kTls13 = 0x0304;

using tlsid::kRankedGroups;

// OpenSSL's list of `suites`: in the server's order, or with the ChaCha20
// suites moved to the front and the rest in that order behind them.
std::string suiteList(std::span<const tlsid::CipherSuite> suites, bool chachaFirst) {
    // The list is colon-separated, as OpenSSL expects, and each suite lands in it exactly once.
    // For kSuites13 with chachaFirst the result is
    // TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384.
    std::string list;
    const auto add = [&list](const tlsid::CipherSuite& suite) {
        if (!list.empty()) list += ':';
        list += suite.name;
    };
    const auto isChacha = [](const tlsid::CipherSuite& suite) {
        return suite.cipher == tlsid::Cipher::chacha20Poly1305;
    };
    // Without chachaFirst this pass takes every suite and is the whole job; with it, this pass
    // takes the ChaCha20 suites and the next one the rest, so both groups keep their relative
    // order.
    for (const tlsid::CipherSuite& suite : suites)
        if (!chachaFirst || isChacha(suite)) add(suite);
    if (chachaFirst)
        for (const tlsid::CipherSuite& suite : suites)
            if (!isChacha(suite)) add(suite);
    return list;
}

// The lists for SSL_set_ciphersuites (tls13) and SSL_set_cipher_list (tls12),
// made once: the client-hello callback may need the ChaCha20-first pair on
// any handshake.
struct SuiteLists {
    std::string tls13;
    std::string tls12;
};

// Both pairs are built on the first call, under the language's thread-safe initialisation of local
// statics, and live until the process ends, so callers may hold the reference and its c_str()
// pointers.
const SuiteLists& suiteLists(bool chachaFirst) {
    static const SuiteLists serverOrder{suiteList(tlsid::kSuites13, false), suiteList(tlsid::kSuites12, false)};
    static const SuiteLists chachaOrder{suiteList(tlsid::kSuites13, true), suiteList(tlsid::kSuites12, true)};
    return chachaFirst ? chachaOrder : serverOrder;
}

// TLS 1.2 signatures without SHA-1 (TLS 1.3 filters out what it forbids).
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

// AES-GCM needs two instruction sets to be fast: AES rounds for the cipher and carry-less
// multiplication for the tag. Other architectures report true, which leaves the suite order to the
// client's preference alone.
bool cpuHasAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    return has;
#else
    return true;
#endif
}

// One ex-data slot, registered once per process, carries the refusal reason on each SSL object. No
// free callback is registered, so whatever is stored there must not need freeing.
int refusalIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Big-endian, as TLS writes its integers: bytes 00 1d give 0x001d. The caller makes sure that two
// bytes are there.
std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Takes the newest queued error as the reason, then empties the queue, because errors left on this
// thread would be mistaken for the outcome of a later SSL call. With nothing queued the text is
// just `what`.
std::string openSslErrorText(const char* what) {
    std::string text = what;
    if (const unsigned long e = ERR_peek_last_error()) {
        text += ": ";
        if (const char* reason = ERR_reason_error_string(e)) text += reason;
    }
    ERR_clear_error();
    return text;
}

}  // namespace

// Filled in by makeServerContext and only read by the callbacks afterwards, so handshakes share it
// without a lock. The versions are kept as configured, not clamped, which is how onClientHello can
// still recognise an empty range.
struct TlsPolicy {
    std::uint16_t minVersion;
    std::uint16_t maxVersion;
    std::array<bool, kRankedGroups.size()> permitted{};  // by rank
    bool offerHttp2;
};

namespace {

// Ends the handshake with the given alert and leaves the reason on the SSL object for
// policyRefusal. Only the pointer is stored, so `reason` must outlive the connection; the callers
// pass string literals.
int refuse(SSL* ssl, int* alert, int alertCode, const char* reason) {
    SSL_set_ex_data(ssl, refusalIndex(), const_cast<char*>(reason));
    *alert = alertCode;
    return SSL_CLIENT_HELLO_ERROR;
}

// The protocol version the handshake will settle on, 0 when there is none.
std::uint16_t negotiatedVersion(SSL* ssl, const TlsPolicy& policy) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    const auto allowed = [&](std::uint16_t v) { return v >= policy.minVersion && v <= policy.maxVersion; };
    std::uint16_t best = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) && len >= 1) {
        // The first byte is the list's length in bytes; it is capped by what the extension really
        // holds. For 04 03 04 03 03 the list is 4 bytes, read at i = 1 (0x0304) and i = 3
        // (0x0303), and 0x0304 wins under the default settings.
        const std::size_t listLen = std::min<std::size_t>(ext[0], len - 1);
        for (std::size_t i = 1; i + 1 <= listLen; i += 2) {
            const std::uint16_t v = read16(ext + i);
            // The bounds drop GREASE and other unknown values even if the configured range is
            // wider than TLS 1.0 to 1.3. Taking the maximum makes the client's order irrelevant.
            if (v >= kTls10 && v <= kTls13 && allowed(v) && v > best) best = v;
        }
        // Returned even when it is 0: once the extension is present, the legacy version no longer
        // counts.
        return best;
    }
    // Without the extension the client supports every version up to its legacy one.
    const unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
    // Stops at TLS 1.2, since TLS 1.3 can only be offered through the extension. A legacy version
    // of 0x0302 against a minimum of 0x0303 leaves 0, and the handshake is refused.
    for (std::uint16_t v = kTls10; v <= kTls12 && v <= legacy; ++v)
        if (allowed(v)) best = v;
    return best;
}

// The index in kRankedGroups of the group for this handshake, or -1.
int chooseGroup(SSL* ssl, const TlsPolicy& policy, std::uint16_t version) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    const auto rankOf = [](std::uint16_t code) {
        for (std::size_t r = 0; r < kRankedGroups.size(); ++r)
            if (kRankedGroups[r].code == code) return static_cast<int>(r);
        return -1;
    };
    std::array<bool, kRankedGroups.size()> supported{};
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &len) && len >= 2) {
        const std::size_t listLen = std::min<std::size_t>(read16(ext), len - 2);
        for (std::size_t i = 2; i + 1 < 2 + listLen; i += 2) {
            const int r = rankOf(read16(ext + i));
            // Skips codes outside kRankedGroups and groups the settings leave out, so what is
            // marked or returned below is known, permitted and named by the client.
            if (r < 0 || !policy.permitted[r]) continue;
            // TLS 1.2 and below follow the client's own order.
            if (version < kTls13) return r;
            supported[r] = true;
        }
    }
    // A client that names no groups gets no ECDHE suite from OpenSSL, and
    // every suite offered is ECDHE: there is nothing to choose then.
    if (version < kTls13) return -1;
    // TLS 1.3: the best-ranked permitted group with a key share, else the
    // best-ranked permitted group the client supports (a HelloRetryRequest).
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &ext, &len) && len >= 2) {
        std::array<bool, kRankedGroups.size()> shared{};
        const std::size_t total = std::min<std::size_t>(read16(ext), len - 2);
        // Each entry is a group, a key length and the key, of which only the first four bytes are
        // read here. A key length running past the end merely ends the loop; checking the keys
        // themselves is left to OpenSSL.
        for (std::size_t i = 2; i + 4 <= 2 + total;) {
            const std::uint16_t group = read16(ext + i);
            const std::size_t keyLen = read16(ext + i + 2);
            const int r = rankOf(group);
            // A share counts only for a group that is also in the client's supported list and
            // permitted.
            if (r >= 0 && supported[r]) shared[r] = true;
            i += 4 + keyLen;
        }
        // A shared group beats a better-ranked one without a share, which saves a round trip: a
        // client that supports X25519 and P-256 but shares only P-256 gets P-256.
        for (std::size_t r = 0; r < kRankedGroups.size(); ++r)
            if (shared[r]) return static_cast<int>(r);
    }
    for (std::size_t r = 0; r < kRankedGroups.size(); ++r)
        if (supported[r]) return static_cast<int>(r);
    return -1;
}

// True when the first suite of the client's list that the server knows is AES-GCM.
bool clientPrefersAesGcm(SSL* ssl) {
    const unsigned char* ciphers = nullptr;
    const std::size_t len = SSL_client_hello_get0_ciphers(ssl, &ciphers);
    // Ids the server does not know, such as GREASE values or TLS_FALLBACK_SCSV, are passed over,
    // so they do not hide the client's real first choice. With no known suite at all the answer is
    // true, and the server's order stays.
    for (std::size_t i = 0; i + 1 < len; i += 2)
        if (const tlsid::CipherSuite* suite = tlsid::findSuite(read16(ciphers + i)))
            return suite->cipher == tlsid::Cipher::aesGcm;
    return true;
}

// Runs before OpenSSL has chosen anything, so what it sets on `ssl` shapes this one handshake and
// leaves the context alone. The version comes first because the signature check and the group
// choice depend on it.
int onClientHello(SSL* ssl, int* alert, void* arg) {
    const auto& policy = *static_cast<const TlsPolicy*>(arg);
    // Tested apart from the client's offer, so that the log names the server's settings as the
    // cause; negotiatedVersion would return 0 here as well and the client would get the blame.
    if (policy.minVersion > policy.maxVersion)
        return refuse(ssl, alert, SSL_AD_PROTOCOL_VERSION, "tls: no protocol version is enabled");

    const std::uint16_t version = negotiatedVersion(ssl, policy);
    if (version == 0)
        return refuse(ssl, alert, SSL_AD_PROTOCOL_VERSION, "tls: client offered only unsupported versions");
    if (version < kTls12) {
        // OpenSSL 3 allows the MD5/SHA-1 handshake of TLS 1.0 and 1.1 only at level 0.
        SSL_set_security_level(ssl, 0);
    }
    // In TLS 1.2 a missing signature_algorithms extension stands for SHA-1 signatures, which
    // kSignatureAlgorithms leaves out.
    if (version == kTls12) {
        const unsigned char* ext = nullptr;
        std::size_t len = 0;
        if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &ext, &len))
            return refuse(ssl, alert, SSL_AD_HANDSHAKE_FAILURE, "tls: client sent no signature algorithms");
    }

    const int group = chooseGroup(ssl, policy, version);
    if (group < 0) return refuse(ssl, alert, SSL_AD_HANDSHAKE_FAILURE, "tls: no key-exchange group in common");
    // With a single group set, OpenSSL has no choice of its own left. In TLS 1.3, if the client
    // sent no share for it, OpenSSL asks for one with a HelloRetryRequest.
    int nid = kRankedGroups[group].nid;
    if (!SSL_set1_groups(ssl, &nid, 1))
        return refuse(ssl, alert, SSL_AD_INTERNAL_ERROR, "tls: cannot set the key-exchange group");

    // The context already carries the server's order, so only the ChaCha20-first case needs work.
    // A client without ChaCha20 still gets an AES suite from further down the list.
    if (!cpuHasAesGcm() || !clientPrefersAesGcm(ssl)) {
        const SuiteLists& chachaFirst = suiteLists(true);
        if (!SSL_set_ciphersuites(ssl, chachaFirst.tls13.c_str()) ||
            !SSL_set_cipher_list(ssl, chachaFirst.tls12.c_str()))
            return refuse(ssl, alert, SSL_AD_INTERNAL_ERROR, "tls: cannot order cipher suites");
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// OpenSSL calls this only for clients that send ALPN. `*out` is set to point into the client's own
// list, so there is nothing to allocate or free.
int onAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
           void* arg) {
    const auto& policy = *static_cast<const TlsPolicy*>(arg);
    static constexpr unsigned char kH2[] = {'h', '2'};
    static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    const auto offered = [&](const unsigned char* proto, unsigned char protoLen) -> const unsigned char* {
        // Entries are a length byte and a name. For "h2" then "http/1.1" the list is 12 bytes and
        // i goes 0, 3, 12. An entry running past the end stops the search as not found.
        for (unsigned int i = 0; i < inLen;) {
            const unsigned char n = in[i];
            if (i + 1 + n > inLen) return nullptr;
            if (n == protoLen && std::memcmp(in + i + 1, proto, n) == 0) return in + i + 1;
            i += 1 + n;
        }
        return nullptr;
    };
    // The server's order decides.
    if (policy.offerHttp2) {
        if (const unsigned char* p = offered(kH2, sizeof kH2)) {
            *out = p;
            *outLen = sizeof kH2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    if (const unsigned char* p = offered(kHttp11, sizeof kHttp11)) {
        *out = p;
        *outLen = sizeof kHttp11;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

}  // namespace

// Must come before any OpenSSL use that would load the configuration file implicitly, because the
// library initialises itself once.
void initOpenSsl() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        refusalIndex();
    });
}

// Any failing step returns an error with OpenSSL's reason, and the smart pointers release what was
// built so far. OpenSSL takes its own references to the certificates and the key, so `keyPair` may
// go when this returns.
Result<TlsContext> makeServerContext(const TlsSettings& settings, KeyPair keyPair) {
    initOpenSsl();
    const auto failed = [](const char* what) { return Error{openSslErrorText(what)}; };
    auto policy = std::make_shared<TlsPolicy>();
    policy->minVersion = settings.minVersion;
    policy->maxVersion = settings.maxVersion;
    policy->offerHttp2 = settings.offerHttp2;
    // Turns codes into flags by rank, so order and duplicates in the settings have no effect and
    // unknown codes are dropped. The default groups give true, true, true, false.
    for (const std::uint16_t code : settings.groups)
        for (std::size_t r = 0; r < kRankedGroups.size(); ++r)
            if (kRankedGroups[r].code == code) policy->permitted[r] = true;

    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return failed("tls: cannot create context");
    SSL_CTX* c = ctx.get();

    // Versions outside TLS 1.0..1.3 cannot be configured; the client-hello
    // callback refuses every handshake when the range is empty.
    const auto clampVersion = [](std::uint16_t v) { return std::clamp<std::uint16_t>(v, kTls10, kTls13); };
    SSL_CTX_set_min_proto_version(c, clampVersion(settings.minVersion));
    // Never below the minimum, so OpenSSL gets a valid range even from an empty one: minimum
    // 0x0304 with maximum 0x0303 sets both to 0x0304, while the policy keeps the original pair for
    // onClientHello to refuse.
    SSL_CTX_set_max_proto_version(c, std::max(clampVersion(settings.minVersion), clampVersion(settings.maxVersion)));
    SSL_CTX_set_security_level(c, 1);

    // Server preference is what gives the order of the suite lists its effect. Ignoring an
    // unexpected EOF makes a peer that closes without close_notify look like an ordinary close.
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_clear_options(c, SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_NO_TICKET);
    // Idle connections give their buffers back, and a write that has to be retried may come from a
    // different address with the same bytes.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without auto-retry SSL_read may return to its caller after a record that held no application
    // data; without partial writes SSL_write succeeds only once the whole buffer is written.
    SSL_CTX_clear_mode(c, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);

    const SuiteLists& serverOrder = suiteLists(false);
    if (!SSL_CTX_set_ciphersuites(c, serverOrder.tls13.c_str()) ||
        !SSL_CTX_set_cipher_list(c, serverOrder.tls12.c_str()))
        return failed("tls: cannot set cipher suites");
    if (!SSL_CTX_set1_sigalgs_list(c, kSignatureAlgorithms)) return failed("tls: cannot set signature algorithms");

    std::vector<int> nids;
    for (std::size_t r = 0; r < kRankedGroups.size(); ++r)
        if (policy->permitted[r]) nids.push_back(kRankedGroups[r].nid);
    // This merely gives OpenSSL a list it accepts. The policy still permits nothing, so
    // chooseGroup returns -1 and each handshake is refused.
    if (nids.empty()) nids.push_back(kRankedGroups[0].nid);  // the reader never yields an empty list
    if (!SSL_CTX_set1_groups(c, nids.data(), static_cast<long>(nids.size()))) return failed("tls: cannot set groups");

    // Stateless tickets only: keys are random per process, nothing is cached.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // One ticket per handshake instead of OpenSSL's default of two in TLS 1.3.
    SSL_CTX_set_num_tickets(c, 1);

    // The chain starts with the server's own certificate; the ones after it are sent along as
    // intermediates.
    if (keyPair.chain.empty() || !SSL_CTX_use_certificate(c, keyPair.chain.front().get()))
        return failed("tls: cannot use certificate");
    for (std::size_t i = 1; i < keyPair.chain.size(); ++i)
        if (!SSL_CTX_add1_chain_cert(c, keyPair.chain[i].get())) return failed("tls: cannot use certificate chain");
    // Loaded after the certificate, so that OpenSSL compares the two and a key that does not match
    // fails here, not during a handshake.
    if (!SSL_CTX_use_PrivateKey(c, keyPair.key.get())) return failed("tls: cannot use private key");

    // The callbacks hold a plain pointer. Moving the shared_ptr into the result does not move the
    // policy, but the TlsContext has to keep it alive as long as handshakes run on this context.
    SSL_CTX_set_client_hello_cb(c, onClientHello, policy.get());
    SSL_CTX_set_alpn_select_cb(c, onAlpn, policy.get());

    return TlsContext{std::move(ctx), std::move(policy)};
}

const char* policyRefusal(const SSL* ssl) { return static_cast<const char*>(SSL_get_ex_data(ssl, refusalIndex())); }

AppProtocol negotiatedProtocol(const SSL* ssl) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // Without ALPN the length is 0, so `proto` is not read and the answer is HTTP/1.
    return len == 2 && proto[0] == 'h' && proto[1] == '2' ? AppProtocol::http2 : AppProtocol::http1;
}

bool adequateForHttp2(const SSL* ssl) {
    if (SSL_version(ssl) < TLS1_2_VERSION) return false;
    if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (!cipher) return false;
    // Reached for TLS 1.2 only. A suite outside the server's tables counts as inadequate; 0xC02F
    // (AES-GCM) passes and 0xC013 (CBC) does not.
    const tlsid::CipherSuite* suite = tlsid::findSuite(SSL_CIPHER_get_protocol_id(cipher));
    return suite && suite->cipher != tlsid::Cipher::aesCbc;
}

}  // namespace net
