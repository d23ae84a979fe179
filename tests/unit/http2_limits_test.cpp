// The budgets behind the HTTP/2 session's abuse limits, on a clock of the
// test's own: the session's own tests see them only through its frames.
#include "net/http/http2/limits.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace {

namespace h2 = net::http2;
using namespace std::chrono_literals;

// How many tokens the bucket gives at `now` before it refuses one.
int drain(h2::TokenBucket& bucket, net::Clock::time_point now) {
    int n = 0;
    while (n < 100000 && bucket.take(100, 10, now)) ++n;
    return n;
}

TEST(Http2Limits, TokenBucketRefillsAtItsRateUpToItsBurst) {
    const net::Clock::time_point t0 = net::Clock::time_point{} + 1h;
    const struct {
        const char* what;
        net::Clock::duration later;
        int tokens;
    } cases[] = {
        {"the same instant", 0s, 0},
        {"a clock that went back", -5s, 0},
        {"half a second at 10 a second", 500ms, 5},
        {"an hour: no more than the burst", 1h, 100},
    };
    for (const auto& c : cases) {
        h2::TokenBucket bucket{100};
        ASSERT_EQ(drain(bucket, t0), 100) << "a new bucket starts full";
        EXPECT_EQ(drain(bucket, t0 + c.later), c.tokens) << c.what;
    }
}

}  // namespace
