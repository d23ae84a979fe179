// The TLS policy as a client sees it on the wire: which version, suite,
// group and protocol the server picks, and what it refuses with which alert.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "client_hello.hpp"
#include "net/tls/tls_ids.hpp"
#include "running_server.hpp"
#include "tls_client.hpp"

namespace {

using testing_support::describe;
using testing_support::exchangeHello;
using testing_support::HelloOptions;
using testing_support::kFixtures;
using testing_support::RunningServer;
using testing_support::ServerFlight;
using testing_support::TlsClient;
using Kind = ServerFlight::Kind;

// Alert descriptions as they go over the wire; expectFlight compares them with the second byte of
// the alert that the server sends.
constexpr std::uint8_t kHandshakeFailure = 40;
constexpr std::uint8_t kProtocolVersion = 70;
constexpr std::uint8_t kNoApplicationProtocol = 120;

// The codes come from the server's own id table, so the groups a policy permits and those a hello
// offers carry the same numbers.
constexpr std::uint16_t kX25519 = net::tlsid::kX25519.code, kP256 = net::tlsid::kSecp256r1.code,
                        kP384 = net::tlsid::kSecp384r1.code, kP521 = net::tlsid::kSecp521r1.code;
// Hybrid post-quantum groups. The cases below put them into client hellos but not into a permitted
// list, so a correct server has to pass over them.
constexpr std::uint16_t kX25519MlKem768 = 0x11EC, kX25519Kyber768 = 0x6399;

// What a case varies on the server. Cases use designated initializers, so a field left out keeps
// its default: {.key = "rsa"} still means TLS 1.2 to 1.3 with three groups.
struct Policy {
    std::uint16_t minVersion = 0x0303;
    std::uint16_t maxVersion = 0x0304;
    // A set of permitted groups, not a ranking: the first TLS 1.3 case permits P-521 ahead of
    // X25519 and still expects X25519.
    std::vector<std::uint16_t> groups = {kX25519, kP256, kP384};
    std::string key = "ecdsa";  // fixture prefix of the certificate and key
};

// Starts from the shared defaults and replaces just the TLS range, the groups and the key pair.
// Certificate and key must come from the same prefix to match: "rsa" gives rsa-cert.pem and
// rsa-key.pem.
net::ServerOptions serverOptions(const Policy& policy) {
    auto o = RunningServer::defaults();
    o.tls.minVersion = policy.minVersion;
    o.tls.maxVersion = policy.maxVersion;
    o.tls.groups = policy.groups;
    o.certFile = kFixtures + "/" + policy.key + "-cert.pem";
    o.keyFile = kFixtures + "/" + policy.key + "-key.pem";
    return o;
}

// Starts a server for this one hello and stops it on return, so no case can see tickets or other
// state left by an earlier one.
ServerFlight answerTo(const Policy& policy, const HelloOptions& hello) {
    RunningServer s(serverOptions(policy));
    return exchangeHello(s.port(), testing_support::buildClientHello(hello));
}

// What the server's first flight must show; fields left at zero are not checked.
struct Expected {
    // The kind is compared in every case, so a default Expected already demands a ServerHello
    // rather than a retry or an alert.
    Kind kind = Kind::serverHello;
    std::uint16_t version = 0;
    std::uint16_t suite = 0;
    std::uint16_t group = 0;
    // Compared whenever kind is alert, even at zero, which is why refusals are built through
    // refused().
    std::uint8_t alert = 0;
};

// Uses EXPECT throughout, so one run reports each field that differs, and each message carries the
// whole flight as described.
void expectFlight(const ServerFlight& got, const Expected& want) {
    const std::string seen = describe(got);
    EXPECT_EQ(got.kind, want.kind) << seen;
    if (want.version) {
        EXPECT_EQ(got.version, want.version) << seen;
    }
    if (want.suite) {
        EXPECT_EQ(got.suite, want.suite) << seen;
    }
    if (want.group) {
        EXPECT_EQ(got.group, want.group) << seen;
    }
    // Level 2 is fatal: a refusal sent as a mere warning fails here even with the right
    // description.
    if (want.kind == Kind::alert) {
        EXPECT_EQ(got.alertLevel, 2) << seen;
        EXPECT_EQ(got.alertDescription, want.alert) << seen;
    }
}

Expected refused(std::uint8_t alert) { return {.kind = Kind::alert, .alert = alert}; }

// Groups and shares are separate on purpose: a hello may support a group without sending a share
// for it, which is what provokes a retry, or send a share with no supported groups at all.
HelloOptions tls13Hello(std::vector<std::uint16_t> groups, std::vector<std::uint16_t> shares) {
    HelloOptions o;
    o.groups = std::move(groups);
    o.keyShares = std::move(shares);
    return o;
}

HelloOptions tls13Suites(std::vector<std::uint16_t> suites) {
    HelloOptions o;
    o.suites = std::move(suites);
    return o;
}

// Replaces just the suites of the standard TLS 1.2 hello, so a refusal can be put down to the
// suite list.
HelloOptions tls12Suites(std::vector<std::uint16_t> suites) {
    HelloOptions o = testing_support::tls12Hello();
    o.suites = std::move(suites);
    return o;
}

// Offers a single version up to TLS 1.2 through the hello's legacy version field. TLS 1.3 can't be
// offered this way, so the version test builds that hello separately.
HelloOptions olderHello(std::uint16_t version) {
    HelloOptions o = testing_support::tls12Hello();
    o.legacyVersion = version;
    if (version < 0x0303) o.signatureAlgorithms.clear();  // a TLS 1.2 extension
    return o;
}

// Puts a length byte before each name: {"h2", "http/1.1"} becomes "\x02h2\x08http/1.1". A name
// must have 1 to 255 bytes for that byte to hold its size. An empty list gives an empty string,
// which ClientOptions takes as no ALPN.
std::string alpnWire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const std::string& p : protocols) wire += static_cast<char>(p.size()) + p;
    return wire;
}

