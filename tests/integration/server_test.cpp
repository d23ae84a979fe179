// The server in this process on a free loopback port, talked to over real TLS.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tls/tls_ids.hpp"
#include "running_server.hpp"
#include "tls_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientOptions;
using testing_support::TlsClient;

using testing_support::kFixtures;
using testing_support::RunningServer;

// Used with regex_match, so the whole answer must fit: Date and Content-Length are the only
// headers allowed. An answer that carries a Connection header does not match, and tests expecting
// one search for substrings instead.
const std::regex kOkAnswer(
    "HTTP/1\\.1 200 OK\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"
    "Content-Length: 0\r\n\r\n");
// An answer to HEAD has no Content-Length line. That difference lets the tests below tell it from
// an answer to any other method.
const std::regex kHeadAnswer("HTTP/1\\.1 200 OK\r\nDate: [^\r]+ GMT\r\n\r\n");

// The cases share one connection on purpose. If the server left part of a body unread, those bytes
// would be taken for the start of the next request and the following case would fail.
TEST(Server, AnswersEveryRequestOnOneKeepAliveConnection) {
    RunningServer s(RunningServer::defaults());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    const struct {
        const char* name;
        std::string request;
        const std::regex& answer;
    } cases[] = {
        {"root", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", kOkAnswer},
        {"deep path with query", "GET /any/path?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", kOkAnswer},
        {"body by length", "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello=world", kOkAnswer},
        {"chunked body", "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kOkAnswer},
        {"head", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", kHeadAnswer},
        {"any method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", kOkAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client->write(c.request));
        const std::string answer = client->readAnswer();
        EXPECT_TRUE(std::regex_match(answer, c.answer)) << answer;
    }
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
    RunningServer s(RunningServer::defaults());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    std::string burst;
    // Even requests are GET and odd ones HEAD, so neighbouring answers differ in form: answer 0
    // must have Content-Length and answer 1 must not. A lost, doubled or shifted answer breaks the
    // pattern at the index the failure prints.
    for (int i = 0; i < 200; ++i)
        burst += (i % 2 ? "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" : "GET /g HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(client->write(burst));
    for (int i = 0; i < 200; ++i) {
        const std::string answer = client->readAnswer();
        ASSERT_TRUE(std::regex_match(answer, i % 2 ? kHeadAnswer : kOkAnswer)) << i << ": " << answer;
    }
}

TEST(Server, RoutesBeforeTheHandlerAndRefusesBadRequests) {
    RunningServer s(RunningServer::defaults());
    const struct {
        std::string request;
        std::string statusLine;
        // Searched for in the whole answer, so it may also be a piece of text that is not a
        // header, such as "malformed Host header".
        std::string header;  // must appear in the answer
        bool closes;
    } cases[] = {
        {"GET /a/../b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 301 Moved Permanently", "Location: /b?x=1\r\n",
         false},
        {"GET //a//b/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 301 Moved Permanently", "Location: /a/b/\r\n", false},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: 0\r\n", false},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close\r\n", true},
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "HTTP/1.1 301 Moved Permanently",
         "Location: /\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "missing required Host header", true},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed Host header", true},
        {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "unsupported protocol version",
         true},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented",
         "Connection: close", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", "HTTP/1.1 417 Expectation Failed", "Connection: close",
         true},
        {"GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close", true},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK", "Connection: keep-alive\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close\r\n", true},
    };
    // A new connection for each case, since many of them end with the server closing it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto client = TlsClient::connect(s.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write(c.request));
        const std::string answer = client->readAnswer();
        // The two extra characters are the line's CRLF. For "HTTP/1.1 200 OK" that compares 15 + 2
        // = 17 characters, so a longer reason phrase fails too.
        EXPECT_EQ(answer.substr(0, c.statusLine.size() + 2), c.statusLine + "\r\n") << answer;
        EXPECT_NE(answer.find(c.header), std::string::npos) << answer;
        bool closed = false;
        // Both waits are shorter than the 3 s readTimeout from defaults(). A close seen within 2 s
        // therefore comes from the answer and not from that deadline, and a connection expected to
        // stay open is watched for only 200 ms to keep the test short.
        client->readUntilClose(c.closes ? 2000ms : 200ms, closed);
        EXPECT_EQ(closed, c.closes);
    }
}

