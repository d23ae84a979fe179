// The server: its event loops and their threads, the memory keeper,
// listen-and-serve, and the shutdown that stops accepting and waits for
// the connections to close.
#include "net/server/server.hpp"

#include <future>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/base/log.hpp"
#include "net/server/connection.hpp"
#include "net/server/listener.hpp"
#include "net/server/server_state.hpp"
#include "net/tls/key_pair.hpp"
#include "net/tls/tls_self_test.hpp"

namespace net {
namespace {

unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Every connection holds a descriptor; the soft limit is often far below
// what the host allows this process, so take all of it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Memory that idle connections and past crowds need not keep: four times a
// second every loop parks the keys of connections quiet since the last pass; and
// every 2 s, once a crowd of connections has gone (see TrimRule), the allocator
// hands what they used back to the system, so a burst does not leave the process big.
asio::awaitable<void> keepMemoryLean(ServerState& server, asio::steady_timer& timer) {
    constexpr auto kTick = std::chrono::milliseconds(250);
    constexpr unsigned kTicksPerTrim = 8;
    for (unsigned tick = 1; !server.shuttingDown.load(); ++tick) {
        timer.expires_after(kTick);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (auto& loop : server.loops) {
            asio::post(loop->io, [&loop = *loop] {
                for (Connection* c = loop.connections.head; c; c = c->next) c->parkIfQuiet();
            });
        }
        if (tick % kTicksPerTrim != 0) continue;
        if (server.trimRule.trimNow(server.openConnections.load(std::memory_order_relaxed))) ::malloc_trim(0);
    }
}

void runLoop(EventLoop& loop) {
    for (;;) {
        try {
            loop.io.run();
            return;
        } catch (const std::exception& e) {
            // A handler that throws must not take the other connections down.
            log::info(std::string("http: internal error: ") + e.what());
        }
    }
}

}  // namespace

Deadlines Deadlines::from(const ServerOptions& options) {
    const Timings& o = options.timings;
    Deadlines d;
    d.goAwayGrace = o.goAwayGrace;
    d.linger = o.linger;
    d.finalGoAwayLead = o.finalGoAwayLead;
    d.freshLimit = o.freshLimit;
    d.read = o.readTimeout;
    d.write = o.writeTimeout;
    d.readHeader = o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout;
    d.idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
    d.handshake = Duration{0};
    for (const Duration t : {o.readHeaderTimeout, o.readTimeout, o.writeTimeout})
        if (t.count() > 0 && (d.handshake.count() == 0 || t < d.handshake)) d.handshake = t;
    return d;
}

Server::Server(ServerOptions options) : state_(std::make_unique<ServerState>()) {
    ServerState& s = *state_;
    s.options = std::move(options);
    s.deadlines = Deadlines::from(s.options);
    const unsigned loops = s.options.eventLoops > 0 ? s.options.eventLoops : usableCpus();
    for (unsigned i = 0; i < loops; ++i) s.loops.push_back(std::make_unique<EventLoop>());
}

Server::~Server() {
    ServerState& s = *state_;
    s.shuttingDown = true;
    for (auto& loop : s.loops) loop->io.stop();
    for (auto& loop : s.loops)
        if (loop->thread.joinable()) loop->thread.join();
}

ServeResult Server::listenAndServeTLS() {
    ServerState& s = *state_;
    const auto ended = [&s](std::string error) {
        if (s.shuttingDown.load()) return ServeResult{true, {}};
        return ServeResult{false, std::move(error)};
    };
    if (s.shuttingDown.load()) return ended({});
    raiseDescriptorLimit();

    Result<tcp::acceptor> listener = openListener(s.loops.front()->io, s.options.host, s.options.port);
    if (!listener.ok()) return ended(listener.error());

    Result<KeyPair> keyPair = loadX509KeyPair(s.options.certFile, s.options.keyFile);
    if (!keyPair.ok()) return ended(keyPair.error());
    Result<TlsContext> tls = makeServerContext(s.options.tls, std::move(keyPair).value());
    if (!tls.ok()) return ended(tls.error());
    s.tls = std::move(tls).value();
    TlsStream::prepareContext(s.tls.ctx.get());
    checkOwnRecords(s.tls.ctx.get());

    for (auto& loop : s.loops) {
        if (loop->thread.joinable()) continue;
        // Each loop's reactor (three descriptors) is made now: made by a loop's
        // first connection, it would fail when descriptors have run out.
        { const tcp::socket reactorNow(loop->io); }
        loop->keepRunning.emplace(loop->io.get_executor());
        loop->thread = std::thread([&loop = *loop] { runLoop(loop); });
    }

    tcp::acceptor& acceptor = listener.value();
    asio::steady_timer backoff(s.loops.front()->io);
    {
        std::lock_guard lock(s.acceptMutex);
        if (s.shuttingDown.load()) return ended({});
        s.acceptor = &acceptor;
        s.acceptBackoff = &backoff;
    }
    s.port = acceptor.local_endpoint().port();

    asio::steady_timer memoryTimer(s.loops.front()->io);
    asio::co_spawn(s.loops.front()->io, keepMemoryLean(s, memoryTimer), asio::detached);

    std::promise<std::string> acceptEnded;
    asio::co_spawn(s.loops.front()->io, acceptLoop(acceptor, backoff, s),
                   [&acceptEnded](std::exception_ptr e, std::string error) {
                       acceptEnded.set_value(e ? std::string("accept loop failed") : std::move(error));
                   });
    std::string error = acceptEnded.get_future().get();
    {
        std::lock_guard lock(s.acceptMutex);
        s.acceptor = nullptr;
        s.acceptBackoff = nullptr;
    }
    s.acceptStopped.notify_all();
    // The acceptor and its timer belong to loop 0; close them there.
    std::promise<void> closed;
    asio::post(s.loops.front()->io, [&] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        backoff.cancel();
        memoryTimer.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
    return ended(std::move(error));
}

ShutdownResult Server::shutdown(Clock::time_point deadline) {
    ServerState& s = *state_;
    s.shuttingDown = true;

    // Stop accepting, and wait until the accept loop has noticed.
    {
        std::unique_lock lock(s.acceptMutex);
        if (s.acceptor) {
            asio::post(s.loops.front()->io, [&s] {
                std::lock_guard inner(s.acceptMutex);
                boost::system::error_code ignored;
                if (s.acceptor) s.acceptor->close(ignored);
                if (s.acceptBackoff) s.acceptBackoff->cancel();
            });
            s.acceptStopped.wait_until(lock, deadline, [&s] { return s.acceptor == nullptr; });
        }
    }

    // Every connection is told, once: HTTP/1 closes between requests, HTTP/2
    // goes away and closes after its last stream. Each loop sends the final
    // GOAWAYs shortly before the deadline.
    const Clock::time_point finalNoticeAt = deadline - s.deadlines.finalGoAwayLead;
    for (auto& loop : s.loops) {
        asio::post(loop->io, [&loop = *loop, finalNoticeAt] {
            for (Connection* c = loop.connections.head; c; c = c->next) c->noticeShutdown();
            loop.finalNotice.emplace(loop.io, finalNoticeAt);
            loop.finalNotice->async_wait([&loop](const boost::system::error_code& ec) {
                if (ec) return;
                for (Connection* c = loop.connections.head; c; c = c->next) c->noticeShutdownDeadline();
            });
        });
    }

    // The last connection to close wakes this thread.
    std::unique_lock lock(s.closedMutex);
    const bool closed = s.allClosed.wait_until(lock, deadline, [&s] { return s.openConnections.load() == 0; });
    return closed ? ShutdownResult::completed : ShutdownResult::deadlineExceeded;
}

std::uint16_t Server::port() const { return state_->port.load(); }

std::size_t Server::openConnections() const { return state_->openConnections.load(); }

const Timings& Server::timings() const { return state_->options.timings; }

}  // namespace net
