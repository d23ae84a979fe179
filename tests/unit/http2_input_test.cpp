// The HTTP/2 session fed bytes in process: input cut at any byte, the log
// lines protocol errors leave, and the memory a session holds while idle.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "h2_session_client.hpp"

// Every allocation through operator new is counted, so a test can see what
// a session holds (glibc's own figures count freed small blocks that wait in
// its per-thread cache). Not with the sanitizers, which bring their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountingAllocations = false;
std::size_t liveBytes() { return 0; }
#else
constexpr bool kCountingAllocations = true;
namespace {
std::atomic<std::size_t> live{0};
}
std::size_t liveBytes() { return live.load(); }
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    live += malloc_usable_size(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    live -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

using namespace std::literals;
using namespace h2session;

// ---------------------------------------------------------------------------
// Input cut anywhere, logging, memory

// A conversation with every kind of frame, fed whole and then one byte at a
// time: the same frames come back.
TEST(Http2Session, InputCutAnywhereGivesTheSameFrames) {
    auto conversation = [](Client& c) {
        const std::string first = c.headers(1, kGet);
        const std::string big = c.encoder().encode(request("POST", "/up", {{"x-long", std::string(300, 'l')}}));
        return cat({first, frame(PING, 0, 0, "pingpong"), frame(HEADERS, 0, 3, big.substr(0, 100)),
                    frame(CONTINUATION, 0, 3, big.substr(100, 100)),
                    frame(CONTINUATION, END_HEADERS, 3, big.substr(200)),
                    frame(DATA, PADDED, 3,
                          "\x04"
                          "data\0\0\0\0"s),
                    frame(0xfb, 0, 0, "unknown"), frame(DATA, 0, 3, std::string(16384, 'd')),
                    c.headers(3, {{"x-trailer", "t"}}), frame(WINDOW_UPDATE, 0, 0, be32(1000)),
                    c.headers(5, request("GET", "/a/./b")),
                    c.headers(7, {{":method", "GET"}})});  // the last is malformed: reset
    };
    Client whole;
    EXPECT_TRUE(whole.feed(conversation(whole)));
    const auto expected = whole.take();
    Client bytewise;
    const std::string in = conversation(bytewise);
    std::vector<Frame> got;
    for (const char c : in) {
        ASSERT_TRUE(bytewise.feed(std::string_view(&c, 1)));
        const auto more = bytewise.take();
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].stream, expected[i].stream) << i;
        EXPECT_EQ(got[i].flags, expected[i].flags) << i;
        if (got[i].type != HEADERS) {
            EXPECT_EQ(got[i].payload, expected[i].payload) << i;
        }
    }
    EXPECT_EQ(ofType(expected, HEADERS).size(), 3u);
    EXPECT_EQ(ofType(expected, RST_STREAM).size(), 1u);
    EXPECT_EQ(whole.session().openStreams(), 0u);
    EXPECT_EQ(bytewise.session().openStreams(), 0u);
}

// At most one line per read, and across all sessions of the process at
// most kViolationLinesPerSecond a second. Each part runs in a second of its
// own, an hour apart from the other tests' clock.
TEST(Http2Session, ProtocolErrorLinesAreLimited) {
    const auto second = std::chrono::time_point_cast<std::chrono::seconds>(net::Clock::now()) + std::chrono::hours(1);
    Client client;
    const std::string twoBad = cat({client.headers(1, request("GET", "/", {{"connection", "x"}})),
                                    client.headers(3, request("GET", "/", {{"upgrade", "x"}}))});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client.feed(twoBad, second));
    EXPECT_TRUE(client.feed(client.headers(5, request("GET", "/", {{"te", "gzip"}})), second));
    EXPECT_TRUE(client.feed(client.headers(7, kGet), second));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" http2: protocol error from 192.0.2.1:4000: "), std::string::npos) << log;

    std::vector<std::unique_ptr<Client>> clients;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<Client>());
        EXPECT_TRUE(
            clients.back()->feed(clients.back()->headers(1, {{":method", "GET"}}), second + std::chrono::seconds(1)));
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), net::kViolationLinesPerSecond);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(clients[0]->feed(clients[0]->headers(3, {{":method", "GET"}}), second + std::chrono::seconds(2)));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "a new second, new lines";
}

// What an idle session keeps after serving h2load-like requests: the HPACK
// table and little else; no frame-sized buffers.
TEST(Http2Session, IdleSessionHoldsLittleMemory) {
    if (!kCountingAllocations) GTEST_SKIP() << "allocations are not counted under the sanitizers";
    auto allocated = [] { return liveBytes(); };
    // The input, made beforehand: 100 requests, then a header block cut off
    // in the middle of a read, and an upload.
    Encoder encoder;
    std::string first = std::string(kPreface) + frame(SETTINGS, 0, 0) + frame(SETTINGS, ACK, 0);
    for (std::uint32_t id = 1; id < 200; id += 2)
        first += frame(HEADERS, END_HEADERS | END_STREAM, id,
                       encoder.encode(request("GET", "/", {{"user-agent", "h2load"}})));
    first += frame(HEADERS, 0, 201,
                   encoder.encode(request("POST", "/", {{"x-big", std::string(2000, 'b')}}), NGHTTP2_NV_FLAG_NO_INDEX));
    const std::string second = first.substr(first.size() - 500) + frame(CONTINUATION, END_HEADERS, 201) +
                               frame(DATA, END_STREAM, 201, std::string(10000, 'd'));
    first.resize(first.size() - 500);

    net::Router router;
    router.handle("/", [](net::Response&, const net::Request&) {});
    std::string out;
    out.reserve(1 << 20);
    auto converse = [&](h2::Session& session) {
        for (const std::string& in : {first, second}) {
            EXPECT_TRUE(session.receive(in));
            session.send(out);
            out.clear();
        }
        EXPECT_EQ(session.openStreams(), 0u);
    };
    {  // the first run fills the thread's shared buffers and stream pool, which outlive any one session
        h2::Session warmup(router, net::Clock::now());
        converse(warmup);
    }

    const std::size_t before = allocated();
    auto session = std::make_unique<h2::Session>(router, net::Clock::now());
    const std::size_t empty = allocated();
    converse(*session);
    EXPECT_LE(allocated() - empty, 256u) << "held by the session after its requests";
    session.reset();
    EXPECT_EQ(allocated(), before) << "left behind by a closed session";
}

}  // namespace