TEST(Server, HeadersLargerThanTheLimitGet431) {
    RunningServer s(RunningServer::defaults());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    // The value alone is 1,048,576 + 4,096 = 1,052,672 bytes long, and the head never gets to the
    // server in one piece.
    std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n";
    client->write(request);
    // The status line with its CRLF is 46 characters long, so the comparison stops right behind it
    // and leaves the rest of the answer open.
    EXPECT_EQ(client->readAnswer().substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
}

TEST(Server, AHeadAndItsBodyArrivingInPiecesStillGetTheirOwnAnswer) {
    RunningServer s(RunningServer::defaults());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    // The head comes in two reads and the body in a third, so nothing of the
    // head is left in any buffer when the answer is made.
    for (const char* piece : {"HEAD /x HTTP/1.1\r\nHo", "st: h\r\nContent-Length: 5\r\n\r\n", "hello"}) {
        ASSERT_TRUE(client->write(piece));
        // Without this wait the kernel could hand two pieces to the server in one read, and the
        // split the test is about would not happen.
        ASSERT_TRUE(testing_support::waitUntilPeerHasRead(client->fd(), 5s));
    }
    const std::string answer = client->readAnswer();
    // The form of the answer shows that the server still knew the method was HEAD after the bytes
    // naming it were gone; otherwise a Content-Length line would appear.
    EXPECT_TRUE(std::regex_match(answer, kHeadAnswer)) << answer;
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
    RunningServer s(RunningServer::defaults());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    client->write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The body is not sent until the interim answer has been read, so a server that waited for the
    // body first would fail here. The final answer then comes as a second, separate one.
    EXPECT_EQ(client->readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    client->write("abcd");
    EXPECT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer));
}

