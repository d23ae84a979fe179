#include "net/http/http1/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using net::Awaiting;
using net::Clock;
using net::Request;
using net::Response;
using net::http1::kFlushAt;
using net::http1::kMaxHeadBytes;
using net::http1::Session;

constexpr Clock::time_point t0{};
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view kNextRequest = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

// Notes each request it is handed; "/close" asks for the connection to end.
class RecordingHandler : public net::Handler {
public:
    void serve(Response& response, const Request& request) const override {
        seen.push_back(std::string(request.method) + " " + std::string(request.path) + " " +
                       std::string(request.authority));
        if (request.path == "/close") response.closeConnection = true;
    }
    mutable std::vector<std::string> seen;
};

// Dates replaced, so answers made in different seconds compare equal.
std::string withoutDates(std::string text) {
    for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos; at = text.find("\r\nDate: ", at + 1))
        text.replace(at + 8, text.find("\r\n", at + 8) - at - 8, "<date>");
    return text;
}

// A session driven the way a connection drives it: each piece arrives in a
// read buffer that is overwritten once receive() returns, and the output is
// written out (here: collected, at once) before held-back requests are resumed.
struct Conversation {
    RecordingHandler handler;
    std::string out;
    std::vector<std::size_t> writes;  // the size of each write
    std::string written;
    Session session{handler, t0};

    bool feed(std::string_view piece, Clock::time_point now = t0) {
        std::string buffer(piece);
        const bool alive = session.receive(buffer, now);
        std::fill(buffer.begin(), buffer.end(), '#');
        do {
            session.send(out);
            if (!out.empty()) writes.push_back(out.size());
            written += out;
            out.clear();
            session.written(now);
        } while (session.holding());
        return alive;
    }

    std::string transcript() const {
        std::string t = withoutDates(written);
        for (const std::string& r : handler.seen) t += "\nserved " + r;
        if (!session.alive()) return t + "\nclosing";
        return t + "\nwaiting " + std::to_string(static_cast<int>(session.waiting().what));
    }
};

std::size_t count(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// How the bytes arrive changes nothing

struct SplitCase {
    std::string text;
    std::size_t answers;  // 200s, when read at once
    bool alive;           // ... and then
    Awaiting waiting;
};

// Heads with empty lines in front and bytes behind, bodies, pipelining.
const SplitCase kSplitCases[] = {
    {std::string(kGet) + std::string(kNextRequest), 2, true, Awaiting::idle},
    {"GET / HTTP/1.1\nHost: a\nX: y\n\nbody", 1, true, Awaiting::requestHead},
    {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, true, Awaiting::idle},
    {"\n\r\n\nPOST /p?q HTTP/1.1\nHost: a\r\nContent-Length: 3\n\r\nabc", 1, true, Awaiting::idle},
    {"\r\nGET / HTTP/1.0\r\n\r\n", 1, false, Awaiting::idle},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\nT: 1\r\n\r\n" +
         std::string(kNextRequest) + "HEAD /h HTTP/1.1\r\nHost: b\r\n\r\n",
     3, true, Awaiting::idle},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nGET / \r\n\r\n\r\n" + std::string(kNextRequest), 2, true,
     Awaiting::idle},
    {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /close HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(kGet), 2,
     false, Awaiting::idle},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab", 0, true, Awaiting::request},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + std::string(kGet), 0, false, Awaiting::idle},
};

TEST(Http1Session, SameAnswersAtEverySplit) {
    for (const SplitCase& c : kSplitCases) {
        Conversation whole;
        whole.feed(c.text);
        const std::string want = whole.transcript();
        EXPECT_EQ(count(whole.written, "HTTP/1.1 200 OK\r\n"), c.answers) << want;
        EXPECT_EQ(whole.session.alive(), c.alive) << want;
        if (c.alive) {
            EXPECT_EQ(whole.session.waiting().what, c.waiting) << want;
        }

        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            Conversation two;
            if (two.feed(std::string_view(c.text).substr(0, split))) two.feed(std::string_view(c.text).substr(split));
            EXPECT_EQ(two.transcript(), want) << "split at " << split;
        }
        Conversation bytes;
        for (std::size_t at = 0; at < c.text.size(); ++at)
            if (!bytes.feed(c.text.substr(at, 1))) break;
        EXPECT_EQ(bytes.transcript(), want) << "one byte at a time";
    }
}

