// After the handshake a TLS 1.3 connection's records are sealed and opened by
// the server's own code: real OpenSSL clients must not notice.
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls_ids.hpp"
#include "running_server.hpp"
#include "tests/support/literal_sealer.hpp"
#include "tls_client.hpp"

namespace {

using namespace std::chrono_literals;
using net::tlsid::kAes128GcmSha256;
using net::tlsid::kAes256GcmSha384;
using net::tlsid::kChacha20Poly1305Sha256;
using testing_support::ClientOptions;
using testing_support::RunningServer;
using testing_support::TlsClient;

const std::regex kOkAnswer("HTTP/1\\.1 200 OK\r\nDate: [^\r]+ GMT\r\nContent-Length: 0\r\n\r\n");

std::unique_ptr<TlsClient> connect(const RunningServer& s, const ClientOptions& options) {
    std::string error;
    auto client = TlsClient::connect(s.port(), options, error);
    EXPECT_TRUE(client) << error;
    return client;
}

TEST(Records, EverySuiteCarriesSmallAndLargeRequests) {
    RunningServer s(RunningServer::defaults());
    // A body of many full records, then a burst of small requests in one write.
    const std::string body(100'000, 'b');
    const std::string upload =
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "GET /g HTTP/1.1\r\nHost: h\r\n\r\n";

    const struct {
        const char* suite;
        int version;
        const char* groups;
        std::size_t padToBlock;
    } cases[] = {
        {kAes128GcmSha256.name, TLS1_3_VERSION, "", 0},
        {kAes256GcmSha384.name, TLS1_3_VERSION, "", 0},
        {kChacha20Poly1305Sha256.name, TLS1_3_VERSION, "", 0},
        {kAes128GcmSha256.name, TLS1_3_VERSION, "P-521:X25519", 0},  // after a HelloRetryRequest
        {kAes256GcmSha384.name, TLS1_3_VERSION, "", 4096},           // zero padding behind the content
        {"", TLS1_2_VERSION, "", 0},                                 // stays with OpenSSL throughout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.suite) + " " + c.groups + " " + std::to_string(c.padToBlock));
        ClientOptions options;
        options.suites13 = c.suite;
        options.groups = c.groups;
        options.padToBlock = c.padToBlock;
        options.minVersion = options.maxVersion = c.version;
        auto client = connect(s, options);
        ASSERT_TRUE(client);
        if (*c.suite) {
            EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client->ssl())), c.suite);
        }
        ASSERT_TRUE(client->write(upload));
        EXPECT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer));
        ASSERT_TRUE(client->write(burst));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer)) << i;
    }
}

TEST(Records, KeyUpdatesInBothDirections) {
    RunningServer s(RunningServer::defaults());
    auto client = connect(s, ClientOptions{});
    ASSERT_TRUE(client);
    // Counts the KeyUpdates the server sends.
    static int received = 0;
    received = 0;
    SSL_set_msg_callback(client->ssl(), [](int writing, int, int type, const void* buf, size_t len, SSL*, void*) {
        if (!writing && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 24)
            ++received;
    });
    for (const int kind :
         {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
        SCOPED_TRACE(kind);
        // The client's next write carries its KeyUpdate; a requested one makes
        // the server move its own keys on before it answers.
        ASSERT_EQ(SSL_key_update(client->ssl(), kind), 1);
        ASSERT_TRUE(client->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer));
    }
    EXPECT_EQ(received, 3);
}