class Deadlines : public ::testing::Test {
protected:
    static net::ServerOptions shortTimeouts() {
        auto o = RunningServer::defaults();
        o.timings.readTimeout = 300ms;
        o.timings.writeTimeout = 300ms;
        return o;
    }
    // How long until the server closes, reading whatever it sends meanwhile.
    static std::chrono::milliseconds timeToClose(TlsClient& client, std::string& received) {
        // Waits 3 s at most, ten times the 300 ms deadlines above. The check is an EXPECT because
        // gtest's ASSERT macros return without a value and cannot be used in a function that
        // returns one.
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        received = client.readUntilClose(3s, closed);
        EXPECT_TRUE(closed);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

TEST_F(Deadlines, IdleKeepAliveConnectionIsClosed) {
    RunningServer s(shortTimeouts());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    // The idle time begins after the answer, so surely after this.
    const auto asked = std::chrono::steady_clock::now();
    client->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_FALSE(client->readAnswer().empty());
    std::string received;
    timeToClose(*client, received);
    // Measured from before the request, not by timeToClose()'s own result. If this thread were
    // held up after reading the answer, that result could fall below 300 ms although the server
    // had waited its full time.
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 300ms);
    EXPECT_LE(waited, 2000ms);
    EXPECT_EQ(received, "");
}

TEST_F(Deadlines, TricklingRequestIsCutAtTheReadDeadlineWithoutAnswer) {
    RunningServer s(shortTimeouts());
    auto client = TlsClient::connect(s.port());
    ASSERT_TRUE(client);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    // One byte every 50 ms would need 1.5 s; the read deadline is 300 ms from the first byte.
    for (std::size_t i = 0; i < request.size() && client->write(request.substr(i, 1)); ++i) {
        std::this_thread::sleep_for(50ms);
        // The request has 31 bytes, so sending all of it would take about 1.55 s. Stopping after 1
        // s leaves it incomplete even when no write has failed, so the server never has a whole
        // request to answer.
        if (std::chrono::steady_clock::now() - start > 1s) break;
    }
    std::string received;
    timeToClose(*client, received);
    EXPECT_LE(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_EQ(received, "");
}

TEST_F(Deadlines, SilentClientIsClosedDuringTheHandshake) {
    RunningServer s(shortTimeouts());
    const int fd = testing_support::connectTcp(s.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    char byte;
    // A result of 0 is an orderly end of the stream. A reset would give -1 and a byte of any kind
    // 1, so this also checks that the server sends nothing before it closes.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    EXPECT_LE(std::chrono::steady_clock::now() - start, 2000ms);
    ::close(fd);
}

// A shutdown closes a connection while it is idle between requests; one with
// any part of a request received, or still in its handshake, is kept until its
// request is answered. On one event loop, an idle connection's close shows
// that the shutdown has looked at every connection once.
TEST(Shutdown, ClosesIdleConnectionsAndAnswersRequestsPartlyReceived) {
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
        const char* name;
        // Passed to the client as holdBack when it connects; only the last case uses it, to have
        // the shutdown begin while the handshake is unfinished.
        std::size_t handshakeHeldBack;
        std::function<void(TlsClient&)> begin;   // before the shutdown
        std::function<void(TlsClient&)> finish;  // once it has looked at the connection
    } cases[] = {
        {"half a head read", 0,
         [&](TlsClient& c) {
             // "POST / HTTP/1.1" and its CRLF take 17 bytes, so the cut at 20 falls inside the
             // name of the Host header.
             c.write(post.substr(0, 20));
             EXPECT_TRUE(testing_support::waitUntilPeerHasRead(c.fd(), 5s));
         },
         [&](TlsClient& c) { c.write(post.substr(20)); }},
        {"half a body read", 0,
         [&](TlsClient& c) {
             // Leaves out "llo": the server has the complete head and two of the five body bytes
             // it announces.
             c.write(post.substr(0, post.size() - 3));
             EXPECT_TRUE(testing_support::waitUntilPeerHasRead(c.fd(), 5s));
         },
         [&](TlsClient& c) { c.write(post.substr(post.size() - 3)); }},
        {"part of a record with the next request, after an answer", 0,
         [&](TlsClient& c) {
             c.write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
             EXPECT_TRUE(std::regex_match(c.readAnswer(), kOkAnswer));
             // With the first request answered, the connection would count as idle but for the
             // piece of a record that the server has now read.
             c.writeHoldingBack(post, 1);
             EXPECT_TRUE(testing_support::waitUntilPeerHasRead(c.fd(), 5s));
         },
         [](TlsClient& c) { c.release(); }},
        {"the handshake's last byte held back, the request behind it", 1,
         [&](TlsClient& c) { c.writeHoldingBack(post, 0); }, [](TlsClient& c) { c.release(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = RunningServer::defaults();
        options.eventLoops = 1;
        RunningServer s(options);
        auto idle = TlsClient::connect(s.port());
        ASSERT_TRUE(idle);
        idle->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_FALSE(idle->readAnswer().empty());
        std::string error;
        // begin must have run in full before the shutdown starts, as it brings the connection into
        // the state the case is named after.
        auto busy = TlsClient::connect(s.port(), {.holdBack = c.handshakeHeldBack}, error);
        ASSERT_TRUE(busy) << error;
        c.begin(*busy);

        net::ShutdownResult result{};
        // shutdown() waits for the connections to end, and the busy one ends only after this
        // thread has finished its request, so the call needs a thread of its own. result is read
        // only after the join.
        std::thread stopper([&] { result = s.server().shutdown(net::Clock::now() + 5s); });
        bool closed = false;
        idle->readUntilClose(3s, closed);
        EXPECT_TRUE(closed);
        // Comes after the idle connection has closed. Sent earlier, the rest of the request could
        // be answered before the shutdown had looked at the connection, and the case would show
        // nothing.
        c.finish(*busy);
        const std::string answer = busy->readAnswer(3s);
        EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        busy->readUntilClose(3s, closed);
        EXPECT_TRUE(closed);
        stopper.join();
        EXPECT_EQ(result, net::ShutdownResult::completed);
        EXPECT_EQ(s.server().openConnections(), 0u);
        // finish() can join here because the shutdown has ended serving. The refused connect after
        // it shows that the port is no longer listened on.
        EXPECT_TRUE(s.finish().serverClosed);
        EXPECT_EQ(testing_support::connectTcp(s.port()), -1);
    }
}

// Answers 200; a request for /hold keeps its event loop busy until released.
class HoldingHandler : public net::Handler {
public:
    void serve(net::Response&, const net::Request& request) const override {
        if (request.path != "/hold") return;
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        // The 10 s limit lets the event loop go on even if a test fails before it calls release().
        // The flag is checked under the lock, so a release() that comes before the wait is not
        // lost.
        changed_.wait_for(lock, 10s, [this] { return released_; });
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // serve() is const, so what it locks, waits on or sets has to be mutable. released_ is changed
    // only by release(), which is not const.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool held_ = false;
    bool released_ = false;
};

// The next request of an idle connection arrives while its event loop is busy,
// and the shutdown's look at the connection is queued behind that work. By the
// time the look runs, the request is still in the kernel, or the loop has
// already received it for a read that has not resumed yet: either way the
// connection is not idle.
TEST(Shutdown, KeepsAnIdleConnectionWhoseNextRequestArrivedWhileItsLoopWasBusy) {
    // Declared before the server, which holds only a pointer to it, so that the handler is
    // destroyed after the server has stopped.
    HoldingHandler handler;
    auto options = RunningServer::defaults();
    options.eventLoops = 2;  // loop 0 accepts and shuts down while loop 1 is held
    options.handler = &handler;
    RunningServer s(options);
    // Connections go to the loops in turn: 0, 1, 0, 1.
    auto witness = TlsClient::connect(s.port());
    auto holder = TlsClient::connect(s.port());
    // Only takes loop 0's second turn, so that busy lands on loop 1 next to holder.
    auto spare = TlsClient::connect(s.port());
    auto busy = TlsClient::connect(s.port());
    ASSERT_TRUE(witness && holder && spare && busy);
    spare.reset();  // never asked anything: a shutdown would keep it for 5 s
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    for (TlsClient* c : {witness.get(), busy.get()}) {
        c->write(get);
        ASSERT_FALSE(c->readAnswer().empty());
    }
    holder->write("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    // busy may write only once loop 1 is known to be held; before that, the loop could read and
    // answer the request at once.
    ASSERT_TRUE(handler.waitHeld());
    busy->write(get);
    int unacknowledged = -1;  // until the server's kernel has the request
    // SIOCOUTQ counts the bytes the peer's kernel has not yet acknowledged, so 0 means that the
    // request has arrived, not that the server has read it. The start value of -1 forces at least
    // one query, and if the call keeps failing the check below fails too. The loop gives up after
    // about 5 s.
    for (int i = 0; i < 5000 && unacknowledged != 0; ++i) {
        ::ioctl(busy->fd(), SIOCOUTQ, &unacknowledged);
        if (unacknowledged != 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(unacknowledged, 0);

    net::ShutdownResult result{};
    std::thread stopper([&] { result = s.server().shutdown(net::Clock::now() + 5s); });
    // Loop 0's idle witness closes once the shutdown has queued its look at
    // both loops (loop 1's a moment after loop 0's).
    bool closed = false;
    witness->readUntilClose(3s, closed);
    EXPECT_TRUE(closed);
    // Released any earlier, loop 1 could answer busy's request before the shutdown had queued its
    // look, and the connection would not be in the state under test.
    handler.release();
    for (TlsClient* c : {holder.get(), busy.get()}) {
        const std::string answer = c->readAnswer(3s);
        EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    stopper.join();
    EXPECT_EQ(result, net::ShutdownResult::completed);
}

TEST(Shutdown, ReportsThePassedDeadlineWhenARequestHangs) {
    RunningServer s(RunningServer::defaults());
    auto busy = TlsClient::connect(s.port());
    ASSERT_TRUE(busy);
    // Announces ten body bytes and sends three, so the request stays unfinished and its connection
    // cannot end by being answered.
    busy->write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhel");
    const auto start = net::Clock::now();
    EXPECT_EQ(s.server().shutdown(start + 300ms), net::ShutdownResult::deadlineExceeded);
    // Well before the request's own 3 s deadline, however busy the machine.
    EXPECT_LT(net::Clock::now() - start, 2s);
}

// Uses net::Server directly because RunningServer starts to serve in its constructor. The earlier
// shutdown must be remembered: the later call to serve returns at once on this thread, counts as
// closed rather than failed, and leaves the port at 0.
TEST(Shutdown, BeforeListeningEndsServingQuietly) {
    net::Router router;
    auto options = RunningServer::defaults();
    options.handler = &router;
    net::Server server(options);
    EXPECT_EQ(server.shutdown(net::Clock::now() + 1s), net::ShutdownResult::completed);
    const net::ServeResult result = server.listenAndServeTLS();
    EXPECT_TRUE(result.serverClosed);
    EXPECT_EQ(server.port(), 0);
}

TEST(Serving, FailuresEndServingWithTheirText) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address asks for port 0, so the kernel picks a free one and getsockname() tells which.
    // The socket stays open through all the cases, which keeps that port taken.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t takenPort = ntohs(addr.sin_port);

    const struct {
        const char* name;
        // 0 asks for any free port, so the cases about keys cannot fail because of the port.
        std::uint16_t port;
        std::string keyFile;
        std::string error;
    } cases[] = {
        {"port taken", takenPort, kFixtures + "/ecdsa-key.pem",
         "listen tcp 127.0.0.1:" + std::to_string(takenPort) + ": bind: Address already in use"},
        {"missing key", 0, kFixtures + "/none.pem", "open " + kFixtures + "/none.pem: No such file or directory"},
        {"key of another type", 0, kFixtures + "/rsa-key.pem", "tls: private key type does not match public key type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Router router;
        auto options = RunningServer::defaults();
        options.handler = &router;
        options.port = c.port;
        options.keyFile = c.keyFile;
        net::Server server(options);
        // Runs on the test's own thread, as a failure to start returns at once. The error text is
        // compared in full, including the system's own wording.
        const net::ServeResult result = server.listenAndServeTLS();
        EXPECT_FALSE(result.serverClosed);
        EXPECT_EQ(result.error, c.error);
    }
    ::close(taken);
}

// The server's options take groups as TLS code points, while OpenSSL's client reports the
// negotiated one as a NID. That is why the cases below give the two sides in different constants.
constexpr std::uint16_t kX25519 = net::tlsid::kX25519.code, kP256 = net::tlsid::kSecp256r1.code,
                        kP384 = net::tlsid::kSecp384r1.code, kP521 = net::tlsid::kSecp521r1.code;

TEST(Tls, HandshakesFollowTheConfiguredPolicy) {
    const struct {
        const char* name;
        std::uint16_t minVersion, maxVersion;
        // The groups the server permits. In the TLS 1.2 case with {x25519, P-256, P-384}, a client
        // listing P-384:X25519:P-256 gets P-384, so the client's order decides there.
        std::vector<std::uint16_t> groups;
        // Only the fields a case names differ from the client's defaults. An alpn value is a
        // wire-format list with a length byte before each name: 1 + 8 for http/1.1 and 1 + 6 for
        // spdy/3 make the 16 bytes given.
        ClientOptions client;
        bool succeeds;
        int version;  // negotiated, when it succeeds
        int groupNid;
    } cases[] = {
        {"defaults pick TLS 1.3 and x25519",
         0x0303,
         0x0304,
         {kX25519, kP256, kP384},
         {},
         true,
         TLS1_3_VERSION,
         NID_X25519},
        {"TLS 1.2 client",
         0x0303,
         0x0304,
         {kX25519, kP256, kP384},
         {.maxVersion = TLS1_2_VERSION},
         true,
         TLS1_2_VERSION,
         NID_X25519},
        {"below the minimum", 0x0304, 0x0304, {kX25519}, {.maxVersion = TLS1_2_VERSION}, false, 0, 0},
        {"minimum above maximum", 0x0304, 0x0303, {kX25519}, {}, false, 0, 0},
        {"TLS 1.0 when allowed",
         0x0301,
         0x0304,
         {kX25519},
         {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION},
         true,
         TLS1_VERSION,
         NID_X25519},
        {"hello retry for the permitted group",
         0x0303,
         0x0304,
         {kX25519},
         {.groups = "P-256:X25519"},
         true,
         TLS1_3_VERSION,
         NID_X25519},
        {"only share is a permitted group",
         0x0303,
         0x0304,
         {kP521, kX25519},
         {.groups = "P-521:X25519"},
         true,
         TLS1_3_VERSION,
         NID_secp521r1},
        // An ECDSA P-256 certificate needs a TLS 1.2 client that supports P-256 too.
        {"TLS 1.2 takes the client's order",
         0x0303,
         0x0303,
         {kX25519, kP256, kP384},
         {.maxVersion = TLS1_2_VERSION, .groups = "P-384:X25519:P-256"},
         true,
         TLS1_2_VERSION,
         NID_secp384r1},
        {"no group in common", 0x0303, 0x0304, {kX25519}, {.groups = "P-256:P-384"}, false, 0, 0},
        {"no protocol in common", 0x0303, 0x0304, {kX25519}, {.alpn = std::string("\x06spdy/3", 7)}, false, 0, 0},
        {"http/1.1 by ALPN",
         0x0303,
         0x0304,
         {kX25519},
         {.alpn = std::string("\x08http/1.1\x06spdy/3", 16)},
         true,
         TLS1_3_VERSION,
         NID_X25519},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = RunningServer::defaults();
        options.tls.minVersion = c.minVersion;
        options.tls.maxVersion = c.maxVersion;
        options.tls.groups = c.groups;
        RunningServer s(options);
        std::string error;
        auto client = TlsClient::connect(s.port(), c.client, error);
        // A handshake that fails is the expected result in some cases, so the check compares
        // success with the case's own value and the rest is skipped when there is no client.
        ASSERT_EQ(client != nullptr, c.succeeds) << error;
        if (!client) continue;
        EXPECT_EQ(SSL_version(client->ssl()), c.version);
        EXPECT_EQ(SSL_get_negotiated_group(client->ssl()), c.groupNid);
        client->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer));
    }
}

TEST(Tls, PlainHttpGetsTheFixedReply) {
    RunningServer s(RunningServer::defaults());
    const int fd = testing_support::connectTcp(s.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // Sent on the bare socket without TLS, so the server meets an HTTP method where a ClientHello
    // should begin.
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[512];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
    // The loop above reads until the server closes, which is also what ends the body, as the reply
    // has no Content-Length. Comparing the whole text shows that no TLS alert or other bytes come
    // with it.
    EXPECT_EQ(reply, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    ::close(fd);
}

}  // namespace
