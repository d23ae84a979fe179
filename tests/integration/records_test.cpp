// After the handshake a TLS 1.3 connection's records are sealed and opened by
// the server's own code: real OpenSSL clients must not notice.
#include <regex>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "running_server.hpp"
#include "tls_client.hpp"

namespace {

using namespace std::chrono_literals;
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
    const std::string upload = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "GET /g HTTP/1.1\r\nHost: h\r\n\r\n";

    const struct {
        const char* suite;
        int version;
        const char* groups;
        std::size_t padToBlock;
    } cases[] = {
        {"TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "", 0},
        {"TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, "", 0},
        {"TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, "", 0},
        {"TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "P-521:X25519", 0},  // after a HelloRetryRequest
        {"TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, "", 4096},          // zero padding behind the content
        {"", TLS1_2_VERSION, "", 0},  // stays with OpenSSL throughout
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
        if (*c.suite) { EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client->ssl())), c.suite); }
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
    for (const int kind : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED,
                           SSL_KEY_UPDATE_REQUESTED}) {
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
        {"forged record", [] {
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
