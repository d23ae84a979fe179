// One TlsStream on the server's end of a loopback connection, driven call by
// call from the test, with an OpenSSL client at the other end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tls/key_pair.hpp"
#include "net/tls/tls_policy.hpp"
#include "net/tls/tls_stream.hpp"
#include "running_server.hpp"
#include "tls_client.hpp"

namespace testing_support {

// A test build in which every connection keeps OpenSSL's records.
#ifdef TRIVANE_OPENSSL_RECORDS
inline constexpr bool kOwnRecords = false;
#else
inline constexpr bool kOwnRecords = true;
#endif

// TlsStream::setOwnRecords for the life of one object, then back as it was.
class OwnRecordsFor {
public:
    explicit OwnRecordsFor(bool enabled) : before_(net::TlsStream::ownRecordsEnabled()) {
        net::TlsStream::setOwnRecords(enabled);
    }
    ~OwnRecordsFor() { net::TlsStream::setOwnRecords(before_); }
    OwnRecordsFor(const OwnRecordsFor&) = delete;
    OwnRecordsFor& operator=(const OwnRecordsFor&) = delete;

private:
    bool before_;
};

// The server's context with the ECDSA fixture, prepared as the server prepares it.
inline net::TlsContext serverContext(const net::TlsSettings& settings = {}) {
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
    // The result of a call started with start(), once it has ended.
    template <typename T>
    using Pending = std::shared_ptr<std::optional<T>>;

    // `adjust`: changes to the server's context before the handshake.
    explicit StreamOnLoopback(const ClientOptions& options = {}, void (*adjust)(SSL_CTX*) = nullptr) {
        namespace asio = boost::asio;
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
    ~StreamOnLoopback() {
        // A call a failed test left waiting ends before the stream goes.
        if (stream_) stream_->stop();
        io_.restart();
        io_.run_for(std::chrono::seconds(1));
    }
    StreamOnLoopback(const StreamOnLoopback&) = delete;
    StreamOnLoopback& operator=(const StreamOnLoopback&) = delete;

    // Runs one call of the stream to its end.
    template <typename T>
    T run(boost::asio::awaitable<T> call) {
        Pending<T> result = start(std::move(call));
        io_.restart();
        io_.run();
        return **result;
    }

    // Runs one call, but stops the stream after `limit`: a call that would
    // wait longer ends `aborted` then.
    template <typename T>
    T run(boost::asio::awaitable<T> call, std::chrono::milliseconds limit) {
        return finish(start(std::move(call)), limit);
    }

    // Spawns a call without running it: runFor() and finish() drive it.
    template <typename T>
    Pending<T> start(boost::asio::awaitable<T> call) {
        namespace asio = boost::asio;
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(
            io_,
            [result, call = std::move(call)]() mutable -> asio::awaitable<void> { *result = co_await std::move(call); },
            asio::detached);
        return result;
    }
    void runFor(std::chrono::milliseconds time) {
        io_.restart();
        io_.run_for(time);
    }
    template <typename T>
    T finish(const Pending<T>& result, std::chrono::milliseconds limit) {
        boost::asio::steady_timer timer(io_, limit);
        timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) stream_->stop();
        });
        io_.restart();
        while (!result->has_value() && io_.run_one()) {}
        timer.cancel();
        io_.restart();
        io_.poll();  // the timer's cancellation
        return **result;
    }

    net::IoStatus handshake() const { return handshake_; }
    net::TlsStream& stream() { return *stream_; }
    TlsClient& client() { return *client_; }

private:
    boost::asio::io_context io_;
    net::TlsContext context_;
    std::optional<net::TlsStream> stream_;
    std::unique_ptr<TlsClient> client_;
    net::IoStatus handshake_ = net::IoStatus::failed;
};

// A request one way, an answer the other, through whichever records the stream has.
inline void exchange(StreamOnLoopback& s) {
    ASSERT_TRUE(s.client().write("ping"));
    char buffer[64];
    std::size_t n = 0;
    ASSERT_EQ(s.run(s.stream().readSome(buffer, sizeof buffer, n)), net::IoStatus::ok);
    EXPECT_EQ(std::string(buffer, n), "ping");
    ASSERT_EQ(s.run(s.stream().write("pong\r\n\r\n")), net::IoStatus::ok);
    EXPECT_EQ(s.client().readAnswer(), "pong\r\n\r\n");
}

}  // namespace testing_support
