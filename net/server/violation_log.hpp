// The log line for a client's HTTP/2 protocol violation, as sessions
// report them: "http2: protocol error from ADDRESS: REASON".
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "net/base/clock.hpp"

namespace net {

// Lines about clients' protocol errors, across the process, per second.
inline constexpr std::uint32_t kViolationLinesPerSecond = 20;

// Logs the violation with the reason made printable (it may hold anything
// the client sent), unless kViolationLinesPerSecond lines were logged in the
// second `now` falls in, by any connection: a flood of bad frames must not
// become a flood of log lines.
void logViolation(const boost::asio::ip::tcp::endpoint& peer, std::string_view reason, Clock::time_point now);

}  // namespace net
