#include "net/server/connection.hpp"

#include <sys/socket.h>

#include "net/http/http2/http2.hpp"
#include "net/base/log.hpp"
#include "net/base/peer_address.hpp"

namespace net {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // one TLS record
constexpr std::size_t kFlushAt = 16 * 1024;    // pipelined answers sent in pieces of about this size

// Buffers shared by all connections of one event loop. Nothing may stay in
// them across a suspension: what must survive moves to the connection first.
struct LoopBuffers {
    char read[kReadChunk];
    std::string out;
    LoopBuffers() { out.reserve(2 * kFlushAt); }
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

Clock::time_point after(Clock::time_point from, Duration d) {
    return d.count() > 0 ? from + d : Clock::time_point::max();
}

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
    if (c->prev) c->prev->next = c->next;
    else head = c->next;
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
        case Connection::Next::http1: co_await connection->serveHttp1(); break;
        case Connection::Next::http2: co_await connection->serveHttp2(true); break;
        case Connection::Next::http2Inadequate: co_await connection->serveHttp2(false); break;
        case Connection::Next::end: break;
    }
    // Deadlines, the shutdown and the peer's own close_notify all end here:
    // close_notify before the write side closes, unless an alert ended it.
    connection->tls_.closeWrite();
    connection->ended_ = true;
    connection->timer_.cancel();
}

void Connection::setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    // A later deadline is picked up when the timer fires; only an earlier one
    // (or the first) needs the timer moved.
    if (!timerPending_ || deadline < timer_.expiry()) armTimer(deadline);
}

void Connection::armTimer(Clock::time_point at) {
    if (at == Clock::time_point::max()) return;  // no time-out set
    timer_.expires_at(at);  // a wait still pending completes as cancelled and does nothing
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
        tls_.socket().cancel(ignored);  // wakes serveHttp2 to send its GOAWAY
    }
}

void Connection::noticeShutdownDeadline() {
    deadlineNoticed_ = true;
    noticeShutdown();
}

void Connection::closeIfIdle(Clock::time_point now, Duration freshLimit) {
    const bool waiting = state_ == State::idle || (state_ == State::fresh && now - acceptedAt_ > freshLimit);
    // Bytes of a request received but not read yet make it busy. Running on
    // the connection's own loop, this finds them in the kernel or the TLS layer.
    if (waiting && !tls_.inputWaiting()) tls_.stop();
}

asio::awaitable<Connection::Next> Connection::handshake() {
    if (!tls_.valid()) co_return Next::end;

    setDeadline(after(acceptedAt_, server_.deadlines.handshake));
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
    setDeadline(after(Clock::now(), server_.deadlines.linger));
    co_await tls_.drain();
}

asio::awaitable<void> Connection::serveHttp1() {
    const Deadlines& limits = server_.deadlines;
    LoopBuffers& buffers = loopBuffers();
    std::string& out = buffers.out;
    const ClearedOnExit clearOut{out};

    http1::RequestHead head;
    http1::BodySkipper body;
    Response response;
    bool headRequest = false;  // kept apart: the request's views do not outlive its head
    bool inBody = false;
    bool sentContinue = false;
    bool closeAfter = false;
    std::size_t scanned = 0;  // head bytes already searched for the blank line

    // The first request is being read from the end of the handshake on.
    state_ = State::fresh;
    Clock::time_point readStart = Clock::now();
    Clock::time_point writeDeadline = Clock::time_point::max();
    std::string_view input;  // unconsumed bytes, in buffers.read or in pending_

    for (;;) {
        // Answer every complete request the input holds.
        bool flushFirst = false;
        while (!closeAfter && !flushFirst) {
            if (!inBody) {
                if (scanned == 0) input.remove_prefix(http1::leadingEmptyLines(input));
                if (input.empty()) break;
                const std::size_t end = http1::findHeadEnd(input, scanned);
                if (end == 0 && input.size() <= http1::kMaxHeadBytes) break;
                const http1::Refusal refusal = (end == 0 || end > http1::kMaxHeadBytes)
                                                   ? http1::Refusal::headTooLarge
                                                   : http1::parseHead(input.substr(0, end), head);
                if (refusal != http1::Refusal::none) {
                    out += http1::refusalReply(refusal);
                    closeAfter = true;
                    break;
                }
                writeDeadline = after(Clock::now(), limits.write);
                // Route now: the request's views point into input, which may move.
                response = Response{};
                server_.options.handler->serve(response, head.request);
                headRequest = head.request.method == "HEAD";
                head.request = Request{};
                input.remove_prefix(end);
                scanned = 0;
                body.start(head);
                inBody = true;
                sentContinue = false;
            }
            const http1::BodySkipper::Step step = body.consume(input);
            input.remove_prefix(step.consumed);
            if (step.malformed) {
                out += http1::refusalReply(http1::Refusal::badRequest);
                closeAfter = true;
                break;
            }
            if (!step.done) {
                if (head.expectContinue && !sentContinue) {
                    out += http1::kContinue;
                    sentContinue = true;
                }
                break;
            }
            inBody = false;
            const bool close = !head.keepAlive || head.closeAfterAnswer || response.closeConnection ||
                               server_.shuttingDown.load(std::memory_order_relaxed);
            http1::appendAnswer(response,
                                {.headRequest = headRequest,
                                 .close = close,
                                 .keepAliveHeader = !close && head.minorVersion == 0},
                                out);
            closeAfter = close;
            readStart = Clock::now();  // a pipelined request behind it is being read from now on
            flushFirst = out.size() >= kFlushAt;
        }

        // The read buffer is shared: keep unconsumed bytes before anything suspends.
        if (input.empty()) {
            if (pending_.capacity() > 0) std::string().swap(pending_);
        } else if (!pending_.empty() && input.data() >= pending_.data() &&
                   input.data() < pending_.data() + pending_.size()) {
            pending_.erase(0, static_cast<std::size_t>(input.data() - pending_.data()));
        } else {
            pending_.assign(input);
        }
        input = pending_;

        if (!out.empty()) {
            setDeadline(writeDeadline);
            if (co_await tls_.writeShared(out) != IoStatus::ok) co_return;
        }
        if (closeAfter) {
            co_await closeAfterAnswer();
            co_return;
        }
        if (flushFirst) continue;

        const bool betweenRequests = !inBody && input.empty();
        if (betweenRequests) {
            // A shutdown ends an idle connection; not a fresh one, nor one with part
            // of its next request received already.
            if (server_.shuttingDown.load(std::memory_order_relaxed) && state_ != State::fresh &&
                !tls_.inputWaiting())
                co_return;
            if (state_ != State::fresh) state_ = State::idle;
            setDeadline(state_ == State::fresh ? after(readStart, limits.read) : after(Clock::now(), limits.idle));
        } else {
            setDeadline(inBody ? after(readStart, limits.read)
                               : std::min(after(readStart, limits.read), after(readStart, limits.readHeader)));
        }
        std::size_t n = 0;
        if (co_await tls_.readSome(buffers.read, kReadChunk, n) != IoStatus::ok) co_return;
        if (state_ != State::active) {
            if (state_ == State::idle) readStart = Clock::now();
            state_ = State::active;
        }
        if (pending_.empty()) {
            input = std::string_view(buffers.read, n);
        } else {
            pending_.append(buffers.read, n);
            input = pending_;
        }
    }
}

