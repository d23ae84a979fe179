// The HTTP/2 session fed bytes in process: streams over their lifetime.
// When they count as open, the upload credit given back, GOAWAY and
// shutdown, the budgets for resets and stream errors, and the time an
// incomplete request has been waiting.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "h2_session_client.hpp"

namespace {

using namespace h2session;

// ---------------------------------------------------------------------------
// Stream counts, flow control, closing

TEST(Http2Session, StreamsCountAsOpenUntilBothSidesAreDone) {
    Client client;
    ASSERT_TRUE(client.session().receive(client.headers(1, kGet)));
    EXPECT_EQ(client.session().openStreams(), 1u) << "answered, but the answer is not sent yet";
    std::string out;
    client.session().send(out);
    EXPECT_EQ(client.session().openStreams(), 0u);

    EXPECT_TRUE(client.feed(client.headers(3, request("POST", "/"), false)));
    EXPECT_TRUE(answered(client.take(), 3));
    EXPECT_EQ(client.session().openStreams(), 1u) << "answer sent, upload still running";
    ASSERT_TRUE(client.session().receive(frame(DATA, END_STREAM, 3, "body")));
    EXPECT_EQ(client.session().openStreams(), 0u) << "closed by the client's END_STREAM";

    EXPECT_TRUE(client.feed(client.headers(5, request("POST", "/"), false)));
    ASSERT_TRUE(client.session().receive(frame(RST_STREAM, 0, 5, be32(8))));
    EXPECT_EQ(client.session().openStreams(), 0u) << "closed by the client's RST_STREAM";
}

TEST(Http2Session, UploadCreditIsReturned) {
    Client client;
    EXPECT_TRUE(client.feed(client.headers(1, request("POST", "/"), false)));
    client.take();
    // The client's view of the windows; it sends only what they allow.
    std::int64_t connection = 4 << 20, stream = 1 << 20, left = 6 << 20;
    while (left > 0) {
        const std::int64_t n = std::min({left, connection, stream, std::int64_t{16384}});
        ASSERT_GT(n, 0) << "stalled with " << left << " bytes left";
        left -= n;
        connection -= n;
        stream -= n;
        ASSERT_TRUE(
            client.feed(frame(DATA, left == 0 ? END_STREAM : 0, 1, std::string(static_cast<std::size_t>(n), 'u'))));
        for (const Frame& f : ofType(client.take(), WINDOW_UPDATE)) (f.stream == 0 ? connection : stream) += f.word(0);
    }
    EXPECT_EQ(client.session().openStreams(), 0u);
}

// Credit earned early in a read is not sent for a stream the client ends
// later in that read: the WINDOW_UPDATE would name a closed stream.
TEST(Http2Session, NoCreditForAStreamEndedInTheSameRead) {
    const std::string half(16384, 'd');  // two of them: half the window before our SETTINGS are acknowledged
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ended" : "left open");
        Client client(false);
        ASSERT_TRUE(client.feed(client.headers(1, request("POST", "/"), false) + frame(DATA, 0, 1, half) +
                                frame(DATA, 0, 1, half) + (ends ? frame(DATA, END_STREAM, 1) : "")));
        std::uint32_t credit = 0;
        for (const Frame& f : ofType(client.take(), WINDOW_UPDATE))
            if (f.stream == 1) credit += f.word(0);
        EXPECT_EQ(credit, ends ? 0u : 32768u);
    }
}

TEST(Http2Session, GoAwayAndShutdown) {
    Client client;
    client.session().noticeShutdown(net::Clock::now());
    EXPECT_TRUE(client.feed(""));
    EXPECT_TRUE(client.feed(client.headers(1, kGet)));
    auto frames = client.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, GOAWAY);
    EXPECT_EQ(frames[0].word(0), 0x7fffffffu);
    EXPECT_EQ(frames[0].word(4), h2::kNoError);
    EXPECT_TRUE(answered(frames, 1)) << "a request after the notice is still served";

    EXPECT_TRUE(client.feed(client.headers(3, request("POST", "/"), false)));
    client.session().noticeDeadline(net::Clock::now());
    EXPECT_TRUE(client.feed(""));
    EXPECT_TRUE(client.feed(client.headers(5, kGet)));
    frames = client.take();
    const auto goaways = ofType(frames, GOAWAY);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].word(0), 3u) << "names the last stream served";
    EXPECT_FALSE(answered(frames, 5)) << "streams after the GOAWAY are ignored";
    EXPECT_EQ(ofType(frames, RST_STREAM).size(), 0u);
    EXPECT_TRUE(client.session().alive()) << "stream 3 is still uploading";
    EXPECT_TRUE(client.feed(frame(DATA, END_STREAM, 3, "x")));
    EXPECT_FALSE(client.session().alive());
}

