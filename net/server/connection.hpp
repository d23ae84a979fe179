// One accepted connection: TLS handshake, then HTTP/1.1 or HTTP/2 (by ALPN)
// until the peer leaves, a deadline passes or the server shuts down. The connection owns
// its deadlines: one timer, moved only when a deadline comes earlier.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/server/server_state.hpp"
#include "net/tls/tls_stream.hpp"

namespace net {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerState& server, EventLoop& loop, tcp::socket socket, const tcp::endpoint& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called on the connection's own loop when a shutdown begins: an HTTP/2
    // connection is told to go away.
    void noticeShutdown();

    // Called on the connection's own loop shortly before the shutdown's
    // deadline ends the process: an HTTP/2 connection still serving sends
    // its final GOAWAY now, while it can.
    void noticeShutdownDeadline();

    // Called on the connection's own loop during a shutdown: ends it if it is
    // idle between requests, or has waited longer than `freshLimit` for a first
    // request, and nothing of a request has been received meanwhile.
    void closeIfIdle(Clock::time_point now, Duration freshLimit);

    // Called on the connection's own loop at a steady pace: frees what a
    // connection without traffic since the last call can do without.
    void parkIfQuiet() { tls_.parkIfQuiet(); }

    Connection* prev = nullptr;  // links of the loop's ConnectionList
    Connection* next = nullptr;

private:
    friend asio::awaitable<void> serveConnection(ServerState&, EventLoop&, tcp::socket, tcp::endpoint);
    // What the connection waits for, and from when its deadline counts.
    enum class Phase : std::uint8_t {
        handshake,     // the TLS handshake, from the accept
        firstRequest,  // HTTP/1: nothing of a first request yet, from the end of the handshake
        requestHead,   // HTTP/1: the rest of a request head, from the start of the request
        request,       // the rest of a request, from its start
        write,         // an answer going out, from when it began
        idle,          // between requests, from the last answer or stream
        goAwayGrace,   // HTTP/2 told to go away: requests that crossed the GOAWAY
        linger,        // closed for writing, waiting for the peer to close
    };
    struct Wait {
        Phase phase;
        Clock::time_point since;
    };
    // The two protocols as the serve loop drives them.
    struct Http1;
    struct Http2;

    enum class Next { http1, http2, http2Inadequate, end };
    // The TLS handshake; says how the connection goes on.
    asio::awaitable<Next> handshake();
    // Serves requests with protocol P until the connection ends.
    // `fitForHttp2`: the TLS version and suite are ones HTTP/2 allows.
    template <class P>
    asio::awaitable<void> serve(bool fitForHttp2);
    asio::awaitable<void> closeAfterAnswer();
    // The deadline of `phase` begun at `since`; the one place the time-outs apply.
    Clock::time_point deadline(Phase phase, Clock::time_point since) const;
    // Enters `phase`, begun at `since`, with its deadline.
    void enter(Phase phase, Clock::time_point since);
    // Enters the phase of waiting for more input; false when a shutdown ends
    // the connection instead.
    bool waitFor(Wait wait);
    void armTimer(Clock::time_point at);
    void onTimer();
    void logHandshakeError(IoStatus status);

    ServerState& server_;
    EventLoop& loop_;
    TlsStream tls_;
    tcp::endpoint peer_;
    asio::steady_timer timer_;
    Clock::time_point acceptedAt_;
    Clock::time_point deadline_;
    Phase phase_ = Phase::handshake;
    bool closesWhenIdle_ = false;  // HTTP/1: a shutdown closes it between requests; HTTP/2 goes away instead
    bool timedOut_ = false;
    bool timerPending_ = false;  // a wait on timer_ is outstanding
    bool ended_ = false;         // serving is over; the timer has nothing left to guard
    bool shutdownNoticed_ = false;
    bool deadlineNoticed_ = false;
    bool waitingToRead_ = false;  // suspended in a read that a shutdown notice may interrupt
};

// Runs an accepted socket as a connection on `loop`, to its end. The
// connection is made here, on the loop's own thread.
asio::awaitable<void> serveConnection(ServerState& server, EventLoop& loop, tcp::socket socket, tcp::endpoint peer);

}  // namespace net
