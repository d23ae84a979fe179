// One accepted connection: TLS handshake, then HTTP/1.1 or HTTP/2 (by ALPN)
// until the peer leaves, a deadline passes or the server shuts down. The connection owns
// its deadlines: one watchdog timer, re-armed lazily as the phase changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http1.hpp"
#include "net/server_state.hpp"
#include "net/tls_stream.hpp"

namespace net {

class Connection {
public:
    Connection(ServerState& server, EventLoop& loop, tcp::socket socket, const tcp::endpoint& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> run();

    // Called on the connection's own loop when a shutdown begins: an HTTP/2
    // connection is told to go away.
    void noticeShutdown();

    // Called on the connection's own loop during a shutdown: ends it if it is
    // idle between requests, or has waited longer than `freshLimit` for a first request.
    void closeIfIdle(Clock::time_point now, Duration freshLimit);

    Connection* prev = nullptr;  // links of the loop's ConnectionList
    Connection* next = nullptr;

private:
    enum class State { fresh, active, idle };

    asio::awaitable<void> serve();
    asio::awaitable<void> watchdog();
    asio::awaitable<void> serveHttp1();
    asio::awaitable<void> serveHttp2();
    asio::awaitable<void> closeAfterAnswer();
    void setDeadline(Clock::time_point deadline);
    void logHandshakeError(IoStatus status);

    ServerState& server_;
    EventLoop& loop_;
    TlsStream tls_;
    tcp::endpoint peer_;
    asio::steady_timer timer_;
    Clock::time_point acceptedAt_;
    Clock::time_point deadline_;
    State state_ = State::fresh;
    bool timedOut_ = false;
    bool shutdownNoticed_ = false;
    bool waitingToRead_ = false;  // suspended in a read that a shutdown notice may interrupt
    std::string pending_;  // unparsed input, kept only while a request is incomplete
};

// Runs an accepted socket as a connection on `loop`, to its end. The
// connection is made here, on the loop's own thread.
asio::awaitable<void> serveConnection(ServerState& server, EventLoop& loop, tcp::socket socket, tcp::endpoint peer);

}  // namespace net