asio::awaitable<void> Connection::serveHttp2(bool fitForHttp2) {
    // After the last stream of a connection told to go away, this long for
    // requests that crossed the GOAWAY on the wire.
    constexpr Duration kGoAwayGrace{1000};

    const Deadlines& limits = server_.deadlines;
    LoopBuffers& buffers = loopBuffers();
    std::string& out = buffers.out;
    const ClearedOnExit clearOut{out};
    state_ = State::active;  // closed by its own GOAWAY, never as an idle HTTP/1 connection
    if (server_.shuttingDown.load()) shutdownNoticed_ = true;

    http2::Session session(*server_.options.handler, formatPeer(peer_));
    if (!fitForHttp2) {
        session.goAway(http2::kInadequateSecurity);
        session.send(out);
        setDeadline(after(Clock::now(), limits.write));
        if (co_await tls_.writeShared(out) == IoStatus::ok) co_await closeAfterAnswer();
        co_return;
    }

    Clock::time_point lastRead = Clock::now();
    Clock::time_point quietSince = lastRead;  // when the last open stream ended
    Clock::time_point noticeSentAt;
    bool noticeSent = false;
    bool finalSent = false;
    for (;;) {
        if (shutdownNoticed_ && !noticeSent) {
            session.noticeShutdown();
            noticeSent = true;
            noticeSentAt = Clock::now();
        }
        if (deadlineNoticed_ && !finalSent) {
            session.goAway(http2::kNoError);
            finalSent = true;
        }
        const bool hadStreams = session.openStreams() > 0;
        session.send(out);
        if (!out.empty()) {
            setDeadline(after(Clock::now(), limits.write));
            if (co_await tls_.writeShared(out) != IoStatus::ok) co_return;
        }
        if (hadStreams && session.openStreams() == 0) quietSince = Clock::now();
        if (!session.alive()) {
            co_await closeAfterAnswer();
            co_return;
        }

        // A request must be complete within the read time-out of its HEADERS
        // frame, whatever else comes meanwhile (PING, SETTINGS, WINDOW_UPDATE).
        if (const Clock::time_point started = session.oldestIncompleteRequest(); started != Clock::time_point::max())
            setDeadline(after(started, limits.read));
        else if (noticeSent)  // a request that crossed the GOAWAY has its grace from the later of the two
            setDeadline(std::max(quietSince, noticeSentAt) + kGoAwayGrace);
        else
            setDeadline(after(quietSince, limits.idle));

        std::size_t n = 0;
        waitingToRead_ = true;
        const IoStatus status = co_await tls_.readSome(buffers.read, kReadChunk, n);
        waitingToRead_ = false;
        if (status == IoStatus::aborted && !timedOut_ &&
            ((shutdownNoticed_ && !noticeSent) || (deadlineNoticed_ && !finalSent)))
            continue;
        if (status != IoStatus::ok) {
            if (timedOut_) {
                // Idle, a request too slow to arrive, or done after a shutdown
                // notice: say goodbye without waiting on the peer.
                session.goAway(http2::kNoError, true);
                session.send(out);
                tls_.writeNow(out);
            }
            co_return;
        }
        lastRead = Clock::now();
        const bool streamsBefore = session.openStreams() > 0;
        if (!session.receive({buffers.read, n}, lastRead)) {
            session.send(out);
            setDeadline(after(Clock::now(), limits.write));
            if (co_await tls_.writeShared(out) == IoStatus::ok) co_await closeAfterAnswer();
            co_return;
        }
        // Frames without a request (PING, SETTINGS, WINDOW_UPDATE) do not move quietSince.
        if (streamsBefore && session.openStreams() == 0) quietSince = lastRead;
    }
}

}  // namespace net
