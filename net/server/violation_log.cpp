/*
 * Writes a client's protocol violation to the log as one printable line, once a process-wide
 * counter has let it through.
 */
#include "net/server/violation_log.hpp"

#include <atomic>
#include <string>

#include "net/base/log.hpp"
#include "net/base/peer_address.hpp"

namespace net {
namespace {

bool lineAllowed(Clock::time_point now) {
    static std::atomic<std::int64_t> second{INT64_MIN};
    static std::atomic<std::uint32_t> used{0};
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t seen = second.load(std::memory_order_relaxed);
    // Only the thread whose exchange succeeds resets the count for the new second.
    if (s != seen && second.compare_exchange_strong(seen, s, std::memory_order_relaxed))
        used.store(0, std::memory_order_relaxed);
    // fetch_add returns the earlier count: 0 to 19 pass, 20 does not.
    return used.fetch_add(1, std::memory_order_relaxed) < kViolationLinesPerSecond;
}

// One entry, one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Without the cast, bytes from 0x80 up could be negative and turn into '?'.
    for (const char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

}  // namespace

void logViolation(const boost::asio::ip::tcp::endpoint& peer, std::string_view reason, Clock::time_point now) {
    if (!lineAllowed(now)) return;
    log::info("http2: protocol error from " + formatPeer(peer) + ": " + printable(reason));
}

}  // namespace net