// OpenSSL hands out a pointer into the connection's own memory, so the name is copied. With
// nothing selected the length is 0 and the result is empty, matching the empty `selected` in the
// cases.
std::string selectedAlpn(const SSL* ssl) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    return std::string(reinterpret_cast<const char*>(proto), len);
}

// Gives OpenSSL's name for the suite, such as "ECDHE-RSA-AES128-GCM-SHA256", not the standard's
// TLS_ form. Call it after the handshake, once a suite is in use.
std::string cipherName(const SSL* ssl) { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)); }

// rfind from position 0 tests the prefix without searching further. A timeout or an early close
// makes readAnswer() return an empty string, which fails the same test.
bool answersRequest(TlsClient& client) {
    return client.write("GET / HTTP/1.1\r\nHost: h\r\n\r\n") &&
           client.readAnswer().rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// The server weighs the shares it was sent before the groups merely supported: with X25519 and
// P-256 both supported but a share for P-256 alone, it takes P-256 and saves the round trip of a
// retry. A retry comes when no share is usable but a supported group is. When neither is, the
// handshake fails.
TEST(TlsGroups, Tls13TakesTheBestRankedPermittedShareElseRetries) {
    const struct {
        const char* name;
        std::vector<std::uint16_t> permitted, groups, shares;
        Expected want;
    } cases[] = {
        {"rank beats the client's order of shares",
         {kP521, kX25519},
         {kP521, kX25519},
         {kP521, kX25519},
         {.group = kX25519}},
        {"rank among shares, not among all supported", {kX25519, kP256}, {kX25519, kP256}, {kP256}, {.group = kP256}},
        {"P-384 share over P-521", {kX25519, kP384, kP521}, {kX25519, kP521, kP384}, {kP521, kP384}, {.group = kP384}},
        {"a share for an unpermitted group is ignored",
         {kX25519},
         {kP256, kX25519},
         {kP256},
         {.kind = Kind::helloRetryRequest, .group = kX25519}},
        {"retry names the best-ranked supported group",
         {kP384, kP521},
         {kP521, kP384, kX25519},
         {kX25519},
         {.kind = Kind::helloRetryRequest, .group = kP384}},
        {"hybrid listed first is never chosen",
         {kX25519, kP256, kP384},
         {kX25519MlKem768, kX25519},
         {kX25519MlKem768, kX25519},
         {.group = kX25519}},
        {"hybrid shares alone lead to a retry",
         {kX25519, kP256, kP384},
         {kX25519Kyber768, kX25519MlKem768, kP256},
         {kX25519Kyber768, kX25519MlKem768},
         {.kind = Kind::helloRetryRequest, .group = kP256}},
        {"only hybrid groups",
         {kX25519, kP256, kP384},
         {kX25519MlKem768},
         {kX25519MlKem768},
         refused(kHandshakeFailure)},
        {"only unpermitted groups", {kX25519, kP256, kP384}, {kP521}, {kP521}, refused(kHandshakeFailure)},
        {"no supported_groups at all", {kX25519, kP256, kP384}, {}, {kX25519}, refused(kHandshakeFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Expected want = c.want;
        // The cases name just the group, so the version is filled in here. Retries and refusals
        // keep version zero, which leaves it unchecked.
        if (want.kind == Kind::serverHello) want.version = 0x0304;
        expectFlight(answerTo({.groups = c.permitted}, tls13Hello(c.groups, c.shares)), want);
    }
}

// Unlike in TLS 1.3, the client's order decides. From ML-KEM hybrid, P-521, P-256, X25519 the
// first two are not permitted, so P-256 wins although X25519 is permitted too.
TEST(TlsGroups, Tls12TakesTheClientsFirstPermittedGroup) {
    const struct {
        const char* name;
        std::vector<std::uint16_t> permitted, groups;
        Expected want;
    } cases[] = {
        {"client's order", {kX25519, kP256, kP384}, {kP384, kX25519, kP256}, {.group = kP384}},
        {"unpermitted and unknown groups skipped",
         {kX25519, kP256, kP384},
         {kX25519MlKem768, kP521, kP256, kX25519},
         {.group = kP256}},
        {"no supported_groups: no ECDHE, so nothing to negotiate", {kP256, kP384}, {}, refused(kHandshakeFailure)},
        {"nothing in common", {kX25519, kP256, kP384}, {kP521}, refused(kHandshakeFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelloOptions hello = testing_support::tls12Hello();
        hello.groups = c.groups;
        Expected want = c.want;
        if (want.kind == Kind::serverHello) want.version = 0x0303;
        expectFlight(answerTo({.groups = c.permitted}, hello), want);
    }
}

// The two hellos differ in this one extension. The second is the control: it shows that the same
// hello with the extension gets an answer, so the refusal is not caused by something else in it.
TEST(TlsHello, Tls12NeedsSignatureAlgorithms) {
    HelloOptions without = testing_support::tls12Hello();
    without.signatureAlgorithms.clear();
    expectFlight(answerTo({}, without), refused(kHandshakeFailure));
    expectFlight(answerTo({}, testing_support::tls12Hello()), {.version = 0x0303, .suite = 0xC02B});
}

// If the client's first suite is AES-GCM, the server's order holds, and AES-128 wins even over an
// AES-256 listed first. In the cases that start with ChaCha20, CBC or CCM and also offer ChaCha20,
// ChaCha20 is expected: 0xC009, 0xC02B, 0xC02C, 0xCCA9 yields 0xCCA9, the last one listed.
TEST(TlsSuites, ServerOrderUnlessTheClientPutsChaChaFirst) {
    // The expected suites hold for a CPU with AES instructions. The skip leaves the whole test, so
    // none of the cases below runs without them.
    if (!__builtin_cpu_supports("aes")) GTEST_SKIP() << "without AES instructions ChaCha20 always leads";
    // 0xC007, 0xC008, 0xC023 and 0xC024 are ECDHE-ECDSA suites that the default key could sign
    // for, so their refusal comes from the policy and not from the type of the key.
    const std::vector<std::uint16_t> weak = {
        0x009C, 0x009D, 0x002F, 0x0035,  // RSA key exchange
        0x000A, 0xC008, 0xC012,          // 3DES
        0x0005, 0xC007, 0xC011,          // RC4
        0xC023, 0xC024, 0xC027, 0xC028,  // CBC with SHA-256/384
        0x009E, 0x0033,                  // finite-field DHE
    };
    const struct {
        const char* name;
        Policy policy;
        HelloOptions hello;
        Expected want;
    } cases[] = {
        {"1.3 AES-128-GCM first", {}, tls13Suites({0x1301, 0x1302, 0x1303}), {.version = 0x0304, .suite = 0x1301}},
        {"1.3 ChaCha20 first", {}, tls13Suites({0x1303, 0x1301, 0x1302}), {.version = 0x0304, .suite = 0x1303}},
        {"1.3 AES-256-GCM first keeps the server's order",
         {},
         tls13Suites({0x1302, 0x1303, 0x1301}),
         {.version = 0x0304, .suite = 0x1301}},
        {"1.3 unknown CCM suite first is passed over",
         {},
         tls13Suites({0x1304, 0x1303, 0x1301}),
         {.version = 0x0304, .suite = 0x1303}},
        {"1.3 AES-256-GCM alone", {}, tls13Suites({0x1302}), {.version = 0x0304, .suite = 0x1302}},
        {"1.2 full list", {}, testing_support::tls12Hello(), {.version = 0x0303, .suite = 0xC02B}},
        {"1.2 AES-256-GCM first keeps the server's order",
         {},
         tls12Suites({0xC02C, 0xCCA9, 0xC02B}),
         {.version = 0x0303, .suite = 0xC02B}},
        {"1.2 CBC first", {}, tls12Suites({0xC009, 0xC02B, 0xC02C, 0xCCA9}), {.version = 0x0303, .suite = 0xCCA9}},
        {"1.2 CCM first is passed over",
         {},
         tls12Suites({0xC0AC, 0xCCA9, 0xC02B}),
         {.version = 0x0303, .suite = 0xCCA9}},
        {"1.2 CBC alone", {}, tls12Suites({0xC00A}), {.version = 0x0303, .suite = 0xC00A}},
        {"1.2 only weak suites", {}, tls12Suites(weak), refused(kHandshakeFailure)},
        {"1.2 only RSA forms with an ECDSA key",
         {},
         tls12Suites({0xC02F, 0xC030, 0xCCA8, 0xC013, 0xC014}),
         refused(kHandshakeFailure)},
        {"RSA key, 1.2 full list", {.key = "rsa"}, testing_support::tls12Hello(), {.version = 0x0303, .suite = 0xC02F}},
        {"RSA key, 1.2 CBC first",
         {.key = "rsa"},
         tls12Suites({0xC013, 0xC02F, 0xCCA8}),
         {.version = 0x0303, .suite = 0xCCA8}},
        {"RSA key, 1.2 only ECDSA forms",
         {.key = "rsa"},
         tls12Suites({0xC02B, 0xC02C, 0xCCA9, 0xC009, 0xC00A}),
         refused(kHandshakeFailure)},
        {"RSA key, 1.3", {.key = "rsa"}, HelloOptions{}, {.version = 0x0304, .suite = 0x1301}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFlight(answerTo(c.policy, c.hello), c.want);
    }
}

// The hellos above stop at the server's first flight. Here a real client finishes the handshake,
// which needs a working RSA signature from the server. Its minimum is already TLS 1.2, so lowering
// the maximum pins that version.
TEST(TlsSuites, RsaKeyCompletesWithAnEcdheRsaSuite) {
    RunningServer s(serverOptions({.key = "rsa"}));
    std::string error;
    auto client = TlsClient::connect(s.port(), {.maxVersion = TLS1_2_VERSION}, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(cipherName(client->ssl()), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_TRUE(answersRequest(*client));
}

// A minimum above the maximum leaves an empty range: the server still starts, but refuses both
// versions tried with protocol_version.
TEST(TlsVersions, OnlyTheConfiguredRange) {
    const struct {
        const char* name;
        std::uint16_t minVersion, maxVersion;
        std::uint16_t client;  // the only version the client offers
        Expected want;
    } cases[] = {
        {"TLS 1.0 allowed", 0x0301, 0x0304, 0x0301, {.version = 0x0301, .suite = 0xC009}},
        {"TLS 1.1 allowed", 0x0301, 0x0304, 0x0302, {.version = 0x0302, .suite = 0xC009}},
        {"TLS 1.2 with TLS 1.0 allowed", 0x0301, 0x0304, 0x0303, {.version = 0x0303, .suite = 0xC02B}},
        {"TLS 1.0 below the minimum", 0x0303, 0x0304, 0x0301, refused(kProtocolVersion)},
        {"TLS 1.1 below the minimum", 0x0303, 0x0304, 0x0302, refused(kProtocolVersion)},
        {"TLS 1.2 below the minimum", 0x0304, 0x0304, 0x0303, refused(kProtocolVersion)},
        {"TLS 1.3 above the maximum", 0x0303, 0x0303, 0x0304, refused(kProtocolVersion)},
        {"minimum above maximum, TLS 1.3", 0x0304, 0x0303, 0x0304, refused(kProtocolVersion)},
        {"minimum above maximum, TLS 1.2", 0x0304, 0x0303, 0x0303, refused(kProtocolVersion)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer s(serverOptions({.minVersion = c.minVersion, .maxVersion = c.maxVersion}));
        // TLS 1.3 is offered in the hello's version list, anything older in the legacy version
        // field.
        HelloOptions hello = c.client == 0x0304 ? HelloOptions{.versions = {0x0304}} : olderHello(c.client);
        expectFlight(exchangeHello(s.port(), testing_support::buildClientHello(hello)), c.want);

        // A real client completes exactly the same handshakes, and before
        // TLS 1.2 only with a CBC suite.
        std::string error;
        // OpenSSL's version constants are the wire codes themselves, so c.client serves unchanged
        // as both limits.
        auto client = TlsClient::connect(s.port(), {.minVersion = c.client, .maxVersion = c.client}, error);
        // Success must match the expectation in both directions: a client that connects where a
        // refusal is due fails the test just like one that can't connect.
        ASSERT_EQ(client != nullptr, c.want.kind == Kind::serverHello) << error;
        if (!client) continue;
        EXPECT_EQ(SSL_version(client->ssl()), c.client);
        if (c.client < 0x0303) {
            const std::string cipher = cipherName(client->ssl());
            // The hand-built hello pins 0xC009. OpenSSL brings a suite list of its own, so either
            // AES key size will do here.
            EXPECT_TRUE(cipher == "ECDHE-ECDSA-AES128-SHA" || cipher == "ECDHE-ECDSA-AES256-SHA") << cipher;
        }
        EXPECT_TRUE(answersRequest(*client));
    }
}

// Sending no ALPN is accepted, while sending a list without a protocol the server speaks is fatal.
// Each case runs three times against one server: a raw TLS 1.2 hello, a raw TLS 1.3 hello and a
// real client.
TEST(TlsAlpn, ServerOrderAndNoOverlapIsFatal) {
    const struct {
        const char* name;
        bool offerHttp2;
        std::vector<std::string> offered;
        // Also empty for refused cases; `refused` tells the two apart.
        std::string selected;  // empty: none
        bool refused;
    } cases[] = {
        {"h2 on: h2 then http/1.1", true, {"h2", "http/1.1"}, "h2", false},
        {"h2 on: server order over the client's", true, {"http/1.1", "h2"}, "h2", false},
        {"h2 on: http/1.1 alone", true, {"http/1.1"}, "http/1.1", false},
        {"h2 on: no ALPN", true, {}, "", false},
        {"h2 on: only spdy/3", true, {"spdy/3"}, "", true},
        {"h2 off: h2 then http/1.1", false, {"h2", "http/1.1"}, "http/1.1", false},
        {"h2 off: no ALPN", false, {}, "", false},
        {"h2 off: only h2", false, {"h2"}, "", true},
        {"h2 off: only spdy/3", false, {"spdy/3"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = RunningServer::defaults();
        options.tls.offerHttp2 = c.offerHttp2;
        RunningServer s(options);
        // An accepted hello checks for a ServerHello and nothing more, since the version and suite
        // are covered by other tests.
        const Expected want = c.refused ? refused(kNoApplicationProtocol) : Expected{};
        HelloOptions tls12 = testing_support::tls12Hello();
        tls12.alpn = c.offered;
        const ServerFlight flight12 = exchangeHello(s.port(), testing_support::buildClientHello(tls12));
        expectFlight(flight12, want);
        // TLS 1.2 sends the chosen protocol in the clear within the ServerHello, so the raw flight
        // shows it. TLS 1.3 encrypts it, so the raw hello below can check just acceptance or
        // alert, and the real client checks the name.
        EXPECT_EQ(flight12.alpn, c.selected) << describe(flight12);
        expectFlight(exchangeHello(s.port(), testing_support::buildClientHello({.alpn = c.offered})), want);

        std::string error;
        auto client = TlsClient::connect(s.port(), {.alpn = alpnWire(c.offered)}, error);
        ASSERT_EQ(client != nullptr, !c.refused) << error;
        if (!client) continue;
        EXPECT_EQ(selectedAlpn(client->ssl()), c.selected);
        // answersRequest() speaks HTTP/1.1, which a connection that settled on h2 would not
        // understand. Without ALPN the server is expected to speak HTTP/1.1.
        if (c.selected != "h2") {
            EXPECT_TRUE(answersRequest(*client));
        }
    }
}

// A client that can offer a saved session, renegotiate, and count tickets.
class SessionClient {
public:
    // Pins both limits to one version, because tickets arrive differently: during the handshake in
    // TLS 1.2, after it in TLS 1.3. The context is shared by all visits but stores no sessions, so
    // a visit resumes only what the caller hands it.
    explicit SessionClient(int version) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx_.get(), version);
        SSL_CTX_set_max_proto_version(ctx_.get(), version);
        // The new-session callback only runs with a client cache mode set.
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // OpenSSL takes a plain function pointer, so the lambda can't capture and finds its
        // counter through the connection's app data. Returning 0 tells OpenSSL that no reference
        // to the session was kept; returning 1 without keeping it would leak the session.
        SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* ssl, SSL_SESSION*) {
            ++*static_cast<int*>(SSL_get_app_data(ssl));
            return 0;
        });
    }

    // The outcome of one connection. If connecting, the handshake or the request fails, `ok` stays
    // false and the other fields keep their defaults, so tests assert `ok` before they trust the
    // rest.
    struct Visit {
        bool ok = false;
        bool reused = false;
        int tickets = 0;
        // Owns one reference to the session, so it outlives the connection and can be offered on
        // later visits. The deleter is a function pointer and has to be given here.
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, SSL_SESSION_free};
        bool renegotiated = false;
        std::string renegotiationError;
    };

    // One connection: handshake (offering `offer` when set), one request and
    // its answer, then optionally a renegotiation attempt.
    Visit visit(std::uint16_t port, SSL_SESSION* offer, bool renegotiate = false) {
        Visit v;
        const int fd = testing_support::connectTcp(port);
        if (fd < 0) return v;
        SSL* ssl = SSL_new(ctx_.get());
        // The SSL object does not take over the descriptor: SSL_free() leaves it open, and it is
        // closed separately at the end.
        SSL_set_fd(ssl, fd);
        // Must be set before SSL_connect(), since a TLS 1.2 ticket already runs the callback
        // during the handshake. The pointer leads into `v`, so the SSL object has to be freed
        // before `v` is returned.
        SSL_set_app_data(ssl, &v.tickets);
        // OpenSSL takes its own reference, so the caller still owns `offer` and may offer it
        // again.
        if (offer) SSL_set_session(ssl, offer);
        const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        std::size_t written = 0;
        if (SSL_connect(ssl) == 1 && SSL_write_ex(ssl, request.data(), request.size(), &written) == 1) {
            // Tickets come before the answer, so reading it processes them.
            std::string answer;
            char chunk[4096];
            std::size_t n = 0;
            // Stops at the blank line that ends the head; the body doesn't matter here. Searching
            // the whole answer each time also finds a blank line split between two reads. The
            // bound of 50 keeps a peer that never ends its head from holding up the test.
            for (int i = 0; i < 50 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
                if (SSL_read_ex(ssl, chunk, sizeof chunk, &n) != 1) break;  // socket reads time out
                answer.append(chunk, n);
            }
            v.ok = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
            v.reused = SSL_session_reused(ssl) == 1;
            // Taken after the answer was read: in TLS 1.3 the session can't be resumed until its
            // ticket has been processed. get1 adds a reference, which Visit's deleter gives back.
            v.session.reset(SSL_get1_session(ssl));
            if (renegotiate) {
                // SSL_renegotiate() merely schedules the handshake, and SSL_do_handshake() carries
                // it out, so a refusal shows up in the second call.
                v.renegotiated = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
                // Peeking at the newest entry gives the reason for the failure just seen. It has
                // to happen before the queue is cleared below.
                if (const unsigned long e = ERR_peek_last_error())
                    if (const char* reason = ERR_reason_error_string(e)) v.renegotiationError = reason;
            } else {
                SSL_shutdown(ssl);  // a session closed without close_notify cannot be resumed
            }
        }
        // OpenSSL's error queue belongs to the thread, not the connection. Entries left here could
        // be taken for an error of the next visit.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return v;
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
};

// One client makes three visits per version: a full handshake that earns a ticket, a resumption at
// the same server, and the same ticket at a server that can't open it.
TEST(TlsSessions, TicketResumesOnTheIssuingServerOnly) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        RunningServer issuer(RunningServer::defaults());
        SessionClient client(version);
        const auto first = client.visit(issuer.port(), nullptr);
        ASSERT_TRUE(first.ok);
        EXPECT_FALSE(first.reused);
        // Exactly one, for TLS 1.3 too, where OpenSSL's own default is two. In TLS 1.2 the
        // callback reports a new session whether or not it has a ticket, hence the separate ticket
        // check below.
        EXPECT_EQ(first.tickets, 1);
        ASSERT_TRUE(first.session);
        EXPECT_TRUE(SSL_SESSION_has_ticket(first.session.get()));

        const auto again = client.visit(issuer.port(), first.session.get());
        EXPECT_TRUE(again.ok);
        EXPECT_TRUE(again.reused);

        // Another server has its own ticket keys: a full handshake, not a failure.
        RunningServer other(RunningServer::defaults());
        // Offers the first visit's session, not the one from `again`. The handshake must fall back
        // to a full one and still serve the request.
        const auto elsewhere = client.visit(other.port(), first.session.get());
        EXPECT_TRUE(elsewhere.ok);
        EXPECT_FALSE(elsewhere.reused);
    }
}

// TLS 1.2, because TLS 1.3 has no renegotiation. `ok` shows that the connection worked beforehand,
// and the reason text shows that the server declined with an alert instead of falling silent or
// dropping the connection.
TEST(TlsSessions, RenegotiationIsRefused) {
    RunningServer s(RunningServer::defaults());
    SessionClient client(TLS1_2_VERSION);
    const auto v = client.visit(s.port(), nullptr, true);
    ASSERT_TRUE(v.ok);
    EXPECT_FALSE(v.renegotiated);
    EXPECT_EQ(v.renegotiationError, "no renegotiation");
}

}  // namespace
