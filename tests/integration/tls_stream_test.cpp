// One TlsStream on the server's end of a loopback connection, driven call by
// call from the test, with an OpenSSL client at the other end: what the
// stream's own interface promises, below the connection logic.
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/key_pair.hpp"
#include "net/tls_policy.hpp"
#include "net/tls_stream.hpp"
#include "running_server.hpp"
#include "tls_client.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::ClientOptions;
using testing_support::kFixtures;
using testing_support::TlsClient;

class StreamOnLoopback {
public:
    explicit StreamOnLoopback(const ClientOptions& options = {}) {
        net::TlsContextResult tls = net::makeServerContext(
            net::TlsSettings{}, net::loadX509KeyPair(kFixtures + "/ecdsa-cert.pem", kFixtures + "/ecdsa-key.pem").pair);
        EXPECT_TRUE(tls.ok()) << tls.error;
        context_ = std::move(tls.context);
        net::TlsStream::prepareContext(context_.ctx.get());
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
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result = co_await std::move(call); }, asio::detached);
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
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, net::tls13::kMaxPlaintext - 1}) {
        SCOPED_TRACE(size);
        StreamOnLoopback s;
        ASSERT_EQ(s.handshake(), net::IoStatus::ok);
        ASSERT_TRUE(s.stream().takeOverRecords());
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
