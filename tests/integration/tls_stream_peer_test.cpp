// What a TlsStream does with peers that push it: one that keeps asking for
// KeyUpdates while it reads nothing, records cut at awkward places, a faulty
// record read ahead behind the last request. One stream on the server's end
// of a loopback connection, driven call by call (stream_on_loopback.hpp).
#include <atomic>
#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator (GCC ships no header for it); glibc's figures stay empty.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls_ids.hpp"
#include "stream_on_loopback.hpp"
#include "tests/support/literal_sealer.hpp"

namespace {

using namespace std::chrono_literals;
using net::IoStatus;
using testing_support::ClientOptions;
using testing_support::innerPlaintext;
using testing_support::keyUpdateMessage;
using testing_support::kOwnRecords;
using testing_support::LiteralSealer;
using testing_support::OwnRecordsFor;
using testing_support::StreamOnLoopback;
using testing_support::TlsClient;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// TLS 1.3 with the one suite LiteralSealer seals with.
ClientOptions tls13Client() {
    ClientOptions options;
    options.minVersion = TLS1_3_VERSION;
    options.suites13 = net::tlsid::kAes128GcmSha256.name;
    return options;
}

// Heap bytes in use by the whole process.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

std::chrono::microseconds threadCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_nsec / 1000);
}

bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
}

