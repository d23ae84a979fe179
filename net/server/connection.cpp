#include "net/server/connection.hpp"

#include <sys/socket.h>

#include "net/base/log.hpp"
#include "net/base/peer_address.hpp"
#include "net/http/http1/session.hpp"
#include "net/http/http2/session.hpp"

namespace net {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // one TLS record

// Buffers shared by all connections of one event loop. Nothing may stay in
// them across a suspension: what must survive moves to the connection or its
// session first.
struct LoopBuffers {
    char read[kReadChunk];
    std::string out;
    LoopBuffers() { out.reserve(2 * http1::kFlushAt); }
};

LoopBuffers& loopBuffers() {
    thread_local LoopBuffers buffers;
    return buffers;
}

// Whatever a connection leaves in the shared answer buffer when it ends is
// its own (nothing stays there across a suspension), and must not reach the
// next connection's peer.
struct ClearedOnExit {
    std::string& buffer;
    ~ClearedOnExit() { buffer.clear(); }
};

// A time-out of zero is none; so is one counted from max(), as the write of
// a refusal before any HTTP/1 request was accepted is.
Clock::time_point after(Clock::time_point from, Duration d) {
    return d.count() > 0 && from != Clock::time_point::max() ? from + d : Clock::time_point::max();
}

// After the last stream of an HTTP/2 connection told to go away, this long
// for requests that crossed the GOAWAY on the wire.
constexpr Duration kGoAwayGrace{1000};

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace

void ConnectionList::add(Connection* c) {
    c->prev = nullptr;
    c->next = head;
    if (head) head->prev = c;
    head = c;
}

void ConnectionList::remove(Connection* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        head = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

Connection::Connection(ServerState& server, EventLoop& loop, tcp::socket socket, const tcp::endpoint& peer)
    : server_(server),
      loop_(loop),
      tls_(std::move(socket), server.tls.ctx.get()),
      peer_(peer),
      timer_(loop.io),
      acceptedAt_(Clock::now()),
      deadline_(Clock::time_point::max()) {
    loop_.connections.add(this);
}

Connection::~Connection() {
    loop_.connections.remove(this);
    server_.openConnections.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> serveConnection(ServerState& server, EventLoop& loop, tcp::socket socket, tcp::endpoint peer) {
    // Shared so the deadline timer's handler can tell, through a weak
    // reference, whether the connection still exists when it runs.
    const auto connection = std::make_shared<Connection>(server, loop, std::move(socket), peer);
    // Called from here rather than from a coroutine of the connection's own,
    // so a connection waiting for its next request holds one frame less.
    switch (co_await connection->handshake()) {
        case Connection::Next::http1: co_await connection->serve<Connection::Http1>(true); break;
        case Connection::Next::http2: co_await connection->serve<Connection::Http2>(true); break;
        case Connection::Next::http2Inadequate: co_await connection->serve<Connection::Http2>(false); break;
        case Connection::Next::end: break;
    }
    // Deadlines, the shutdown and the peer's own close_notify all end here:
    // close_notify before the write side closes, unless an alert ended it.
    connection->tls_.closeWrite();
    connection->ended_ = true;
    connection->timer_.cancel();
}

Clock::time_point Connection::deadline(Phase phase, Clock::time_point since) const {
    const Deadlines& limits = server_.deadlines;
    switch (phase) {
        case Phase::handshake: return after(since, limits.handshake);
        case Phase::firstRequest: return after(since, limits.read);
        case Phase::requestHead: return std::min(after(since, limits.read), after(since, limits.readHeader));
        case Phase::request: return after(since, limits.read);
        case Phase::write: return after(since, limits.write);
        case Phase::idle: return after(since, limits.idle);
        case Phase::goAwayGrace: return since + kGoAwayGrace;
        case Phase::linger: return after(since, limits.linger);
    }
    return Clock::time_point::max();
}

void Connection::enter(Phase phase, Clock::time_point since) {
    phase_ = phase;
    deadline_ = deadline(phase, since);
    // A later deadline is picked up when the timer fires; only an earlier one
    // (or the first) needs the timer moved.
    if (!timerPending_ || deadline_ < timer_.expiry()) armTimer(deadline_);
}

void Connection::armTimer(Clock::time_point at) {
    if (at == Clock::time_point::max()) return;  // no time-out set
    timer_.expires_at(at);                       // a wait still pending completes as cancelled and does nothing
    timerPending_ = true;
    timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto connection = self.lock()) {
            connection->timerPending_ = false;
            connection->onTimer();
        }
    });
}

void Connection::onTimer() {
    if (ended_) return;
    if (Clock::now() < deadline_) {
        armTimer(deadline_);  // the deadline moved on meanwhile
        return;
    }
    // Every wait of the connection ends now, and none starts again.
    timedOut_ = true;
    tls_.stop();
}

