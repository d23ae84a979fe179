// The HTTPS server: listen, accept, serve each connection on one of a few
// event loops, and shut down in order with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/base/clock.hpp"
#include "net/http/handler.hpp"
#include "net/tls/tls_policy.hpp"

namespace net {

struct ServerOptions {
    std::string host;        // empty: every local address (IPv6 and IPv4 on one socket)
    std::uint16_t port = 0;  // 0: any free port (see Server::port)
    const Handler* handler = nullptr;

    // Zero means "not set". Header-read and idle time-outs that are not set
    // fall back to the read time-out; a handshake must finish within the
    // smallest time-out that is set.
    Duration readTimeout{0};
    Duration readHeaderTimeout{0};
    Duration writeTimeout{0};
    Duration idleTimeout{0};

    TlsSettings tls;
    std::string certFile;
    std::string keyFile;

    unsigned eventLoops = 0;  // 0: one per CPU this process may run on
};

// How serving ended: it only ends with an error.
struct ServeResult {
    bool serverClosed = false;  // a shutdown began; not a failure
    std::string error;          // the failure's text otherwise
};

enum class ShutdownResult { completed, deadlineExceeded };

struct ServerState;

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket, loads the key pair, then accepts and serves
    // until shut down or failing. Blocks the calling thread meanwhile.
    ServeResult listenAndServeTLS();

    // Stops accepting, closes idle connections as they become idle and
    // returns once none is left or the deadline has passed. Safe to call from
    // another thread while listenAndServeTLS runs, and before it starts.
    ShutdownResult shutdown(Clock::time_point deadline);

    // The port the listening socket is bound to; 0 until it listens.
    std::uint16_t port() const;

    // Connections open at this moment.
    std::size_t openConnections() const;

private:
    std::unique_ptr<ServerState> state_;
};

}  // namespace net
