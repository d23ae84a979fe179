// One TlsStream on the server's end of a loopback connection, driven call by
// call from the test, with an OpenSSL client at the other end: what the
// stream's own interface promises, below the connection logic.
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tls/key_pair.hpp"
#include "net/tls/tls_policy.hpp"
#include "net/tls/tls_self_test.hpp"
#include "net/tls/tls_stream.hpp"
#include "running_server.hpp"
#include "tls_client.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::ClientOptions;
using testing_support::kFixtures;
using testing_support::TlsClient;

// A test build in which every connection keeps OpenSSL's records.
#ifdef TRIVANE_OPENSSL_RECORDS
constexpr bool kOwnRecords = false;
#else
constexpr bool kOwnRecords = true;
#endif

// The server's context with the ECDSA fixture, prepared as the server prepares it.
net::TlsContext serverContext(const net::TlsSettings& settings = {}) {
    net::Result<net::KeyPair> keyPair =
        net::loadX509KeyPair(kFixtures + "/ecdsa-cert.pem", kFixtures + "/ecdsa-key.pem");
    EXPECT_TRUE(keyPair.ok()) << keyPair.error();
    if (!keyPair.ok()) return {};
    net::Result<net::TlsContext> tls = net::makeServerContext(settings, std::move(keyPair).value());
    EXPECT_TRUE(tls.ok()) << tls.error();
    if (!tls.ok()) return {};
    net::TlsStream::prepareContext(tls.value().ctx.get());
    return std::move(tls).value();
}

class StreamOnLoopback {
public:
    // `adjust`: changes to the server's context before the handshake.
    explicit StreamOnLoopback(const ClientOptions& options = {}, void (*adjust)(SSL_CTX*) = nullptr) {
        context_ = serverContext();
        if (adjust) adjust(context_.ctx.get());
        net::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        std::string error;
        std::thread connecting([&] { client_ = TlsClient::connect(acceptor.local_endpoint().port(), options, error); });
        stream_.emplace(acceptor.accept(), context_.ctx.get());
        handshake_ = run(stream_->handshake());
        connecting.join();
        EXPECT_TRUE(client_) << error;
    }

    // Runs one call of the stream to its end.
    template <typename T>
    T run(asio::awaitable<T> call) {
        std::optional<T> result;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { result = co_await std::move(call); }, asio::detached);
        io_.restart();
        io_.run();
        return *result;
    }

    net::IoStatus handshake() const { return handshake_; }
    net::TlsStream& stream() { return *stream_; }
    TlsClient& client() { return *client_; }

private:
    asio::io_context io_;
    net::TlsContext context_;
    std::optional<net::TlsStream> stream_;
    std::unique_ptr<TlsClient> client_;
    net::IoStatus handshake_ = net::IoStatus::failed;
};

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

}  // namespace

namespace {

// A request one way, an answer the other, through whichever records the stream has.
void exchange(StreamOnLoopback& s) {
    ASSERT_TRUE(s.client().write("ping"));
    char buffer[64];
    std::size_t n = 0;
    ASSERT_EQ(s.run(s.stream().readSome(buffer, sizeof buffer, n)), net::IoStatus::ok);
    EXPECT_EQ(std::string(buffer, n), "ping");
    ASSERT_EQ(s.run(s.stream().write("pong\r\n\r\n")), net::IoStatus::ok);
    EXPECT_EQ(s.client().readAnswer(), "pong\r\n\r\n");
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

// A TLS 1.3 handshake ends with the session ticket. It rides with the first
// answer when the request was already there, and goes out before the stream
// first waits to read, so a client that waits for it before it asks gets it.
TEST(TlsStream, TheTicketGoesWithTheFirstAnswerOrBeforeTheFirstWait) {
    const auto hasTicket = [](TlsClient& c) { return SSL_SESSION_has_ticket(SSL_get_session(c.ssl())) == 1; };
    {
        SCOPED_TRACE("request already there");
        StreamOnLoopback s;
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        ASSERT_TRUE(s.client().write("ping"));
        // Loopback may hand the bytes over a little later than the write returns.
        pollfd arrived{s.stream().socket().native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 2000), 1);
        ASSERT_EQ(s.stream().takeOverRecords(), kOwnRecords);
        char buffer[64];
        std::size_t n = 0;
        ASSERT_EQ(s.run(s.stream().readSome(buffer, sizeof buffer, n)), net::IoStatus::ok);
        if (kOwnRecords) {
            char peek;
            EXPECT_EQ(::recv(s.client().fd(), &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the ticket went alone";
        }
        ASSERT_EQ(s.run(s.stream().write("pong\r\n\r\n")), net::IoStatus::ok);
        EXPECT_EQ(s.client().readAnswer(), "pong\r\n\r\n");
        EXPECT_TRUE(hasTicket(s.client()));
    }
    {
        SCOPED_TRACE("client waits for the ticket");
        StreamOnLoopback s;
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        ASSERT_EQ(s.stream().takeOverRecords(), kOwnRecords);
        bool ticketFirst = false;
        std::thread client([&] {
            // Without blocking: the ticket is all there is to read.
            const int fd = s.client().fd();
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            char sink[64];
            std::size_t n = 0;
            pollfd readable{fd, POLLIN, 0};
            for (int i = 0; i < 40 && !hasTicket(s.client()); ++i)
                if (::poll(&readable, 1, 50) == 1) SSL_read_ex(s.client().ssl(), sink, sizeof sink, &n);
            ERR_clear_error();
            ::fcntl(fd, F_SETFL, flags);
            ticketFirst = hasTicket(s.client());
            s.client().write("ping");
        });
        char buffer[64];
        std::size_t n = 0;
        const net::IoStatus read = s.run(s.stream().readSome(buffer, sizeof buffer, n));
        client.join();
        ASSERT_EQ(read, net::IoStatus::ok);
        EXPECT_EQ(std::string(buffer, n), "ping");
        EXPECT_TRUE(ticketFirst);
    }
}

TEST(TlsStream, SwitchedOffEveryConnectionKeepsOpenSslsRecords) {
    const bool before = net::TlsStream::ownRecordsEnabled();
    net::TlsStream::setOwnRecords(false);
    StreamOnLoopback s;
    ASSERT_EQ(s.handshake(), net::IoStatus::ok);
    EXPECT_FALSE(s.stream().takeOverRecords());
    EXPECT_NE(s.stream().ssl(), nullptr);
    exchange(s);
    net::TlsStream::setOwnRecords(before);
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
