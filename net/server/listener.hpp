// The listening socket and the accept loop.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/base/result.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ServerState;

// One socket for IPv6 and, where the host allows it, IPv4 too; address reuse
// on. An empty host means every local address; a host that is an IPv4
// address gets an IPv4 socket. The error reads e.g.
// "listen tcp :8080: bind: Address already in use".
Result<tcp::acceptor> openListener(asio::io_context& io, const std::string& host, std::uint16_t port);

// Accepts until the acceptor is closed by a shutdown (returns "") or fails
// for good (returns the error's text). Temporary failures, such as running out
// of descriptors, are logged and retried after a growing pause.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, asio::steady_timer& backoff, ServerState& server);

// How a pause is written in the log: "5ms", "1s".
std::string formatPause(std::chrono::milliseconds pause);

}  // namespace net
