// The server's TLS policy as one OpenSSL context: versions, key-exchange
// groups, cipher suites, signature algorithms, ALPN and session tickets, all
// set explicitly so the host's OpenSSL configuration changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/base/openssl_ptr.hpp"
#include "net/base/result.hpp"
#include "net/tls/key_pair.hpp"
#include "net/tls/tls_ids.hpp"

namespace net {

struct TlsSettings {
    std::uint16_t minVersion = 0x0303;
    std::uint16_t maxVersion = 0x0304;
    // Permitted, as IANA group codes.
    std::vector<std::uint16_t> groups = {tlsid::kX25519.code, tlsid::kSecp256r1.code, tlsid::kSecp384r1.code};
    bool offerHttp2 = true;  // ALPN "h2" before "http/1.1"
};

// Per-context policy the client-hello callback consults; owned beside the context.
struct TlsPolicy;

struct TlsContext {
    SslCtxPtr ctx;
    std::shared_ptr<const TlsPolicy> policy;
};

Result<TlsContext> makeServerContext(const TlsSettings& settings, KeyPair keyPair);

// The reason the server's own policy refused a handshake, for the log; null
// when the policy did not refuse it (OpenSSL's error queue tells then).
const char* policyRefusal(const SSL* ssl);

enum class AppProtocol { http1, http2 };
AppProtocol negotiatedProtocol(const SSL* ssl);

// HTTP/2 needs TLS 1.2 or later with an AEAD suite (no CBC).
bool adequateForHttp2(const SSL* ssl);

// Loads OpenSSL without reading the system's openssl.cnf. Idempotent.
void initOpenSsl();

}  // namespace net