TEST(Http2Session, ClientGoAwayEndsTheSessionOnceItsStreamsAreDone) {
    Client client;
    EXPECT_TRUE(client.feed(client.headers(1, request("POST", "/"), false) + frame(GOAWAY, 0, 0, be32(0) + be32(0))));
    EXPECT_TRUE(client.session().alive());
    EXPECT_TRUE(client.feed(frame(DATA, END_STREAM, 1, "x")));
    EXPECT_FALSE(client.session().alive());
}

TEST(Http2Session, RapidResetsGetGoAway) {
    Client client;
    std::string in;
    for (std::uint32_t i = 0, id = 1; i < 1100; ++i, id += 2)
        in += client.headers(id, kGet, false) + frame(RST_STREAM, 0, id, be32(8));
    EXPECT_TRUE(client.feed(in));
    const auto goaways = ofType(client.take(), GOAWAY);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].word(4), h2::kInternalError);
    EXPECT_EQ(client.session().openStreams(), 0u);
}

// Malformed requests in a burst: each is reset until the budget is spent,
// then the connection is told to go away.
TEST(Http2Session, StreamErrorsBeyondTheBudgetGetGoAway) {
    Client client;
    const auto start = net::Clock::now();
    std::string in;
    for (std::uint32_t id = 1; id < 2 * 5000; id += 2) in += client.headers(id, {{":method", "GET"}});
    EXPECT_FALSE(client.feed(in, start));
    auto frames = client.take();
    EXPECT_EQ(ofType(frames, RST_STREAM).size(), static_cast<std::size_t>(h2::kStreamErrorBurst) + 1);
    const auto goaways = ofType(frames, GOAWAY);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].word(4), h2::kEnhanceYourCalm);

    // At a steady pace below the refill rate, errors go on being reset.
    Client steady;
    for (std::uint32_t i = 0, id = 1; i < 3 * h2::kStreamErrorBurst; ++i, id += 2)
        ASSERT_TRUE(steady.feed(steady.headers(id, {{":method", "GET"}}), start + std::chrono::milliseconds(200 * i)))
            << i;
}

// A request's deadline runs from its HEADERS frame: a header block waiting
// for CONTINUATION frames or a body still arriving keep it, whatever else
// the client sends meanwhile; a complete request frees it.
TEST(Http2Session, IncompleteRequestsKeepTheTimeTheirHeadersCameIn) {
    using std::chrono::seconds;
    const auto t0 = net::Clock::now();
    const auto never = net::Clock::time_point::max();
    Client client;
    EXPECT_EQ(client.session().oldestIncompleteRequest(), never);
    const std::string block = client.encoder().encode(request("POST", "/"));
    EXPECT_TRUE(client.feed(frame(HEADERS, 0, 1, block.substr(0, 3)), t0));
    EXPECT_TRUE(client.feed(frame(CONTINUATION, 0, 1, block.substr(3, 1)), t0 + seconds(1)));
    EXPECT_EQ(client.session().oldestIncompleteRequest(), t0) << "header block still arriving";
    EXPECT_TRUE(client.feed(frame(CONTINUATION, END_HEADERS, 1, block.substr(4)), t0 + seconds(2)));
    EXPECT_TRUE(answered(client.take(), 1));
    EXPECT_TRUE(client.feed(client.headers(3, request("POST", "/"), false), t0 + seconds(2)));
    EXPECT_TRUE(client.feed(frame(DATA, 0, 1, "body") + frame(WINDOW_UPDATE, 0, 0, be32(1)), t0 + seconds(3)));
    EXPECT_EQ(client.session().oldestIncompleteRequest(), t0) << "body of stream 1 still arriving";
    EXPECT_TRUE(client.feed(frame(DATA, END_STREAM, 1, ""), t0 + seconds(3)));
    EXPECT_EQ(client.session().oldestIncompleteRequest(), t0 + seconds(2)) << "stream 3 is next";
    EXPECT_TRUE(client.feed(frame(RST_STREAM, 0, 3, be32(8)), t0 + seconds(4)));
    EXPECT_EQ(client.session().oldestIncompleteRequest(), never);
    // A block that will be ignored (after our final GOAWAY) still has to arrive in time.
    client.session().noticeDeadline(t0);
    EXPECT_TRUE(client.feed("", t0 + seconds(5)));
    EXPECT_TRUE(client.feed(frame(HEADERS, 0, 5, client.encoder().encode(kGet).substr(0, 2)), t0 + seconds(5)));
    EXPECT_EQ(client.session().oldestIncompleteRequest(), t0 + seconds(5));
}

}  // namespace