void Connection::noticeShutdown() {
    shutdownNoticed_ = true;
    if (waitingToRead_) {
        boost::system::error_code ignored;
        tls_.socket().cancel(ignored);  // wakes an HTTP/2 connection to send its GOAWAY
    }
}

void Connection::noticeShutdownDeadline() {
    deadlineNoticed_ = true;
    noticeShutdown();
}

void Connection::closeIfIdle(Clock::time_point now, Duration freshLimit) {
    const bool waiting =
        closesWhenIdle_ && (phase_ == Phase::idle || (phase_ == Phase::firstRequest && now - acceptedAt_ > freshLimit));
    // Bytes of a request received but not read yet make it busy. Running on
    // the connection's own loop, this finds them in the kernel or the TLS layer.
    if (waiting && !tls_.inputWaiting()) tls_.stop();
}

bool Connection::waitFor(Wait wait) {
    // A shutdown ends an HTTP/1 connection idle between requests; not a fresh
    // one, nor one with part of its next request received already.
    if (wait.phase == Phase::idle && closesWhenIdle_ && server_.shuttingDown.load(std::memory_order_relaxed) &&
        !tls_.inputWaiting())
        return false;
    enter(wait.phase, wait.since);
    return true;
}

asio::awaitable<Connection::Next> Connection::handshake() {
    if (!tls_.valid()) co_return Next::end;

    enter(Phase::handshake, acceptedAt_);
    const IoStatus handshake = co_await tls_.handshake();
    if (handshake != IoStatus::ok) {
        if (!tls_.sawPlainHttp()) {
            logHandshakeError(handshake);
            co_return Next::end;
        }
        ::send(tls_.socket().native_handle(), kPlainHttpReply.data(), kPlainHttpReply.size(), MSG_NOSIGNAL);
        logHandshakeError(handshake);
        co_await closeAfterAnswer();
        co_return Next::end;
    }
    const bool http2 = negotiatedProtocol(tls_.ssl()) == AppProtocol::http2;
    const bool fitForHttp2 = adequateForHttp2(tls_.ssl());
    tls_.takeOverRecords();
    if (!http2) co_return Next::http1;
    co_return fitForHttp2 ? Next::http2 : Next::http2Inadequate;
}

void Connection::logHandshakeError(IoStatus status) {
    std::string reason;
    if (tls_.sawPlainHttp()) {
        reason = "client sent an HTTP request to an HTTPS server";
    } else if (const char* refusal = policyRefusal(tls_.ssl())) {
        reason = refusal;
    } else if (status == IoStatus::aborted) {
        if (!timedOut_) return;  // closed by the server's shutdown
        reason = "handshake timeout";
    } else {
        reason = tls_.errorText();
    }
    log::info("http: TLS handshake error from " + formatPeer(peer_) + ": " + reason);
}

asio::awaitable<void> Connection::closeAfterAnswer() {
    tls_.closeWrite();
    enter(Phase::linger, Clock::now());
    co_await tls_.drain();
}

// HTTP/1.x: the session answers requests in order and says when the
// connection ends; a shutdown makes answers close their connection and ends
// one idle between requests.
struct Connection::Http1 {
    static constexpr bool kClosesWhenIdle = true;
    static constexpr bool kWokenByShutdown = false;  // closeIfIdle() ends it when it may

    http1::Session session;

    Http1(Connection& c, std::string& out, bool)
        : session(*c.server_.options.handler, out, c.server_.shuttingDown, Clock::now()) {}

    void send(std::string&) {
        if (session.holding()) session.resume(Clock::now());
    }
    void receive(std::string_view data, Clock::time_point now) { session.receive(data, now); }
    Clock::time_point writeFrom() const { return session.answerStartedAt(); }
    void written() { session.written(Clock::now()); }
    bool alive() const { return session.alive(); }
    bool holding() const { return session.holding(); }
    Wait waiting() const {
        const Clock::time_point since = session.waitingSince();
        switch (session.waiting()) {
            case http1::Session::Waiting::firstRequest: return {Phase::firstRequest, since};
            case http1::Session::Waiting::head: return {Phase::requestHead, since};
            case http1::Session::Waiting::body: return {Phase::request, since};
            case http1::Session::Waiting::nextRequest: break;
        }
        return {Phase::idle, since};
    }
    bool noticePending() const { return false; }
    void endNow(std::string&) {}
};

// HTTP/2: a shutdown is two GOAWAYs, the first when it begins, the final one
// shortly before its deadline; the connection ends once its streams are done.
struct Connection::Http2 {
    static constexpr bool kClosesWhenIdle = false;
    static constexpr bool kWokenByShutdown = true;  // to send its GOAWAY