// A head of exactly `size` bytes with one large field.
std::string headOfSize(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST(Http1Session, HeadLimitIsOneMebibyteAndFourKibibytes) {
    constexpr std::size_t limit = (std::size_t{1} << 20) + 4096;
    ASSERT_EQ(kMaxHeadBytes, limit);
    struct Case {
        std::string name;
        std::string text;
        std::size_t answers;  // 200s
        bool refused;         // 431
    };
    const Case cases[] = {
        {"at the limit", headOfSize(limit) + std::string(kNextRequest), 2, false},
        {"one byte over", headOfSize(limit + 1) + std::string(kNextRequest), 0, true},
        // Refused once the limit has passed, without waiting for the head's end.
        {"no end in sight", std::string(limit + 1, 'x'), 0, true},
    };
    for (const Case& c : cases) {
        // Read in pieces, as a slow client would send it.
        Conversation conversation;
        for (std::size_t at = 0; at < c.text.size(); at += 65536)
            if (!conversation.feed(c.text.substr(at, 65536))) break;
        EXPECT_EQ(count(conversation.written, "HTTP/1.1 200 OK\r\n"), c.answers) << c.name;
        EXPECT_EQ(conversation.written.starts_with("HTTP/1.1 431 "), c.refused) << c.name;
        EXPECT_EQ(conversation.session.alive(), !c.refused) << c.name;
    }
}

// ---------------------------------------------------------------------------
// When the connection ends

TEST(Http1Session, LastAnswer) {
    struct Case {
        std::string_view name;
        std::string text;
        bool shuttingDown;
        std::string_view lastStatus;
        bool closeHeader;  // "Connection: close" on the last answer
    };
    const Case cases[] = {
        {"keep-alive", std::string(kGet), false, "200", false},
        {"client closes", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, "200", true},
        {"1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", false, "200", true},
        {"ambiguous framing",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "200",
         true},
        {"the handler closes", "GET /close HTTP/1.1\r\nHost: a\r\n\r\n", false, "200", true},
        {"shutting down", std::string(kGet), true, "200", true},
        {"refused head", "GET / HTTP/1.1\r\n\r\n", false, "400", true},
        {"malformed body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "400",
         true},
    };
    for (const Case& c : cases) {
        Conversation conversation;
        if (c.shuttingDown) conversation.session.noticeShutdown(t0);
        // A request behind the last answer is never served.
        const bool alive = conversation.feed(c.text + std::string(kNextRequest));
        const std::string& w = conversation.written;
        const std::size_t last = w.rfind("HTTP/1.");
        ASSERT_NE(last, std::string::npos) << c.name;
        EXPECT_EQ(w.substr(last + 9, 3), c.lastStatus) << c.name;
        EXPECT_EQ(w.find("\r\nConnection: close\r\n", last) != std::string::npos, c.closeHeader) << c.name;
        EXPECT_EQ(alive, !c.closeHeader) << c.name;
        EXPECT_EQ(conversation.session.alive(), !c.closeHeader) << c.name;
        EXPECT_EQ(count(w, "HTTP/1."), c.closeHeader ? 1u : 2u) << c.name;
        EXPECT_EQ(conversation.feed(kNextRequest), !c.closeHeader) << c.name;
        EXPECT_EQ(count(conversation.written, "HTTP/1."), c.closeHeader ? 1u : 3u) << c.name;
    }
}

// A notice that comes while the latest answer waits to be sent (its handler
// was still running when the shutdown began) makes that answer the last;
// once nothing waits, the next answer made is the last.
TEST(Http1Session, ShutdownMakesTheNextAnswerOutTheLast) {
    struct Case {
        std::string_view name;
        std::string text;
        std::size_t answers;
    };
    const Case cases[] = {
        {"one request", std::string(kGet), 1},
        {"a pipelined pair", std::string(kGet) + std::string(kGet), 2},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        Session session(handler, t0);
        EXPECT_TRUE(session.receive(c.text, t0)) << c.name;
        session.noticeShutdown(t0);
        std::string out;
        session.send(out);
        EXPECT_EQ(count(out, "HTTP/1."), c.answers) << c.name;
        EXPECT_EQ(count(out, "Connection: "), 1u) << c.name << ": " << out;
        EXPECT_TRUE(out.ends_with("\r\nConnection: close\r\n\r\n")) << c.name << ": " << out;
        EXPECT_FALSE(session.alive()) << c.name;
        EXPECT_FALSE(session.receive(kGet, t0)) << c.name;
    }
}

// The notice reaches the session between reads: answers made after it say
// "Connection: close", also those of requests held behind a full output.
TEST(Http1Session, ShutdownBetweenReads) {
    Conversation before;
    before.feed(kGet);
    before.session.noticeShutdown(t0);
    EXPECT_FALSE(before.feed(std::string(kGet) + std::string(kNextRequest)));
    EXPECT_EQ(count(before.written, "HTTP/1.1 200 OK\r\n"), 2u);
    EXPECT_EQ(count(before.written, "Connection: close\r\n"), 1u);
    EXPECT_TRUE(before.written.ends_with("Connection: close\r\n\r\n"));
    EXPECT_FALSE(before.session.alive());

    std::string batch;
    while (batch.size() < 2 * kFlushAt) batch += kGet;
    Conversation held;
    EXPECT_TRUE(held.session.receive(batch, t0));
    ASSERT_TRUE(held.session.holding());
    held.session.send(held.out);
    held.session.noticeShutdown(t0);
    held.session.written(t0);
    held.out.clear();
    held.session.send(held.out);
    EXPECT_EQ(count(held.out, "HTTP/1.1 200 OK\r\n"), 1u) << "the first answer made after the notice is the last";
    EXPECT_TRUE(held.out.ends_with("Connection: close\r\n\r\n"));
    EXPECT_FALSE(held.session.alive());
}

// ---------------------------------------------------------------------------
// 100-continue

TEST(Http1Session, ContinueOnceTheBodyIsAwaited) {
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    Conversation waits;
    waits.feed(head);
    EXPECT_EQ(waits.written, kContinue);
    EXPECT_EQ(waits.session.waiting().what, Awaiting::request);
    waits.feed("ab");
    waits.feed("cd");
    EXPECT_TRUE(waits.written.starts_with(kContinue));
    EXPECT_EQ(count(waits.written, "100 Continue"), 1u);
    EXPECT_EQ(count(waits.written, "HTTP/1.1 200 OK\r\n"), 1u);

    // A body that came with the head needs no invitation.
    Conversation atOnce;
    atOnce.feed(head + "abcd");
    EXPECT_EQ(count(atOnce.written, "100 Continue"), 0u);
    EXPECT_TRUE(atOnce.written.starts_with("HTTP/1.1 200 OK\r\n"));

    // Each request gets its own.
    Conversation two;
    two.feed(head + "abcd" + head);
    EXPECT_EQ(count(two.written, "100 Continue"), 1u);
    EXPECT_TRUE(two.written.ends_with(kContinue));
}

// ---------------------------------------------------------------------------
// Pipelined answers go out in pieces

TEST(Http1Session, PipelinedAnswersAreWrittenInPieces) {
    // Enough requests in one read for several pieces, the last one cut off.
    std::string text;
    std::size_t requests = 0;
    while (text.size() < 3 * kFlushAt) {
        text += "GET /" + std::to_string(requests++) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    text += "GET /last HTTP/1.1\r\nHo";

    Conversation conversation;
    std::string buffer = text;
    EXPECT_TRUE(conversation.session.receive(buffer, t0));
    EXPECT_TRUE(conversation.session.holding());
    conversation.session.send(conversation.out);
    EXPECT_GE(conversation.out.size(), kFlushAt);
    std::fill(buffer.begin(), buffer.end(), '#');  // the rest must have been kept
    conversation.feed("");
    conversation.feed("st: a\r\n\r\n");

    EXPECT_GT(conversation.writes.size(), 2u);
    for (const std::size_t n : conversation.writes) EXPECT_LT(n, kFlushAt + 256);
    EXPECT_EQ(count(conversation.written, "HTTP/1.1 200 OK\r\n"), requests + 1);
    ASSERT_EQ(conversation.handler.seen.size(), requests + 1);
    for (std::size_t i = 0; i < requests; ++i)
        EXPECT_EQ(conversation.handler.seen[i], "GET /" + std::to_string(i) + " a");
    EXPECT_EQ(conversation.handler.seen.back(), "GET /last a");
    EXPECT_EQ(conversation.session.waiting().what, Awaiting::idle);
}

// ---------------------------------------------------------------------------
// What the connection's deadlines are counted from

TEST(Http1Session, WaitingAndItsStart) {
    const Clock::time_point t1 = t0 + 1s, t2 = t0 + 2s, t3 = t0 + 3s, t4 = t0 + 4s, t5 = t0 + 5s;
    Conversation c;
    // The first request is read from the session's start (the handshake's end).
    EXPECT_EQ(c.session.waiting().what, Awaiting::firstRequest);
    EXPECT_EQ(c.session.waiting().since, t0);
    EXPECT_EQ(c.session.writeFrom(t0), Clock::time_point::max());

    c.feed("POST / HTTP/1.1\r\nHost: a\r\n", t1);
    EXPECT_EQ(c.session.waiting().what, Awaiting::requestHead);
    EXPECT_EQ(c.session.waiting().since, t0);

    c.feed("Content-Length: 2\r\n\r\n", t2);
    EXPECT_EQ(c.session.waiting().what, Awaiting::request);
    EXPECT_EQ(c.session.waiting().since, t0);
    EXPECT_EQ(c.session.writeFrom(t0), t2);  // the head is complete

    // Answered, with a pipelined request behind: it is read from the answer on.
    c.feed("x", t3);
    EXPECT_EQ(c.session.waiting().what, Awaiting::request);
    c.feed("y" + std::string(kGet) + "GET", t4);
    EXPECT_EQ(c.session.waiting().what, Awaiting::requestHead);
    EXPECT_EQ(c.session.waiting().since, t4);
    EXPECT_EQ(c.session.writeFrom(t0), t4);
    c.feed(" / HTTP/1.1\r\nHost: a\r\n\r\n", t5);
    EXPECT_EQ(c.session.waiting().what, Awaiting::idle);
    EXPECT_EQ(c.session.waiting().since, t5);
    EXPECT_EQ(count(c.written, "HTTP/1.1 200 OK\r\n"), 3u);

    // Idle from the end of the answer's write, not from when it was made.
    c.session.receive(kGet, t0 + 6s);
    EXPECT_EQ(c.session.waiting().since, t0 + 6s);
    c.session.send(c.out);
    c.out.clear();
    c.session.written(t0 + 8s);
    EXPECT_EQ(c.session.waiting().what, Awaiting::idle);
    EXPECT_EQ(c.session.waiting().since, t0 + 8s);

    // The next bytes start the next request; more of it, or later writes
    // with nothing to write, move nothing.
    c.feed("\r\n", t0 + 9s);
    c.feed("G", t0 + 10s);
    EXPECT_EQ(c.session.waiting().what, Awaiting::requestHead);
    EXPECT_EQ(c.session.waiting().since, t0 + 9s);
}

// Empty lines may precede a request, but they are part of it: the first byte
// after an answer starts the request's clock, and more empty lines do not
// restart it. Each case is replayed under the connection's 3 s read and idle
// time-outs, counted from waitingSince().
TEST(Http1Session, EmptyLinesDoNotHoldTheConnectionOpen) {
    constexpr Clock::duration kLimit = 3s;
    struct Step {
        Clock::duration at;
        std::string bytes;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        std::size_t answers;
        Clock::duration cutAt;  // zero: not cut
    };
    const std::string get(kGet);
    const Case cases[] = {
        {"fresh, empty lines only", {{1s, "\r\n"}, {2s, "\r\n"}, {3s, "\r\n"}, {4s, "\r\n"}}, 0, 3s},
        {"fresh, empty lines then a request in time", {{1s, "\r\n"}, {2s, "\n\r\n"}, {2900ms, get}}, 1, 0s},
        {"fresh, empty lines then a request too late", {{1s, "\r\n"}, {2s, "\r\n"}, {3100ms, get}}, 0, 3s},
        {"after an answer, empty lines only",
         {{500ms, get}, {1s, "\r\n"}, {2s, "\r\n"}, {3s, "\r\n"}, {4s, "\r\n"}, {5s, "\r\n"}},
         1,
         4s},
        {"after an answer, silence then empty lines",
         {{0s, get}, {2500ms, "\r\n"}, {3500ms, "\r\n"}, {4500ms, "\r\n"}, {5500ms, "\r\n"}, {6500ms, "\r\n"}},
         1,
         5500ms},
        {"after an answer, empty lines then a request in time",
         {{0s, get}, {1s, "\r\n"}, {2s, "\r\n"}, {3500ms, "GET / HTTP/1.1\r\n"}, {3900ms, "Host: a\r\n\r\n"}},
         2,
         0s},
        {"after an answer, empty lines then a request too late",
         {{0s, get}, {1s, "\r\n"}, {2s, "\r\n"}, {3s, "\r\n"}, {4500ms, get}},
         1,
         4s},
        // Empty lines behind a request, in the same read, are no start of the next one.
        {"empty lines with the request", {{0s, get + "\r\n\r\n"}, {2900ms, get}}, 2, 0s},
        {"a request after an idle spell", {{0s, get}, {2500ms, "GET / HT"}, {5s, "TP/1.1\r\nHost: a\r\n\r\n"}}, 2, 0s},
    };
    for (const Case& c : cases) {
        Conversation conversation;
        Clock::duration cutAt = 0s;
        for (const Step& step : c.steps) {
            const Clock::time_point deadline = conversation.session.waiting().since + kLimit;
            if (t0 + step.at >= deadline) {
                cutAt = deadline - t0;
                break;
            }
            ASSERT_TRUE(conversation.feed(step.bytes, t0 + step.at)) << c.name;
        }
        EXPECT_EQ(count(conversation.written, "HTTP/1.1 200 OK\r\n"), c.answers) << c.name;
        EXPECT_EQ(cutAt, c.cutAt) << c.name << ": cut at "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(cutAt).count() << " ms";
    }
}

}  // namespace
