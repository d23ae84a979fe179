/*
 * Opens the listening socket and spreads accepted connections over the event loops in turn, each
 * served by a coroutine spawned on its loop. Depending on its errno, an accept failure is skipped,
 * waited out with a growing pause, or ends the accept loop with its text. The shutdown flag is
 * read after every suspension, ahead of the error, so an acceptor closed by a shutdown counts as a
 * normal end.
 */
#include "net/server/listener.hpp"

#include <cerrno>
#include <initializer_list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/base/log.hpp"
#include "net/server/connection.hpp"

namespace net {
namespace {

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

// Accept failures come from the system category; their values are errno numbers.
bool isSystemError(const boost::system::error_code& ec, std::initializer_list<int> values) {
    if (ec.category() != boost::system::system_category()) return false;
    for (const int v : values)
        if (ec.value() == v) return true;
    return false;
}

// Failures that pass once other connections close or memory frees up.
bool isTemporary(const boost::system::error_code& ec) { return isSystemError(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM}); }

// Failures that concern only the connection being accepted.
bool concernsOnePeer(const boost::system::error_code& ec) {
    return isSystemError(ec, {ECONNABORTED, EPROTO, ECONNRESET, EAGAIN, EPERM});
}

}  // namespace

std::string formatPause(std::chrono::milliseconds pause) {
    // Only whole seconds are shortened: 1000 gives "1s", while 1500 stays "1500ms".
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

Result<tcp::acceptor> openListener(asio::io_context& io, const std::string& host, std::uint16_t port) {
    const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
    boost::system::error_code ec;

    tcp::endpoint endpoint(tcp::v6(), port);
    bool dualStack = host.empty();
    if (!host.empty()) {
        // Only a numeric address passes; a host name such as localhost is an error, as nothing is
        // resolved here.
        const auto address = asio::ip::make_address(host, ec);
        if (ec) return Error{where + "invalid address " + host};
        endpoint.address(address);
    }

    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec == asio::error::address_family_not_supported && host.empty()) {
        // A host without IPv6 listens on IPv4 only.
        endpoint = tcp::endpoint(tcp::v4(), port);
        // v6_only is an option of IPv6 sockets, so it is not set on this one.
        dualStack = false;
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return Error{where + "socket: " + ec.message()};
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    // The result of bind replaces that of the options above, so an option that could not be set
    // does not stop the server.
    acceptor.bind(endpoint, ec);
    if (ec) return Error{where + "bind: " + ec.message()};
    // Linux copies it to every accepted connection: one system call less for each.
    boost::system::error_code ignored;
    acceptor.set_option(tcp::no_delay(true), ignored);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{where + "listen: " + ec.message()};
    return acceptor;
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, asio::steady_timer& backoff, ServerState& server) {
    std::size_t nextLoop = 0;
    std::chrono::milliseconds pause{0};
    tcp::no_delay listenerNoDelay;
    boost::system::error_code optionError;
    acceptor.get_option(listenerNoDelay, optionError);
    // An option that cannot be read counts as not inherited; each socket then gets it by a call of
    // its own.
    const bool noDelayInherited = !optionError && listenerNoDelay.value();
    for (;;) {
        EventLoop& loop = *server.loops[nextLoop];
        tcp::endpoint peer;
        // The new socket belongs to the chosen loop's io_context, while this coroutine goes on
        // running on the acceptor's.
        auto [ec, socket] = co_await acceptor.async_accept(loop.io, peer, asio::as_tuple(asio::use_awaitable));
        if (server.shuttingDown.load()) co_return std::string();
        if (ec) {
            if (concernsOnePeer(ec)) continue;
            if (!isTemporary(ec)) co_return "accept tcp: " + ec.message();
            // Failures in a row wait 5, 10, 20 and so on to 640 ms, then 1000 each time, until an
            // accept succeeds.
            pause = pause.count() == 0 ? kFirstPause : std::min(2 * pause, kLongestPause);
            log::info("http: Accept error: " + ec.message() + "; retrying in " + formatPause(pause));
            backoff.expires_after(pause);
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            if (server.shuttingDown.load()) co_return std::string();
            continue;
        }
        pause = std::chrono::milliseconds{0};
        nextLoop = (nextLoop + 1) % server.loops.size();

        if (!noDelayInherited) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        // Counted before the connection's loop runs any of it, so a shutdown waiting for zero
        // cannot miss it.
        const std::size_t open = server.openConnections.fetch_add(1, std::memory_order_relaxed) + 1;
        server.trimRule.opened(open);
        // The empty handler drops an exception that escapes the connection, which would otherwise
        // leave the loop's run().
        asio::co_spawn(loop.io, serveConnection(server, loop, std::move(socket), peer), [](std::exception_ptr) {});
    }
}

}  // namespace net
