// One accepted connection: TLS handshake, then HTTP/1.1 or HTTP/2 (by ALPN)
// until the peer leaves, a deadline passes or the server shuts down. The
// connection owns its deadlines (one timer, moved only when a deadline comes
// earlier) and drives either protocol's session through one serve loop.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http/http2/session.hpp"
#include "net/http/server_session.hpp"
#include "net/server/server_state.hpp"
#include "net/tls/tls_stream.hpp"

namespace net {

class Connection : public std::enable_shared_from_this<Connection>, private http2::ViolationListener {
public:
    Connection(ServerState& server, EventLoop& loop, tcp::socket socket, const tcp::endpoint& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called on the connection's own loop when a shutdown begins: the
    // session hears of it as soon as the connection is between reads, and a
    // connection waiting to read is woken for it.
    void noticeShutdown();

    // Called on the connection's own loop shortly before the shutdown's
    // deadline ends the process, so that HTTP/2 can send its final GOAWAY.
    void noticeShutdownDeadline();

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

    enum class Next { http1, http2, http2Inadequate, end };
    // The TLS handshake; says how the connection goes on.
    asio::awaitable<Next> handshake();
    // Serves requests with a session S, made from `args`, until the
    // connection ends.
    template <ServerSession S, class... Args>
    asio::awaitable<void> serve(Args... args);
    // Tells the session of a shutdown, and of its deadline, once they began.
    template <ServerSession S>
    void passNotices(S& session);
    asio::awaitable<void> closeAfterAnswer();
    // The deadline of `phase` begun at `since`; the one place the time-outs apply.
    Clock::time_point deadline(Phase phase, Clock::time_point since) const;
    // Enters `phase`, begun at `since`, with its deadline.
    void enter(Phase phase, Clock::time_point since);
    // Enters the phase of waiting for what the session waits for; false
    // when a shutdown ends the connection instead.
    bool waitFor(SessionWait wait);
    void armTimer(Clock::time_point at);
    void onTimer();
    void logHandshakeError(IoStatus status);
    void violation(std::string_view reason, Clock::time_point now) override;

    ServerState& server_;
    EventLoop& loop_;
    TlsStream tls_;
    tcp::endpoint peer_;
    asio::steady_timer timer_;
    Clock::time_point acceptedAt_;
    Clock::time_point since_;  // from when the phase's deadline counts
    Clock::time_point deadline_;
    Phase phase_ = Phase::handshake;
    bool timedOut_ = false;
    bool timerPending_ = false;  // a wait on timer_ is outstanding
    bool ended_ = false;         // serving is over; the timer has nothing left to guard
    bool shutdownNoticed_ = false;
    bool deadlineNoticed_ = false;
    bool waitingToRead_ = false;  // suspended in a read that a shutdown notice wakes
};

// Runs an accepted socket as a connection on `loop`, to its end. The
// connection is made here, on the loop's own thread.
asio::awaitable<void> serveConnection(ServerState& server, EventLoop& loop, tcp::socket socket, tcp::endpoint peer);

}  // namespace net