int bytesQueued(int fd) {
    int queued = -1;
    ::ioctl(fd, FIONREAD, &queued);
    return queued;
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits until `fd`'s receive queue holds `size` bytes, at most a second.
bool waitQueued(int fd, int size) {
    for (int i = 0; i < 1000 && bytesQueued(fd) < size; ++i) std::this_thread::sleep_for(1ms);
    return bytesQueued(fd) == size;
}

// The client reads application data onto `data`, without blocking, until
// it holds `size` bytes or `limit` has passed.
void clientReads(TlsClient& c, std::string& data, std::size_t size, std::chrono::milliseconds limit) {
    // A blocking read would wait behind a record without data for the next one.
    const int flags = ::fcntl(c.fd(), F_GETFL);
    ::fcntl(c.fd(), F_SETFL, flags | O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        char chunk[16384];
        std::size_t n = 0;
        if (SSL_read_ex(c.ssl(), chunk, sizeof chunk, &n) == 1) {
            data.append(chunk, n);
        } else if (SSL_get_error(c.ssl(), 0) != SSL_ERROR_WANT_READ) {
            break;
        }
        ERR_clear_error();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (data.size() >= size || left.count() <= 0) break;
        pollfd p{c.fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    ::fcntl(c.fd(), F_SETFL, flags);
}

// Everything the server sent has been read by the client's application.
bool clientHasReadAll(int server, int client) {
    int unsent = -1;
    ::ioctl(server, SIOCOUTQ, &unsent);
    return unsent == 0 && bytesQueued(client) == 0;
}

// A peer fills our send buffer, stops reading and asks for KeyUpdates by the
// thousand. Every request that comes while an answer is still owed is
// covered by it: the stream keeps one answer at most, and sends it before it
// waits to read, so a peer that reads again gets it without asking twice.
TEST(TlsStreamPeer, KeyUpdateRequestsWhileThePeerDoesNotReadOweOneAnswerAtMost) {
    if (!kOwnRecords) GTEST_SKIP() << "our records are off in this build";
    StreamOnLoopback s(tls13Client());
    ASSERT_EQ(s.handshake(), IoStatus::ok);
    ASSERT_TRUE(s.stream().takeOverRecords());
    const int server = s.stream().socket().native_handle();
    const int client = s.client().fd();
    // Small buffers: the client's window closes after a few KB, and the
    // server's send buffer fills behind it. Small sends still join the last
    // unsent segment until it is full (about 64 KB here): only then does the
    // socket refuse them, so the requests come by the thousand.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    // Until poll() calls the socket full; each write still goes out whole.
    const std::string chunk(512, 'f');
    std::size_t filled = 0;
    for (int i = 0; i < 4000 && writable(server); ++i) {
        ASSERT_EQ(s.run(s.stream().write(chunk), 1s), IoStatus::ok) << "after " << filled << " bytes";
        filled += chunk.size();
    }
    ASSERT_FALSE(writable(server));

    // Requests in runs up to the cap on records without data, a byte of data
    // after each run, the request last.
    constexpr int kRequests = 3000;
    LiteralSealer sealer(s.client().trafficSecret());
    ASSERT_TRUE(sealer.ok());
    std::string wire;
    std::string sent;
    for (int i = 1; i <= kRequests; ++i) {
        wire += sealer.seal(innerPlaintext(keyUpdateMessage(1), net::tls13::kHandshake));
        ASSERT_TRUE(sealer.update());
        if (i % net::tls13::RecordReader::kMaxEmptyInARow == 0) {
            wire += sealer.seal(innerPlaintext("k", net::tls13::kApplicationData));
            sent += 'k';
        }
    }
    wire += sealer.seal(innerPlaintext(kRequest, net::tls13::kApplicationData));
    sent += kRequest;
    // All of it in the server's receive queue: a read waits only for the client to read.
    ASSERT_TRUE(sendAll(client, wire));
    ASSERT_TRUE(waitQueued(server, static_cast<int>(wire.size())))
        << bytesQueued(server) << " of " << wire.size() << " bytes arrived";

    // The client stays away until a read of the stream waits for it, then
    // reads until told that it has all, and asks once more.
    std::atomic<bool> clientReadsAgain{false};
    std::atomic<bool> clientAsks{false};
    std::string drained;
    drained.reserve(filled);  // outside the heap measured below
    std::atomic<int> answersBeforeAsking{-1};
    std::jthread peer([&] {
        for (int i = 0; i < 3000 && !clientReadsAgain; ++i) std::this_thread::sleep_for(1ms);
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (!clientAsks && std::chrono::steady_clock::now() < end)
            clientReads(s.client(), drained, filled + 1, 10ms);
        clientReads(s.client(), drained, filled + 1, 0ms);
        answersBeforeAsking = s.client().keyUpdatesReceived();
        sendAll(client, sealer.seal(innerPlaintext("ping", net::tls13::kApplicationData)));
    });

    // What the stream holds is measured while the client is still away: at
    // the first read that waits for it, or after the last.
    const std::size_t heapBefore = heapInUse();
    const auto cpuBefore = threadCpuTime();
    long held = 0;
    std::chrono::microseconds cpu{0};
    std::string received;
    char buffer[4096];
    while (received.size() < sent.size()) {
        std::size_t n = 0;
        const StreamOnLoopback::Pending<IoStatus> reading = s.start(s.stream().readSome(buffer, sizeof buffer, n));
        s.runFor(50ms);
        // Out of input with an answer owed, a read waits for the socket to take it.
        if (!reading->has_value() && !clientReadsAgain) {
            held = static_cast<long>(heapInUse()) - static_cast<long>(heapBefore);
            cpu = threadCpuTime() - cpuBefore;
            clientReadsAgain = true;
        }
        const IoStatus r = s.finish(reading, 2s);
        ASSERT_EQ(r, IoStatus::ok) << "after " << received.size() << " bytes: " << s.stream().errorText();
        received.append(buffer, n);
    }
    if (!clientReadsAgain) {
        held = static_cast<long>(heapInUse()) - static_cast<long>(heapBefore);
        cpu = threadCpuTime() - cpuBefore;
    }
    EXPECT_EQ(received, sent);
    RecordProperty("reads_cpu_us", std::to_string(cpu.count()));
    RecordProperty("heap_growth_bytes", std::to_string(held));
    // A sealed KeyUpdate is 27 bytes: an answer kept for each request would be 81 KB.
    EXPECT_LT(held, 8 * 1024) << "bytes kept for a peer that reads nothing";

    // The stream waits for the client's last request. Once the client has
    // read every byte sent, and the stream has had the room to send what it
    // still owed, the client asks.
    clientReadsAgain = true;
    std::size_t n = 0;
    const StreamOnLoopback::Pending<IoStatus> reading = s.start(s.stream().readSome(buffer, sizeof buffer, n));
    bool settled = false;
    for (int i = 0; i < 200 && !settled; ++i) {
        s.runFor(10ms);
        if (!clientHasReadAll(server, client)) continue;
        s.runFor(10ms);
        settled = clientHasReadAll(server, client);
    }
    clientAsks = true;
    const IoStatus read = s.finish(reading, 2s);
    peer.join();
    ASSERT_TRUE(settled) << "the client never read all";
    EXPECT_EQ(drained.size(), filled);
    EXPECT_EQ(drained, std::string(filled, 'f'));
    ASSERT_EQ(read, IoStatus::ok) << s.stream().errorText();
    EXPECT_EQ(std::string(buffer, n), "ping");

    // The next write goes out under the keys of the last answer, read as it goes.
    std::string pong;
    std::jthread reader([&] { clientReads(s.client(), pong, 4, 2s); });
    const IoStatus wrote = s.run(s.stream().write("pong"), 2s);
    reader.join();
    ASSERT_EQ(wrote, IoStatus::ok);
    EXPECT_EQ(pong, "pong");
    EXPECT_GE(s.client().keyUpdatesReceived(), 1);
    EXPECT_EQ(s.client().keyUpdatesReceived(), answersBeforeAsking) << "answers held back until the next write";
}

// OpenSSL's records, TLS 1.3: a KeyUpdate record arrives in two pieces, the
// second in one segment with a request. The request is there at once.
TEST(TlsStreamPeer, ARequestBehindTheRestOfAKeyUpdateIsReadAtOnce) {
    const OwnRecordsFor openSsl(false);
    ClientOptions options;
    options.minVersion = TLS1_3_VERSION;
    StreamOnLoopback s(options);
    ASSERT_EQ(s.handshake(), IoStatus::ok);
    ASSERT_FALSE(s.stream().takeOverRecords());
    const int server = s.stream().socket().native_handle();
    const int one = 1;
    ::setsockopt(s.client().fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The KeyUpdate record (27 bytes) goes out with the request's: all but
    // its last 5 bytes now, the rest with the request.
    constexpr std::size_t kKeyUpdateRecord = net::tls13::kSealOverhead + 5;
    const std::size_t requestRecord = net::tls13::kSealOverhead + kRequest.size();
    ASSERT_EQ(SSL_key_update(s.client().ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_TRUE(s.client().writeHoldingBack(kRequest, 5 + requestRecord));
    pollfd arrived{server, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 1000), 1);

    char buffer[256];
    std::size_t n = 0;
    const StreamOnLoopback::Pending<IoStatus> reading = s.start(s.stream().readSome(buffer, sizeof buffer, n));
    for (int i = 0; i < 100 && bytesQueued(server) != 0; ++i) s.runFor(10ms);
    ASSERT_EQ(bytesQueued(server), 0) << "the stream did not take the first " << kKeyUpdateRecord - 5 << " bytes";
    s.runFor(20ms);
    ASSERT_FALSE(reading->has_value()) << "a read returned with part of a record";

    ASSERT_TRUE(s.client().release());
    const auto began = std::chrono::steady_clock::now();
    const IoStatus read = s.finish(reading, 1s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(read, IoStatus::ok) << s.stream().errorText();
    EXPECT_EQ(std::string(buffer, n), kRequest);
    EXPECT_LT(took, 500ms);
}

// A request with a faulty record right behind it in the same segment (its
// tag altered). A stream that returns the request and is closed without
// reading again says close_notify, as OpenSSL's records do, which have not
// opened the faulty record yet; one that reads again fails, with the
// record's alert. The same on both record layers.
struct RecordLayer {
    const char* name;
    bool own;
};

void PrintTo(const RecordLayer& layer, std::ostream* out) { *out << layer.name; }

class FaultBehindARequest : public testing::TestWithParam<RecordLayer> {};

TEST_P(FaultBehindARequest, EndsWithCloseNotifyUnlessReadAgain) {
    const RecordLayer& layer = GetParam();
    if (layer.own && !kOwnRecords) GTEST_SKIP() << "our records are off in this build";
    const OwnRecordsFor records(layer.own);
    constexpr std::uint8_t kCloseNotify = 0;
    constexpr std::uint8_t kBadRecordMac = 20;
    for (const bool readAgain : {false, true}) {
        SCOPED_TRACE(readAgain ? "read again" : "closed after the request");
        StreamOnLoopback s(tls13Client());
        ASSERT_EQ(s.handshake(), IoStatus::ok);
        ASSERT_EQ(s.stream().takeOverRecords(), layer.own);
        const int server = s.stream().socket().native_handle();
        LiteralSealer sealer(s.client().trafficSecret());
        std::string wire = sealer.seal(innerPlaintext(kRequest, net::tls13::kApplicationData));
        wire += sealer.seal(innerPlaintext("GET /again", net::tls13::kApplicationData));
        wire.back() = static_cast<char>(wire.back() ^ 1);
        ASSERT_TRUE(sendAll(s.client().fd(), wire));
        ASSERT_TRUE(waitQueued(server, static_cast<int>(wire.size())));

        char buffer[256];
        std::size_t n = 0;
        ASSERT_EQ(s.run(s.stream().readSome(buffer, sizeof buffer, n), 1s), IoStatus::ok);
        EXPECT_EQ(std::string(buffer, n), kRequest);
        if (readAgain) {
            EXPECT_EQ(s.run(s.stream().readSome(buffer, sizeof buffer, n), 1s), IoStatus::failed);
        }
        s.stream().closeWrite();

        bool closed = false;
        EXPECT_EQ(s.client().readUntilClose(1s, closed), "");
        EXPECT_TRUE(closed);
        EXPECT_EQ(s.client().alertsReceived(), std::vector<std::uint8_t>{readAgain ? kBadRecordMac : kCloseNotify});
    }
}

INSTANTIATE_TEST_SUITE_P(BothRecordLayers, FaultBehindARequest,
                         testing::Values(RecordLayer{"OurRecords", true}, RecordLayer{"OpenSslRecords", false}),
                         [](const testing::TestParamInfo<RecordLayer>& info) { return std::string(info.param.name); });

// A write that blocks on OpenSSL's records (TLS 1.2, and TLS 1.3 where
// OpenSSL keeps them) is retried with the same plaintext, kept by the stream
// while the loop's shared buffer goes on to other uses, and nothing but
// OpenSSL's records reaches the wire: the client opens every answer, in order.
TEST(TlsStreamPeer, AWriteBlockedOnOpenSslsRecordsSendsOnlyItsRecords) {
    const OwnRecordsFor records(false);
    std::string answers;
    for (int i = 0; i < 10000; ++i) answers += "answer " + std::to_string(i) + "\r\n";
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        ClientOptions options;
        options.minVersion = options.maxVersion = version;
        StreamOnLoopback s(options);
        ASSERT_EQ(s.handshake(), IoStatus::ok);
        ASSERT_FALSE(s.stream().takeOverRecords());
        constexpr int kSmall = 4096;
        ::setsockopt(s.stream().socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &kSmall, sizeof kSmall);
        ::setsockopt(s.client().fd(), SOL_SOCKET, SO_RCVBUF, &kSmall, sizeof kSmall);

        std::string shared = answers;
        const auto written = s.start(s.stream().writeShared(shared));
        s.runFor(100ms);
        ASSERT_FALSE(written->has_value()) << "the write did not block";
        EXPECT_TRUE(shared.empty());
        shared.assign(answers.size(), 'X');  // the loop's next use of its buffer

        constexpr int kLarge = 1 << 20;  // reading at full speed from now on
        ::setsockopt(s.client().fd(), SOL_SOCKET, SO_RCVBUF, &kLarge, sizeof kLarge);
        std::string received;
        std::thread client([&] { clientReads(s.client(), received, answers.size(), 5s); });
        EXPECT_EQ(s.finish(written, 5s), IoStatus::ok);
        client.join();
        EXPECT_EQ(received.size(), answers.size());
        EXPECT_TRUE(received == answers) << "the answers the client opened differ from those written";
    }
}

}  // namespace
