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

// Every duration the server keeps to. A time-out of zero is "not set":
// header-read and idle time-outs that are not set fall back to the read
// time-out, and a handshake must finish within the smallest one that is set.
struct Timings {
    Duration readTimeout{0};
    Duration readHeaderTimeout{0};
    Duration writeTimeout{0};
    Duration idleTimeout{0};
    // An HTTP/2 connection told to go away closes this long after its last
    // stream ended: for requests that crossed the GOAWAY on the wire.
    Duration goAwayGrace{1000};
    // How long a closing connection waits for the peer to close.
    Duration linger{500};
    // How long before a shutdown's deadline HTTP/2 connections still serving
    // send their final GOAWAY: time for the loops to get to it before the exit.
    Duration finalGoAwayLead{250};
    // A shutdown closes a connection that has not sent a first request for
    // this long since it was accepted.
    Duration freshLimit{5000};
    // From the signal to the exit: the deadline waitForShutdown gives shutdown().
    Duration shutdownCap{3000};
};

struct ServerOptions {
    std::string host;        // empty: every local address (IPv6 and IPv4 on one socket)
    std::uint16_t port = 0;  // 0: any free port (see Server::port)
    const Handler* handler = nullptr;
    Timings timings;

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

    // Stops accepting, tells every connection, closes idle connections as
    // they become idle, and returns once none is left or the deadline has
    // passed. Safe to call from another thread while listenAndServeTLS
    // runs, and before it starts.
    ShutdownResult shutdown(Clock::time_point deadline);

    // The port the listening socket is bound to; 0 until it listens.
    std::uint16_t port() const;

    // Connections open at this moment.
    std::size_t openConnections() const;

    const Timings& timings() const;

private:
    std::unique_ptr<ServerState> state_;
};

}  // namespace net
