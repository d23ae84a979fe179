// One TlsStream on the server's end of a loopback connection, driven call by
// call from the test, with an OpenSSL client at the other end: what the
// stream's own interface promises, below the connection logic.
#include <memory>
#include <string>

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "net/tls/tls_self_test.hpp"
#include "stream_on_loopback.hpp"

namespace {

using testing_support::exchange;
using testing_support::kOwnRecords;
using testing_support::OwnRecordsFor;
using testing_support::serverContext;
using testing_support::StreamOnLoopback;
using testing_support::TlsClient;

TEST(TlsStream, ReadsIntoBuffersSmallerThanARecord) {
    // Two full records and a short one; read back through buffers of every
    // size up to a record, each an exact heap allocation so that a write
    // past its end is an ASan report and not a silent overrun.
    std::string sent(2 * net::tls13::kMaxPlaintext + 100, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{100}, std::size_t{4096}, net::tls13::kMaxPlaintext - 1}) {
        SCOPED_TRACE(size);
        StreamOnLoopback s;
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        ASSERT_EQ(s.stream().takeOverRecords(), kOwnRecords);
        ASSERT_TRUE(s.client().write(sent));
        std::string received;
        const auto buffer = std::make_unique<char[]>(size);
        while (received.size() < sent.size()) {
            std::size_t n = 0;
            ASSERT_EQ(s.run(s.stream().readSome(buffer.get(), size, n)), net::IoStatus::ok);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, size);
            received.append(buffer.get(), n);
        }
        EXPECT_EQ(received, sent);
    }
}

// A wake ends a read waiting for the peer, and only that: the read says so,
// and the stream goes on as if nothing happened, on either record layer.
TEST(TlsStream, AWakeEndsAWaitingReadAndNothingElse) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        testing_support::ClientOptions options;
        options.maxVersion = version;
        StreamOnLoopback s(options);
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        s.stream().takeOverRecords();

        s.stream().wake();  // no read waits: nothing to end
        exchange(s);

        char buffer[64];
        std::size_t n = 0;
        const auto read = s.start(s.stream().readSome(buffer, sizeof buffer, n));
        s.runFor(std::chrono::milliseconds(50));
        ASSERT_FALSE(read->has_value()) << "the read waits for the peer";
        s.stream().wake();
        EXPECT_EQ(s.finish(read, std::chrono::seconds(2)), net::IoStatus::woken);
        exchange(s);
        exchange(s);
    }
}

TEST(TlsStream, OurRecordsContinueAfterAnyNumberOfTickets) {
    // Our sealing goes on from the count of records OpenSSL sealed (the
    // tickets): a count off by one and the client could not open our answer.
    static int count = 0;
    for (const int tickets : {0, 1, 3}) {
        SCOPED_TRACE(tickets);
        count = tickets;
        StreamOnLoopback s({}, [](SSL_CTX* ctx) { SSL_CTX_set_num_tickets(ctx, static_cast<std::size_t>(count)); });
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        ASSERT_EQ(s.stream().takeOverRecords(), kOwnRecords);
        exchange(s);
    }
}

// A TLS 1.3 handshake ends with the session ticket, and the ticket leaves
// with it: a client that goes right after its handshake has it, whichever
// records the connection goes on with, whatever the server does next.
TEST(TlsStream, TheTicketLeavesWithTheHandshake) {
    const auto hasTicket = [](TlsClient& c) { return SSL_SESSION_has_ticket(SSL_get_session(c.ssl())) == 1; };
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "our records" : "OpenSSL's records");
        const OwnRecordsFor records(own);
        StreamOnLoopback s;
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        // Nothing but the handshake has run on the server's side.
        const int fd = s.client().fd();
        pollfd arrived{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&arrived, 1, 1000), 1) << "nothing for the client after the handshake";
        // Without blocking: the ticket is all there is to read.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        char sink[64];
        std::size_t n = 0;
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(SSL_read_ex(s.client().ssl(), sink, sizeof sink, &n), 1) << "data before any request";
            if (hasTicket(s.client())) break;
            ::poll(&arrived, 1, 50);
        }
        ERR_clear_error();
        ::fcntl(fd, F_SETFL, flags);
        EXPECT_TRUE(hasTicket(s.client()));
        ASSERT_EQ(s.stream().takeOverRecords(), own && kOwnRecords);
        exchange(s);
    }
}

TEST(TlsStream, SwitchedOffEveryConnectionKeepsOpenSslsRecords) {
    const OwnRecordsFor openSsl(false);
    StreamOnLoopback s;
    ASSERT_EQ(s.handshake(), net::IoStatus::ok);
    EXPECT_FALSE(s.stream().takeOverRecords());
    EXPECT_NE(s.stream().ssl(), nullptr);
    exchange(s);
}

TEST(TlsStream, SelfTestPassesWithTheServersContext) {
    if (!kOwnRecords) GTEST_SKIP() << "our records are off in this build";
    const net::TlsContext context = serverContext();
    EXPECT_EQ(net::selfTestOwnRecords(context.ctx.get()), "");
    // With TLS 1.3 off there is nothing to test.
    net::TlsSettings tls12;
    tls12.maxVersion = 0x0303;
    const net::TlsContext old = serverContext(tls12);
    ASSERT_TRUE(old.ctx);
    EXPECT_EQ(net::selfTestOwnRecords(old.ctx.get()), "");
}

}  // namespace
