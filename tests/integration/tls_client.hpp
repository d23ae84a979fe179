// A small blocking TLS client for byte-exact exchanges with a server on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace testing_support {

struct ClientOptions {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string groups;          // OpenSSL group list, e.g. "X25519:P-256"; empty: OpenSSL's default
    std::string alpn;            // wire format, e.g. "\x08http/1.1"; empty: no ALPN
    std::string suites13;        // TLS 1.3 suites, e.g. "TLS_CHACHA20_POLY1305_SHA256"; empty: OpenSSL's default
    std::size_t padToBlock = 0;  // TLS 1.3 records padded to a multiple of this; 0: no padding
    // The last bytes of the client's final handshake flight, kept back until
    // release(): the server is left waiting in the middle of a record.
    std::size_t holdBack = 0;
    std::uint8_t maxFragmentLength = 0;  // TLSEXT_max_fragment_length_512...4096; 0: none asked for
};

class TlsClient {
public:
    ~TlsClient();

    // Connects to 127.0.0.1:port and completes the handshake; on failure
    // returns null and sets `error`.
    static std::unique_ptr<TlsClient> connect(std::uint16_t port, const ClientOptions& options, std::string& error);
    static std::unique_ptr<TlsClient> connect(std::uint16_t port) {
        std::string ignored;
        return connect(port, ClientOptions{}, ignored);
    }

    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }
    bool write(std::string_view data);

    // Seals `data` like write() but sends only what comes before its last
    // `held` bytes; those wait for release(), behind anything held already.
    bool writeHoldingBack(std::string_view data, std::size_t held);
    // Sends every byte held back so far, at once.
    bool release();
    // TLS 1.3: the client's application traffic secret, to seal records of
    // our own making behind OpenSSL's back (none sent through write() yet).
    const std::string& trafficSecret() const { return trafficSecret_; }
    // Alert descriptions received, in order; KeyUpdates received.
    const std::vector<std::uint8_t>& alertsReceived() const { return alerts_; }
    int keyUpdatesReceived() const { return keyUpdates_; }
    // Whether the server's close_notify arrived.
    bool sawCloseNotify() const;

    // Reads one HTTP/1.x answer: the head and a Content-Length body. Empty
    // when the connection closes or nothing complete arrives in time.
    std::string readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Reads everything until the server closes; `closed` tells whether it did in time.
    std::string readUntilClose(std::chrono::milliseconds timeout, bool& closed);

private:
    enum class Read { data, closed, timeout };
    Read readMore(std::chrono::steady_clock::time_point deadline);
    bool handshakeHoldingBack(std::size_t held);
    // Runs `step` with the TLS output caught in memory; sends all of it but
    // the last `held` bytes, which join held_.
    template <typename Step>
    bool catchOutput(Step step, std::size_t held);
    bool sendAll(std::string_view bytes);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffered_;
    std::string held_;  // sealed bytes not sent yet
    std::string trafficSecret_;
    std::vector<std::uint8_t> alerts_;
    int keyUpdates_ = 0;
};

// A plain TCP connection, for bytes that are not TLS.
int connectTcp(std::uint16_t port);

// Waits until the peer of this connected socket (in this process's network
// namespace) has taken in all the bytes sent to it: none unacknowledged
// here, none waiting in its receive queue. False after `timeout`.
bool waitUntilPeerHasRead(int fd, std::chrono::milliseconds timeout);

}  // namespace testing_support