TEST(Records, FaultsAndCloseNotifyEndTheConnectionWithoutAnAnswer) {
    RunningServer s(RunningServer::defaults());
    const struct {
        const char* name;
        std::string raw;  // sent on the socket as it is, past the client's TLS
    } cases[] = {
        {"forged record",
         [] {
             std::string r("\x17\x03\x03\x00\x30", 5);
             r.resize(5 + 0x30);
             RAND_bytes(reinterpret_cast<unsigned char*>(r.data() + 5), 0x30);
             return r;
         }()},
        {"plaintext alert", std::string("\x15\x03\x03\x00\x02\x01\x00", 7)},
        {"oversized record", std::string("\x17\x03\x03\x48\x01", 5) + std::string(64, 'x')},
        {"close_notify", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect(s, ClientOptions{});
        ASSERT_TRUE(client);
        if (c.raw.empty()) {
            SSL_shutdown(client->ssl());
        } else {
            ASSERT_EQ(::send(client->fd(), c.raw.data(), c.raw.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.raw.size()));
        }
        // A request behind the fault must not be answered.
        client->write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        bool closed = false;
        const std::string rest = client->readUntilClose(2s, closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(rest, "");
    }
}

}  // namespace

// ------------------------------------------------- how connections end

namespace {

using testing_support::innerPlaintext;
using testing_support::keyUpdateMessage;
using testing_support::LiteralSealer;
namespace tls13 = net::tls13;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// A test build in which every connection keeps OpenSSL's records.
#ifdef TRIVANE_OPENSSL_RECORDS
constexpr bool kOpenSslRecords = true;
#else
constexpr bool kOpenSslRecords = false;
#endif

net::ServerOptions quickDeadlines() {
    net::ServerOptions o = RunningServer::defaults();
    o.timings.idleTimeout = 300ms;
    o.timings.readTimeout = 600ms;
    return o;
}

ClientOptions version(int v) {
    ClientOptions options;
    options.minVersion = options.maxVersion = v;
    return options;
}

TEST(Records, CloseNotifyBeforeTheServerClosesItsSide) {
    // The server's side closes in each of these ways; the client must see
    // close_notify before the end of the stream, over our records (TLS 1.3)
    // and OpenSSL's (TLS 1.2).
    enum class End { idleDeadline, readDeadline, peersCloseNotify, shutdownWhileIdle, answerWithClose };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"idle deadline", End::idleDeadline},
        {"read deadline, half a request", End::readDeadline},
        {"the peer's close_notify", End::peersCloseNotify},
        {"shutdown of an idle connection", End::shutdownWhileIdle},
        {"Connection: close", End::answerWithClose},
    };
    for (const int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (v == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
            RunningServer s(quickDeadlines());
            auto client = connect(s, version(v));
            ASSERT_TRUE(client);
            if (c.end != End::readDeadline) {
                ASSERT_TRUE(client->write(c.end == End::answerWithClose
                                              ? "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                                              : kRequest));
                ASSERT_TRUE(std::regex_search(client->readAnswer(), std::regex("^HTTP/1\\.1 200 OK")));
            }
            std::thread shutdown;
            switch (c.end) {
                case End::readDeadline: ASSERT_TRUE(client->write("GET / HTTP/1.1\r\nHo")); break;
                case End::peersCloseNotify: ASSERT_EQ(SSL_shutdown(client->ssl()), 0); break;
                case End::shutdownWhileIdle:
                    shutdown = std::thread([&s] { s.server().shutdown(net::Clock::now() + 2s); });
                    break;
                default: break;
            }
            bool closed = false;
            EXPECT_EQ(client->readUntilClose(2s, closed), "");
            EXPECT_TRUE(closed);
            EXPECT_TRUE(client->sawCloseNotify());
            EXPECT_EQ(client->alertsReceived(), std::vector<std::uint8_t>{0});  // close_notify, and nothing else
            if (shutdown.joinable()) shutdown.join();
        }
    }
}

TEST(Records, NegotiatedMaxFragmentLengthHolds) {
    // The client refuses records over the length it asked for ("data length
    // too long"); 30 pipelined answers need more than one such record.
    RunningServer s(RunningServer::defaults());
    std::string burst;
    for (int i = 0; i < 30; ++i) burst += kRequest;
    for (const int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(v);
        ClientOptions options = version(v);
        options.maxFragmentLength = TLSEXT_max_fragment_length_512;
        auto client = connect(s, options);
        ASSERT_TRUE(client);
        ASSERT_EQ(SSL_SESSION_get_max_fragment_length(SSL_get_session(client->ssl())), TLSEXT_max_fragment_length_512);
        ASSERT_TRUE(client->write(burst));
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer)) << i;
        // And what the client may send it: one record of 512 bytes is read,
        // one of 513 ends the connection with record_overflow.
        if (v == TLS1_3_VERSION) {
            for (const std::size_t size : {std::size_t{512}, std::size_t{513}}) {
                auto raw = connect(s, options);
                ASSERT_TRUE(raw);
                LiteralSealer sealer(raw->trafficSecret());
                const std::string padded = kRequest.substr(0, kRequest.size() - 2) +
                                           "X: " + std::string(size - kRequest.size() - 5, 'x') + "\r\n\r\n";
                ASSERT_EQ(padded.size(), size);
                const std::string record = sealer.seal(innerPlaintext(padded, 23));
                ASSERT_EQ(::send(raw->fd(), record.data(), record.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(record.size()));
                if (size == 512) {
                    EXPECT_TRUE(std::regex_match(raw->readAnswer(), kOkAnswer));
                } else {
                    bool closed = false;
                    EXPECT_EQ(raw->readUntilClose(2s, closed), "");
                    EXPECT_EQ(raw->alertsReceived(), std::vector<std::uint8_t>{22});
                }
            }
        }
    }
}

TEST(Records, KeyUpdateRequestIsAnsweredWithoutWaitingForData) {
    // RFC 8446 section 4.6.3 allows either; OpenSSL 3.0 waits for its next
    // write (docs/architecture.md, "Where our records differ from OpenSSL 3.0's").
    RunningServer s(RunningServer::defaults());
    ClientOptions options = version(TLS1_3_VERSION);
    options.suites13 = kAes128GcmSha256.name;
    auto client = connect(s, options);
    ASSERT_TRUE(client);
    LiteralSealer sealer(client->trafficSecret());
    const std::string record = sealer.seal(innerPlaintext(keyUpdateMessage(1), 22));
    ASSERT_EQ(::send(client->fd(), record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(client->readAnswer(500ms), "");  // no request, no answer: only records without data
    EXPECT_EQ(client->keyUpdatesReceived(), kOpenSslRecords ? 0 : 1);
}

// Records of our own making, sealed under the client's keys behind its
// OpenSSL's back: each case sends them, then a request, and expects the
// answer or the alert that ends the connection.
TEST(Records, WhatThePeersRecordsGetBack) {
    RunningServer s(RunningServer::defaults());
    struct Sent {
        std::string inner;
        bool updateAfter = false;  // a KeyUpdate ends in this record: the client's keys move on
    };
    const auto data = [](const std::string& content) { return Sent{innerPlaintext(content, 23)}; };
    const auto handshake = [](const std::string& content, bool updateAfter = false) {
        return Sent{innerPlaintext(content, 22), updateAfter};
    };
    const auto repeat = [](const Sent& one, std::size_t n) { return std::vector<Sent>(n, one); };
    const std::string max(tls13::kMaxPlaintext, 'm');
    constexpr int kAnswered = -1;
    constexpr int kSame = -2;
    const std::size_t cap = tls13::RecordReader::kMaxEmptyInARow;
    const struct {
        const char* name;
        std::vector<Sent> records;
        int expected;  // an alert description, or kAnswered
        // What a build with OpenSSL's records gets where it differs (docs/architecture.md,
        // "Where our records differ from OpenSSL 3.0's").
        int withOpenSslRecords = kSame;
        int serverKeyUpdates = 0;
    } cases[] = {
        {"all-zero inner plaintext", {{std::string(8, '\0')}}, 10},
        {"plaintext over 2^14", {data(max + "m")}, 22},
        {"plaintext of 2^14 - 8 with 9 bytes of padding", {{innerPlaintext(max.substr(8), 23, 9)}}, 22, kAnswered},
        {"request_update 2", {handshake(keyUpdateMessage(2))}, 47},
        {"alert of three bytes", {{innerPlaintext(std::string("\x01\x00\x00", 3), 21)}}, 50, 10},
        {"empty alert", {{innerPlaintext("", 21)}}, 10},
        {"KeyUpdate of length 2", {handshake(std::string("\x18\x00\x00\x02\x00\x00", 6))}, 50, 47},
        {"empty records up to the cap", repeat(data(""), cap), kAnswered},
        {"one empty record too many", repeat(data(""), cap + 1), 10},
        {"KeyUpdates up to the cap", repeat(handshake(keyUpdateMessage(0), true), cap), kAnswered},
        {"one KeyUpdate too many", repeat(handshake(keyUpdateMessage(0), true), cap + 1), 10, kAnswered},
        {"KeyUpdate split over two records",
         {handshake(keyUpdateMessage(1).substr(0, 3)), handshake(keyUpdateMessage(1).substr(3), true)},
         kAnswered,
         kSame,
         1},
        {"each KeyUpdate asking for ours is answered", repeat(handshake(keyUpdateMessage(1), true), 3), kAnswered,
         kSame, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int expected = kOpenSslRecords && c.withOpenSslRecords != kSame ? c.withOpenSslRecords : c.expected;
        ClientOptions options = version(TLS1_3_VERSION);
        options.suites13 = kAes128GcmSha256.name;  // the one LiteralSealer seals with
        auto client = connect(s, options);
        ASSERT_TRUE(client);
        LiteralSealer sealer(client->trafficSecret());
        std::string wire;
        for (const Sent& r : c.records) {
            wire += sealer.seal(r.inner);
            if (r.updateAfter) {
                ASSERT_TRUE(sealer.update());
            }
        }
        wire += sealer.seal(innerPlaintext(kRequest, 23));
        ASSERT_EQ(::send(client->fd(), wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
        if (expected == kAnswered) {
            EXPECT_TRUE(std::regex_match(client->readAnswer(), kOkAnswer));
            EXPECT_EQ(client->keyUpdatesReceived(), c.serverKeyUpdates);
        } else {
            bool closed = false;
            EXPECT_EQ(client->readUntilClose(2s, closed), "");  // the request behind the fault is not answered
            EXPECT_TRUE(closed);
            EXPECT_EQ(client->alertsReceived(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(expected)});
        }
    }
}

}  // namespace