    Connection& c;
    http2::Session session;
    Clock::time_point quietSince;  // when the last open stream ended
    Clock::time_point noticeSentAt;
    bool noticeSent = false;
    bool noticeInWrite = false;  // the notice is in the write going on
    bool finalSent = false;
    bool ending = false;      // only the session's last frames are left to send
    bool hadStreams = false;  // before the latest send

    Http2(Connection& connection, std::string&, bool fitForHttp2)
        : c(connection),
          session(*connection.server_.options.handler, formatPeer(connection.peer_)),
          quietSince(Clock::now()) {
        if (c.server_.shuttingDown.load()) c.shutdownNoticed_ = true;
        if (!fitForHttp2) {
            session.goAway(http2::kInadequateSecurity);
            ending = true;
        }
    }

    void send(std::string& out) {
        if (!ending && c.shutdownNoticed_ && !noticeSent) {
            session.noticeShutdown();
            noticeSent = true;
            noticeInWrite = true;
            noticeSentAt = Clock::now();
        }
        if (!ending && c.deadlineNoticed_ && !finalSent) {
            session.goAway(http2::kNoError);
            finalSent = true;
        }
        hadStreams = session.openStreams() > 0;
        session.send(out);
    }
    void receive(std::string_view data, Clock::time_point now) {
        const bool streamsBefore = session.openStreams() > 0;
        if (!session.receive(data, now)) ending = true;
        // Frames without a request (PING, SETTINGS, WINDOW_UPDATE) do not move quietSince.
        else if (streamsBefore && session.openStreams() == 0)
            quietSince = now;
    }
    Clock::time_point writeFrom() const { return Clock::now(); }
    void written() {
        // The grace of a notice runs from when the socket took it, however
        // long the write ahead of it waited.
        if (noticeInWrite) noticeSentAt = Clock::now();
        noticeInWrite = false;
        if (hadStreams && session.openStreams() == 0) quietSince = Clock::now();
    }
    bool alive() const { return session.alive(); }
    bool holding() const { return false; }
    Wait waiting() const {
        // A request must be complete within the read time-out of its HEADERS
        // frame, whatever else comes meanwhile (PING, SETTINGS, WINDOW_UPDATE).
        if (const Clock::time_point started = session.oldestIncompleteRequest(); started != Clock::time_point::max())
            return {Phase::request, started};
        // A request that crossed the GOAWAY has its grace from the later of the two.
        if (noticeSent) return {Phase::goAwayGrace, std::max(quietSince, noticeSentAt)};
        return {Phase::idle, quietSince};
    }
    // A shutdown notice is still to be sent: it came while reading (the read
    // was cut short to send it) or while a write waited for the socket.
    bool noticePending() const {
        return !ending && ((c.shutdownNoticed_ && !noticeSent) || (c.deadlineNoticed_ && !finalSent));
    }
    // Idle, a request too slow to arrive, or done after a shutdown notice:
    // the goodbye, sent without waiting on the peer.
    void endNow(std::string& out) {
        session.goAway(http2::kNoError, true);
        session.send(out);
    }
};

template <class P>
asio::awaitable<void> Connection::serve(bool fitForHttp2) {
    std::string& out = loopBuffers().out;
    const ClearedOnExit clearOut{out};
    closesWhenIdle_ = P::kClosesWhenIdle;
    P protocol(*this, out, fitForHttp2);

    for (;;) {
        protocol.send(out);
        if (!out.empty()) {
            enter(Phase::write, protocol.writeFrom());
            if (co_await tls_.writeShared(out) != IoStatus::ok) co_return;
        }
        protocol.written();
        if (!protocol.alive()) {
            co_await closeAfterAnswer();
            co_return;
        }
        if (protocol.holding()) continue;  // the rest of a pipelined batch
        // A notice that came while the write waited goes out as soon as the
        // socket took what was ahead of it, not with the next read.
        if (protocol.noticePending()) continue;

        if (!waitFor(protocol.waiting())) co_return;
        std::size_t n = 0;
        waitingToRead_ = P::kWokenByShutdown;
        const IoStatus status = co_await tls_.readSome(loopBuffers().read, kReadChunk, n);
        waitingToRead_ = false;
        if (status == IoStatus::ok) {
            // The read buffer is shared: the session keeps what it leaves before anything suspends.
            protocol.receive({loopBuffers().read, n}, Clock::now());
            continue;
        }
        if (status == IoStatus::aborted && !timedOut_ && protocol.noticePending()) continue;
        if (timedOut_) {
            protocol.endNow(out);
            tls_.writeNow(out);
        }
        co_return;
    }
}

}  // namespace net
