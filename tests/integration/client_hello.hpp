// Hand-made ClientHellos and a reader of the server's plaintext answer, for
// checking which version, suite and group the server picks without a TLS
// library choosing on the client's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/tls/tls_ids.hpp"

namespace testing_support {

struct HelloOptions {
    std::uint16_t legacyVersion = 0x0303;
    std::vector<std::uint16_t> versions = {0x0304, 0x0303};  // supported_versions; empty: left out
    std::vector<std::uint16_t> suites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8};
    std::vector<std::uint16_t> groups = {net::tlsid::kX25519.code, net::tlsid::kSecp256r1.code,
                                         net::tlsid::kSecp384r1.code};  // supported_groups; empty: left out
    // Groups to send a key share for, in this order: real public keys for
    // x25519 and P-256/384/521, random bytes of a plausible length otherwise.
    std::vector<std::uint16_t> keyShares = {net::tlsid::kX25519.code};
    std::vector<std::uint16_t> signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                                      0x0806, 0x0401, 0x0501, 0x0601};  // empty: left out
    std::vector<std::string> alpn;                                                      // empty: left out
    std::string serverName;                                                             // empty: left out
};

// A TLS 1.2 client: no supported_versions, no key shares, TLS 1.2 suites.
HelloOptions tls12Hello();

// The whole record: record header, handshake header and ClientHello body.
std::string buildClientHello(const HelloOptions& options);

struct ServerFlight {
    enum class Kind { nothing, serverHello, helloRetryRequest, alert };
    Kind kind = Kind::nothing;
    std::uint16_t version = 0;  // supported_versions' choice, else ServerHello's legacy version
    std::uint16_t suite = 0;
    // key_share's group in TLS 1.3 (the requested one in a HelloRetryRequest),
    // ServerKeyExchange's named curve before TLS 1.3; 0 when absent.
    std::uint16_t group = 0;
    std::string alpn;  // before TLS 1.3 only; TLS 1.3 encrypts it
    std::uint8_t alertLevel = 0;
    std::uint8_t alertDescription = 0;
    std::string problem;   // why reading stopped short: closed, timeout, malformed
    std::string received;  // the bytes read, for failure messages
};

// Reads records until the server's plaintext flight is over (after a TLS 1.3
// ServerHello or HelloRetryRequest, after ServerHelloDone before TLS 1.3) or
// an alert arrives, within `timeout` overall.
ServerFlight readServerFlight(int fd, std::chrono::milliseconds timeout);

// Connects to 127.0.0.1:port, sends `hello` and reads the answer.
ServerFlight exchangeHello(std::uint16_t port, const std::string& hello,
                           std::chrono::milliseconds timeout = std::chrono::seconds(3));

// One line for failure messages: what the server said and the first bytes read.
std::string describe(const ServerFlight& flight);

}  // namespace testing_support
