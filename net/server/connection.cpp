// One connection's life: the handshake and its error line, the table of
// deadlines and the timer that guards them, the shutdown's notices, and the
// serve loop that drives either protocol's session.
#include "net/server/connection.hpp"

#include <functional>

#include "net/base/log.hpp"
#include "net/base/peer_address.hpp"
#include "net/http/http1/session.hpp"
#include "net/http/http2/session.hpp"
#include "net/server/violation_log.hpp"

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
    // Sequentially consistent, as is the shutdown's own store and check:
    // one of the two sides sees the other.
    if (server_.openConnections.fetch_sub(1) == 1 && server_.shuttingDown.load()) {
        { const std::lock_guard lock(server_.closedMutex); }  // the waiter is in its wait, or sees zero
        server_.allClosed.notify_all();
    }
}

asio::awaitable<void> serveConnection(ServerState& server, EventLoop& loop, tcp::socket socket, tcp::endpoint peer) {
    // Shared so the deadline timer's handler can tell, through a weak
    // reference, whether the connection still exists when it runs.
    const auto connection = std::make_shared<Connection>(server, loop, std::move(socket), peer);
    // Called from here rather than from a coroutine of the connection's own,
    // so a connection waiting for its next request holds one frame less.
    const auto handler = std::cref(*server.options.handler);
    http2::ViolationListener* const listener = connection.get();
    switch (co_await connection->handshake()) {
        case Connection::Next::http1: co_await connection->serve<http1::Session>(handler, Clock::now()); break;
        case Connection::Next::http2:
            co_await connection->serve<http2::Session>(handler, Clock::now(), listener, true);
            break;
        case Connection::Next::http2Inadequate:
            co_await connection->serve<http2::Session>(handler, Clock::now(), listener, false);
            break;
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
        case Phase::firstRequest: {
            // A shutdown also ends a connection that has waited too long for
            // its first request, counted from the accept.
            const Clock::time_point end = after(since, limits.read);
            return shutdownNoticed_ ? std::min(end, acceptedAt_ + limits.freshLimit) : end;
        }
        case Phase::requestHead: return std::min(after(since, limits.read), after(since, limits.readHeader));
        case Phase::request: return after(since, limits.read);
        case Phase::write: return after(since, limits.write);
        case Phase::idle: return after(since, limits.idle);
        case Phase::goAwayGrace: return since + limits.goAwayGrace;
        case Phase::linger: return after(since, limits.linger);
    }
    return Clock::time_point::max();
}

void Connection::enter(Phase phase, Clock::time_point since) {
    phase_ = phase;
    since_ = since;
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
    // A first request's bytes already in at the shutdown's cut make it busy,
    // as they would any connection: its own deadline holds.
    if (phase_ == Phase::firstRequest && tls_.inputWaiting()) {
        const Clock::time_point own = after(since_, server_.deadlines.read);
        if (Clock::now() < own) {
            deadline_ = own;
            armTimer(deadline_);
            return;
        }
    }
    // Every wait of the connection ends now, and none starts again.
    timedOut_ = true;
    tls_.stop();
}

void Connection::noticeShutdown() {
    shutdownNoticed_ = true;
    if (waitingToRead_) tls_.wake();
}

void Connection::noticeShutdownDeadline() {
    deadlineNoticed_ = true;
    noticeShutdown();
}

bool Connection::waitFor(SessionWait wait) {
    static constexpr Phase kPhases[] = {Phase::firstRequest, Phase::requestHead, Phase::request, Phase::idle,
                                        Phase::goAwayGrace};
    const Phase phase = kPhases[static_cast<std::size_t>(wait.what)];
    // A shutdown ends a connection idle between requests (HTTP/2 waits in
    // its grace instead), and one that has waited too long for a first
    // request; not one with part of its next request received already.
    if (shutdownNoticed_ && !tls_.inputWaiting()) {
        if (phase == Phase::idle) return false;
        if (phase == Phase::firstRequest && Clock::now() - acceptedAt_ > server_.deadlines.freshLimit) return false;
    }
    enter(phase, wait.since);
    return true;
}

void Connection::violation(std::string_view reason, Clock::time_point now) { logViolation(peer_, reason, now); }

asio::awaitable<Connection::Next> Connection::handshake() {
    if (!tls_.valid()) co_return Next::end;

    enter(Phase::handshake, acceptedAt_);
    const IoStatus handshake = co_await tls_.handshake();
    if (handshake != IoStatus::ok) {
        if (!tls_.sawPlainHttp()) {
            logHandshakeError(handshake);
            co_return Next::end;
        }
        tls_.answerPlainHttp(http1::refusalReply(http1::Refusal::plainHttp));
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

template <ServerSession S>
inline void Connection::passNotices(S& session) {
    // Three times a round: the common case is one load and a branch.
    if (!shutdownNoticed_ && !server_.shuttingDown.load(std::memory_order_relaxed)) [[likely]]
        return;
    shutdownNoticed_ = true;
    const Clock::time_point now = Clock::now();
    session.noticeShutdown(now);
    if (deadlineNoticed_) session.noticeDeadline(now);
}

template <ServerSession S, class... Args>
asio::awaitable<void> Connection::serve(Args... args) {
    std::string& out = loopBuffers().out;
    const ClearedOnExit clearOut{out};
    S session(args...);

    for (;;) {
        passNotices(session);
        session.send(out);
        if (!out.empty()) {
            enter(Phase::write, session.writeFrom(Clock::now()));
            if (co_await tls_.writeShared(out) != IoStatus::ok) co_return;
        }
        session.written(Clock::now());
        if (!session.alive()) {
            co_await closeAfterAnswer();
            co_return;
        }
        passNotices(session);  // one may have come while the write waited
        // The rest of a pipelined batch, or a notice that came while the
        // write waited: out as soon as the socket took what was ahead of it.
        if (session.holding()) continue;

        if (!waitFor(session.waiting())) co_return;
        std::size_t n = 0;
        waitingToRead_ = true;
        const IoStatus status = co_await tls_.readSome(loopBuffers().read, kReadChunk, n);
        waitingToRead_ = false;
        if (status == IoStatus::ok) {
            // Answers made now must know of a shutdown that began meanwhile.
            passNotices(session);
            // The read buffer is shared: the session keeps what it leaves before anything suspends.
            session.receive({loopBuffers().read, n}, Clock::now());
            continue;
        }
        if (status == IoStatus::woken) continue;  // to pass on a shutdown notice
        if (timedOut_) {
            session.endNow(out);
            tls_.writeNow(out);
        }
        co_return;
    }
}

}  // namespace net
