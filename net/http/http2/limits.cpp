#include "net/http/http2/limits.hpp"

#include <algorithm>
#include <atomic>

namespace net::http2 {

bool TokenBucket::take(double burst, double perSecond, Clock::time_point now) {
    if (now > at) {
        const double elapsed = std::chrono::duration<double>(now - at).count();
        tokens = at == Clock::time_point{} ? burst : std::min(burst, tokens + perSecond * elapsed);
        at = now;
    }
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

bool violationLineAllowed(Clock::time_point now) {
    static std::atomic<std::int64_t> second{INT64_MIN};
    static std::atomic<std::uint32_t> used{0};
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t seen = second.load(std::memory_order_relaxed);
    if (s != seen && second.compare_exchange_strong(seen, s, std::memory_order_relaxed))
        used.store(0, std::memory_order_relaxed);
    return used.fetch_add(1, std::memory_order_relaxed) < kViolationLinesPerSecond;
}

}  // namespace net::http2
