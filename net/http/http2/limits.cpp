/*
 * Refills a bucket from the time elapsed since its last refill, then spends a whole token if there
 * is one.
 */
#include "net/http/http2/limits.hpp"

#include <algorithm>

namespace net::http2 {

bool TokenBucket::take(double burst, double perSecond, Clock::time_point now) {
    if (now > at) {
        const double elapsed = std::chrono::duration<double>(now - at).count();
        tokens = at == Clock::time_point{} ? burst : std::min(burst, tokens + perSecond * elapsed);
        at = now;
    }
    // A refusal keeps the fraction: 0.5 left at 0.1 a second passes 5 seconds later.
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

}  // namespace net::http2
