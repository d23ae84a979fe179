// The whole TlsStream against a generated hostile peer, once on our own
// TLS 1.3 records and once on OpenSSL's, with the same schedule; the two
// runs must agree but for the differences docs/architecture.md lists ("Where our records
// differ from OpenSSL 3.0's"), each a named rule below.
//
// The peer is an OpenSSL client in memory BIOs. The server's end of an
// AF_UNIX socket pair with small buffers is the stream's socket; the driver
// moves the client's bytes to the other end in pieces the input chooses, and
// reads the server's bytes only while the schedule says so, so the server's
// writes block and drain later. Everything runs on one thread: the driver
// polls the io_context between its steps. A server "application" coroutine
// reads into buffers of varying sizes, writes answers small and larger than
// the socket takes, and closes; the deadline is stop(), when the schedule is
// stuck at its end.
//
// Each run checks on its own: every byte the server sent is part of a
// well-formed record the client can open, nothing follows the last words;
// the server delivered a prefix of what the client sent and the client read
// exactly what the server wrote; a server blocked in a read has delivered
// all data of the whole records it received; and at most one KeyUpdate
// answer is ever owed (see checkOwedAnswers).
//
// Input: byte 0 picks the version, suite, socket buffers and how the
// schedule ends; then operations, one byte each with parameters after it:
// a set high bit is the server application's, else the client's.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "net/tls/key_pair.hpp"
#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls13_records.hpp"
#include "net/tls/tls_ids.hpp"
#include "net/tls/tls_policy.hpp"
#include "net/tls/tls_self_test.hpp"
#include "net/tls/tls_stream.hpp"
#include "tests/support/literal_sealer.hpp"

namespace {

namespace asio = boost::asio;
namespace tls13 = net::tls13;
using net::IoStatus;

net::TlsContext serverContext;

// ------------------------------------------------------------------ input

using fuzz::Input;

enum class ClientOp : std::uint8_t {
    data,          // u16: size; sent in records of up to 2^14
    keyUpdates,    // count, gap: a flood, asking for the server's or not (op bit 4)
    closeNotify,   // SSL_shutdown
    craftedAlert,  // level, description, length 1..3: sealed with the client's keys
    garbage,       // length, bytes
    cut,           // u16: exactly that many pending bytes go out now, the rest waits
    flush,         // mode: pending bytes go out from now on, in pieces
    stopReading,
    startReading,
    padding,           // u16: block padding of the client's records
    craftedKeyUpdate,  // request, length: a KeyUpdate of any form
};
constexpr int kClientOps = 11;

enum class AppOp : std::uint8_t { read, write, writeShared, writeLarge };

struct ClientStep {
    ClientOp op;
    std::uint8_t flags;
    std::size_t a = 0;
    std::size_t b = 0;
    std::string bytes;
};

struct AppStep {
    AppOp op;
    std::size_t size = 0;   // read: buffer size; write: bytes
    std::size_t delta = 0;  // read: how much more to read before the step ends
    bool shared = false;
};

// How the schedule ends once the client's steps are done.
enum class Ending : std::uint8_t { closeNotify, tcpEof, deadline };

struct Schedule {
    bool tls12 = false;
    int suite = 0;
    int bufferSize = 4096;
    Ending ending = Ending::closeNotify;
    bool appClosesFirst = false;  // the application closes after its steps instead of reading to the end
    bool finishedRides = false;   // the client's first records go with its Finished
    std::vector<ClientStep> client;
    std::vector<AppStep> app;
};

Schedule parse(std::string_view bytes) {
    static constexpr int kBuffers[] = {2048, 4096, 8192, 32768};
    static constexpr std::size_t kReadSizes[] = {1, 5, 100, 512, 4096, 16384, 16385, 65536};
    Input in(bytes);
    Schedule s;
    const std::uint8_t config = in.byte();
    s.tls12 = (config & 1) != 0;
    s.suite = (config >> 1) & 3;
    s.bufferSize = kBuffers[(config >> 3) & 3];
    s.ending = static_cast<Ending>(((config >> 5) & 3) % 3);
    s.appClosesFirst = (config & 0x80) != 0;
    s.finishedRides = ((config >> 5) & 3) == 3;
    while (!in.empty() && s.client.size() < 64 && s.app.size() < 48) {
        const std::uint8_t b = in.byte();
        if (b & 0x80) {
            AppStep step{static_cast<AppOp>(b & 3), 0, 0, false};
            switch (step.op) {
                case AppOp::read:
                    step.size = kReadSizes[(b >> 2) & 7];
                    step.delta = 1 + in.byte() * std::size_t{97};
                    break;
                case AppOp::write:
                case AppOp::writeShared:
                    step.size = 1 + ((b & 0x40) ? in.u16() : in.byte());
                    step.shared = step.op == AppOp::writeShared;
                    break;
                case AppOp::writeLarge:
                    step.size = 16385 + in.u16() * 4;
                    step.shared = (b & 4) != 0;
                    break;
            }
            s.app.push_back(step);
            continue;
        }
        ClientStep step{static_cast<ClientOp>(b % kClientOps), b, 0, 0, {}};
        switch (step.op) {
            case ClientOp::data: step.a = 1 + in.u16() % 40000; break;
            case ClientOp::keyUpdates:
                step.a = 1 + in.byte() % 64;
                if (b & 0x40) step.a *= 4;
                step.b = 1 + in.byte() % 40;  // a byte of data after every b-th, if b <= 31
                break;
            case ClientOp::craftedAlert:
                step.a = in.byte();  // level
                step.b = in.byte();  // description
                step.bytes = std::string(1, static_cast<char>(1 + in.byte() % 3));
                break;
            case ClientOp::garbage: step.bytes = in.take(1 + in.byte() % 64); break;
            case ClientOp::cut: step.a = in.u16() % 70000; break;
            case ClientOp::flush: step.a = in.byte(); break;
            case ClientOp::padding: step.a = in.u16() % 16385; break;
            case ClientOp::craftedKeyUpdate:
                step.a = in.byte();      // request_update
                step.b = in.byte() % 4;  // message length 0..3
                break;
            default: break;
        }
        s.client.push_back(std::move(step));
    }
    return s;
}

// ---------------------------------------------------------------- one run

// What the client's byte stream holds, piece by piece, so that a check can
// tell what a server that received a prefix of it must have made of it.
struct Segment {
    enum Kind : std::uint8_t { handshake, data, keyUpdateRequest, keyUpdate, other, broken };
    std::size_t start = 0;
    std::size_t size = 0;
    Kind kind = other;
    std::size_t dataSize = 0;
};

// A point where everything stood still with the server in a read.
struct Checkpoint {
    std::size_t serverSent;  // bytes of the server's stream handed to the socket
    std::size_t processed;   // the client's stream up to here is surely processed
};

enum class ClientEnd : std::uint8_t { open, closeNotify, fatalAlert };

struct Result {
    std::string delivered;    // what the server's readSome returned
    std::string written;      // what the server's writes completed with
    std::string plain;        // what the client decrypted
    std::size_t endStep = 0;  // the application step that ended it (steps.size(): after all)
    IoStatus endStatus = IoStatus::ok;
    std::string errorText;
    bool fullAtEnd = false;  // the server's socket was not writable when the application ended
    ClientEnd clientEnd = ClientEnd::open;
    int clientAlert = -1;
    bool cutRecord = false;      // the server's stream ended inside a record
    std::size_t lastTarget = 0;  // the last read target the application reached
    bool ownRecords = false;
};

std::size_t queued(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string nextSecret(const std::string& secret) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    EVP_MD* const md = secret.size() == 48 ? sha384 : sha256;
    std::string next(secret.size(), '\0');
    FUZZ_CHECK(md && tls13::expandLabel(md, reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                                        "traffic upd", reinterpret_cast<std::uint8_t*>(next.data()), next.size()));
    return next;
}

char answerByte(std::size_t step, std::size_t i) { return static_cast<char>('a' + (step * 7 + i) % 26); }

class Run {
public:
    Run(const Schedule& s, bool own) : s_(s), pieces_(std::string_view("pieces"), 0) {
        result_.ownRecords = own && !s.tls12;
        net::TlsStream::setOwnRecords(own);
        int fds[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
        for (const int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s.bufferSize, sizeof s.bufferSize);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.bufferSize, sizeof s.bufferSize);
        }
        serverFd_ = fds[0];
        clientFd_ = fds[1];
        net::tcp::socket socket(io_);
        boost::system::error_code ec;
        socket.assign(net::tcp::v4(), serverFd_, ec);
        FUZZ_CHECK(!ec);
        stream_.emplace(std::move(socket), serverContext.ctx.get());
        FUZZ_CHECK(stream_->valid());
        makeClient();
    }

    ~Run() {
        stream_.reset();
        io_.poll();
        SSL_free(client_);
        SSL_CTX_free(clientCtx_);
        ::close(clientFd_);
        ERR_clear_error();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Result go(std::string_view input) {
        pieces_ = fuzz::Splitter(input, 0x73747265616d);
        asio::co_spawn(io_, application(), asio::detached);
        handshake();
        for (const ClientStep& step : s_.client) {
            clientStep(step);
            settle();
        }
        finish();
        checkOwedAnswers();
        return result_;
    }

private:
    // -------------------------------------------------------------- client

    void makeClient() {
        clientCtx_ = SSL_CTX_new(TLS_client_method());
        FUZZ_CHECK(clientCtx_ != nullptr);
        SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(clientCtx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_clear_mode(clientCtx_, SSL_MODE_AUTO_RETRY);
        if (s_.tls12) {
            SSL_CTX_set_max_proto_version(clientCtx_, TLS1_2_VERSION);
            static constexpr const char* kSuites12[] = {
                "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305",
                "ECDHE-ECDSA-AES128-GCM-SHA256"};
            FUZZ_CHECK(SSL_CTX_set_cipher_list(clientCtx_, kSuites12[s_.suite]) == 1);
        } else {
            SSL_CTX_set_min_proto_version(clientCtx_, TLS1_3_VERSION);
            namespace tlsid = net::tlsid;
            static constexpr const char* kSuites13[] = {tlsid::kAes128GcmSha256.name, tlsid::kAes256GcmSha384.name,
                                                        tlsid::kChacha20Poly1305Sha256.name,
                                                        tlsid::kAes128GcmSha256.name};
            FUZZ_CHECK(SSL_CTX_set_ciphersuites(clientCtx_, kSuites13[s_.suite]) == 1);
        }
        SSL_CTX_set_keylog_callback(clientCtx_, &Run::onKeyLog);
        client_ = SSL_new(clientCtx_);
        FUZZ_CHECK(client_ != nullptr);
        static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(client_, kAlpn, sizeof kAlpn);
        SSL_set_app_data(client_, this);
        SSL_set_msg_callback(client_, &Run::onMessage);
        SSL_set_bio(client_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(client_);
    }

    static void onKeyLog(const SSL* ssl, const char* line) {
        const std::string_view text(line);
        constexpr std::string_view label = "CLIENT_TRAFFIC_SECRET_0 ";
        if (!text.starts_with(label)) return;
        const std::string_view hex = text.substr(text.rfind(' ') + 1);
        std::string& secret = static_cast<Run*>(SSL_get_app_data(ssl))->secret_;
        secret.clear();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            secret += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }

    // What the client reads: the server's alerts and KeyUpdates.
    static void onMessage(int writing, int, int type, const void* buf, std::size_t len, SSL* ssl, void*) {
        if (writing) return;
        Run& r = *static_cast<Run*>(SSL_get_app_data(ssl));
        const auto* b = static_cast<const std::uint8_t*>(buf);
        if (type == SSL3_RT_ALERT && len == 2) {
            if (b[1] == tls13::alert::kCloseNotify) {
                r.sawCloseNotify_ = true;
            } else if (b[0] == 2) {
                r.fatalAlert_ = b[1];
            }
        } else if (type == SSL3_RT_HANDSHAKE && len >= 1 && b[0] == tls13::kKeyUpdate && r.handshaken_) {
            r.keyUpdatesAt_.push_back(r.recordStart_);
        }
    }

    // The client's output since the last call, as one segment of the stream
    // (records only: OpenSSL wrote them).
    void takeClientOutput(Segment::Kind kind, std::size_t dataSize = 0) {
        BIO* out = SSL_get_wbio(client_);
        char chunk[16384];
        std::size_t added = 0;
        int n = 0;
        while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) {
            pending_.append(chunk, static_cast<std::size_t>(n));
            added += static_cast<std::size_t>(n);
        }
        if (added == 0) return;
        segments_.push_back({streamSize_, added, kind, dataSize});
        streamSize_ += added;
        if (handshaken_ && !s_.tls12 && kind != Segment::handshake) ++sequence_;
    }

    void appendRaw(const std::string& bytes, Segment::Kind kind) {
        if (bytes.empty()) return;
        pending_ += bytes;
        segments_.push_back({streamSize_, bytes.size(), kind, 0});
        streamSize_ += bytes.size();
    }

    // A record sealed with the client's current keys behind OpenSSL's back:
    // what OpenSSL's client seals next no longer opens.
    void crafted(const std::string& inner) {
        testing_support::LiteralSealer sealer(secret_, sequence_);
        FUZZ_CHECK(sealer.ok());
        appendRaw(sealer.seal(inner), Segment::broken);
        ++sequence_;
    }

    bool canCraft() const { return !s_.tls12 && (s_.suite == 0 || s_.suite == 3) && secret_.size() == 32; }

    void clientStep(const ClientStep& step) {
        switch (step.op) {
            case ClientOp::data: {
                const char fill = static_cast<char>('A' + dataSent_ % 26);
                for (std::size_t left = step.a; left > 0;) {
                    const std::size_t n = std::min<std::size_t>(left, tls13::kMaxPlaintext);
                    writeData(std::string(n, fill));
                    left -= n;
                }
                break;
            }
            case ClientOp::keyUpdates:
                if (s_.tls12) break;
                for (std::size_t i = 1; i <= step.a; ++i) {
                    const bool requested = (step.flags & 0x10) != 0;
                    if (SSL_key_update(client_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) !=
                            1 ||
                        SSL_do_handshake(client_) != 1) {
                        ERR_clear_error();
                        break;
                    }
                    takeClientOutput(requested ? Segment::keyUpdateRequest : Segment::keyUpdate);
                    secret_ = nextSecret(secret_);
                    sequence_ = 0;
                    if (step.b <= 31 && i % step.b == 0) writeData("k");
                }
                break;
            case ClientOp::closeNotify:
                SSL_shutdown(client_);
                ERR_clear_error();
                takeClientOutput(Segment::other);
                break;
            case ClientOp::craftedAlert: {
                if (!canCraft()) break;
                std::string content = {static_cast<char>(step.a), static_cast<char>(step.b), 0};
                content.resize(static_cast<std::size_t>(step.bytes[0]));
                crafted(testing_support::innerPlaintext(content, tls13::kAlert));
                break;
            }
            case ClientOp::craftedKeyUpdate: {
                if (!canCraft()) break;
                std::string message = {static_cast<char>(tls13::kKeyUpdate), 0, 0, static_cast<char>(step.b)};
                message += std::string(step.b, static_cast<char>(step.a));
                crafted(testing_support::innerPlaintext(message, tls13::kHandshake));
                break;
            }
            case ClientOp::garbage: appendRaw(step.bytes, Segment::broken); break;
            case ClientOp::cut:
                autoSend_ = false;
                sendPending(std::min(step.a, pending_.size() - pendingAt_));
                break;
            case ClientOp::flush:
                autoSend_ = true;
                pieceMode_ = step.a % 4;
                smallPiecesLeft_ = kSmallPieces;
                break;
            case ClientOp::stopReading: reading_ = false; break;
            case ClientOp::startReading: reading_ = true; break;
            case ClientOp::padding:
                if (!s_.tls12) SSL_set_block_padding(client_, step.a);
                break;
        }
    }

    void writeData(const std::string& data) {
        std::size_t written = 0;
        if (SSL_write_ex(client_, data.data(), data.size(), &written) != 1) {
            ERR_clear_error();  // after close_notify
            return;
        }
        dataSent_ += data.size();
        clientData_ += data;
        takeClientOutput(Segment::data, data.size());
    }

    // ------------------------------------------------------------ driving

    // Small pieces for the first bytes after a flush only: boundaries land
    // everywhere there, and a long stream still goes out in few sends.
    std::size_t pieceLength(std::size_t left) {
        if (smallPiecesLeft_ == 0) return std::min<std::size_t>(left, 16384);
        const std::size_t n = pieceLengthInMode(left);
        smallPiecesLeft_ -= std::min(smallPiecesLeft_, n);
        return n;
    }

    std::size_t pieceLengthInMode(std::size_t left) {
        switch (pieceMode_) {
            case 0: return left;
            case 1: return pieces_.pieceLength(left);
            case 2: return std::min<std::size_t>(left, 1 + pieces_.next() % 40);
            default: return std::min<std::size_t>(left, 1 + pieces_.next() % 3000);
        }
    }

    // Sends up to `limit` pending bytes, the server running after each piece.
    bool sendPending(std::size_t limit) {
        bool sent = false;
        while (limit > 0 && pendingAt_ < pending_.size()) {
            const std::size_t piece = std::min(limit, pieceLength(pending_.size() - pendingAt_));
            const ssize_t n = ::send(clientFd_, pending_.data() + pendingAt_, piece, MSG_NOSIGNAL);
            if (n <= 0) break;
            pendingAt_ += static_cast<std::size_t>(n);
            limit -= static_cast<std::size_t>(n);
            clientSent_ += static_cast<std::size_t>(n);
            sent = true;
            io_.poll();
        }
        if (pendingAt_ == pending_.size()) {
            pending_.clear();
            pendingAt_ = 0;
        }
        return sent;
    }

    // Receives what the server sent and hands it to the client record by
    // record, each header checked first: nothing but records may come.
    bool receive() {
        bool got = false;
        char chunk[65536];
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::recv(clientFd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                fromServer_.append(chunk, static_cast<std::size_t>(n));
                got = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) serverGone_ = true;
            break;
        }
        while (fromServer_.size() - parsed_ >= tls13::kHeaderSize) {
            const auto* h = reinterpret_cast<const std::uint8_t*>(fromServer_.data() + parsed_);
            const std::size_t length = std::size_t{h[3]} << 8 | h[4];
            FUZZ_CHECK(h[0] >= 20 && h[0] <= 23);
            FUZZ_CHECK(h[1] == 3 && h[2] == 3);
            FUZZ_CHECK(length > 0 && length <= tls13::kMaxPlaintext + (s_.tls12 ? 2048 : 256));
            if (handshaken_ && !s_.tls12) FUZZ_CHECK(h[0] == tls13::kApplicationData);
            if (fromServer_.size() - parsed_ < tls13::kHeaderSize + length) break;
            // Nothing follows close_notify or a fatal alert.
            FUZZ_CHECK(result_.clientEnd == ClientEnd::open);
            recordStart_ = parsed_;
            BIO_write(SSL_get_rbio(client_), fromServer_.data() + parsed_,
                      static_cast<int>(tls13::kHeaderSize + length));
            parsed_ += tls13::kHeaderSize + length;
            if (handshaken_) clientRead();
        }
        return got;
    }

    void clientRead() {
        char buffer[16384];
        for (;;) {
            std::size_t n = 0;
            if (SSL_read_ex(client_, buffer, sizeof buffer, &n) == 1) {
                result_.plain.append(buffer, n);
                continue;
            }
            const int e = SSL_get_error(client_, 0);
            if (e == SSL_ERROR_WANT_READ) break;
            if (e == SSL_ERROR_ZERO_RETURN || sawCloseNotify_) {
                result_.clientEnd = ClientEnd::closeNotify;
            } else {
                // The client fails only on the server's fatal alert.
                if (fatalAlert_ < 0) {
                    char reason[256];
                    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
                    char text[400];
                    std::snprintf(
                        text, sizeof text, "the client cannot read the server's record at %zu (%s records, %s): %s",
                        recordStart_, result_.ownRecords ? "our" : "OpenSSL's",
                        answerInClear() ? "answer bytes in the clear" : "no answer bytes in the clear", reason);
                    fuzz::checkFailed(__FILE__, __LINE__, text);
                }
                result_.clientEnd = ClientEnd::fatalAlert;
                result_.clientAlert = fatalAlert_;
            }
            ERR_clear_error();
            break;
        }
    }

    // A run of an answer's bytes (successive letters) among the server's.
    bool answerInClear() const {
        std::size_t run = 0;
        for (std::size_t i = 1; i < fromServer_.size() && run < 24; ++i) {
            const char c = fromServer_[i];
            const char before = fromServer_[i - 1];
            run = c >= 'a' && c <= 'z' && before >= 'a' && before <= 'z' && (before - 'a' + 1) % 26 == c - 'a' ? run + 1
                                                                                                               : 0;
        }
        return run >= 24;
    }

    bool step() {
        bool progress = false;
        if (autoSend_ && sendPending(SIZE_MAX)) progress = true;
        if (reading_ && receive()) progress = true;
        if (io_.poll() > 0) progress = true;
        return progress;
    }

    // Until nothing moves; bounded in steps (not in time, which a loaded
    // machine stretches), as a hang is a finding.
    void settle() {
        for (int i = 0;; ++i) {
            if (!step()) break;
            FUZZ_CHECK(i < 200000);
        }
        if (state_ == State::reading) checkpoint();
    }

    void handshake() {
        for (int round = 0; round < 64 && !handshaken_; ++round) {
            const int r = SSL_do_handshake(client_);
            if (r != 1) {
                const int e = SSL_get_error(client_, r);
                FUZZ_CHECK(e == SSL_ERROR_WANT_READ);
            }
            takeClientOutput(Segment::handshake);
            if (r == 1) {
                handshaken_ = true;
                if (!s_.tls12) FUZZ_CHECK(secret_.size() == 32 || secret_.size() == 48);
                clientRead();  // a TLS 1.2 server may have written behind its Finished
                break;
            }
            sendPending(SIZE_MAX);
            settleHandshake();
        }
        FUZZ_CHECK(handshaken_);
        ERR_clear_error();
        if (s_.finishedRides && !s_.tls12) {
            autoSend_ = false;  // the Finished waits for the first cut or flush
            return;
        }
        sendPending(SIZE_MAX);
        settleHandshake();
        settle();
        FUZZ_CHECK(serverHandshake_ == IoStatus::ok);
    }

    void settleHandshake() {
        for (int i = 0; i < 1000 && (receive() || io_.poll() > 0); ++i) {}
    }

    void finish() {
        reading_ = true;
        autoSend_ = true;
        settle();
        switch (s_.ending) {
            case Ending::closeNotify:
                SSL_shutdown(client_);
                ERR_clear_error();
                takeClientOutput(Segment::other);
                break;
            case Ending::tcpEof:
                sendPending(SIZE_MAX);
                if (pendingAt_ == pending_.size()) ::shutdown(clientFd_, SHUT_WR);
                break;
            case Ending::deadline: break;
        }
        settle();
        if (state_ != State::done) {
            // The schedule is stuck: the connection's deadline.
            stream_->stop();
            settle();
        }
        FUZZ_CHECK(state_ == State::done);
        FUZZ_CHECK(serverHandshake_ == IoStatus::ok);
        // The server's end closes; the client reads what is left.
        stream_.reset();
        io_.poll();
        for (int i = 0; i < 64 && !serverGone_; ++i) receive();
        const std::size_t left = fromServer_.size() - parsed_;
        result_.cutRecord = left > 0;
        if (left > 0) FUZZ_CHECK(result_.clientEnd == ClientEnd::open);

        // What each side received is what the other sent.
        FUZZ_CHECK(std::string_view(clientData_).starts_with(result_.delivered));
        if (result_.plain != result_.written) {
            char text[200];
            std::snprintf(text, sizeof text, "the client read %zu bytes, the server wrote %zu (%s records)",
                          result_.plain.size(), result_.written.size(), result_.ownRecords ? "our" : "OpenSSL's");
            fuzz::checkFailed(__FILE__, __LINE__, text);
        }
    }

    // -------------------------------------------------------- application

    enum class State : std::uint8_t { handshake, reading, writing, idle, done };

    void end(std::size_t stepIndex, IoStatus status) {
        result_.endStep = stepIndex;
        result_.endStatus = status;
        result_.errorText = stream_->errorText();
        pollfd out{serverFd_, POLLOUT, 0};
        result_.fullAtEnd = ::poll(&out, 1, 0) != 1;
    }

    asio::awaitable<IoStatus> readTo(std::size_t target, std::size_t size) {
        std::vector<char> buffer(size);  // exact: a write past it is an ASan report
        while (result_.delivered.size() < target) {
            std::size_t n = 0;
            const IoStatus status = co_await stream_->readSome(buffer.data(), size, n);
            if (status != IoStatus::ok) co_return status;
            FUZZ_CHECK(n > 0 && n <= size);
            result_.delivered.append(buffer.data(), n);
        }
        co_return IoStatus::ok;
    }

    asio::awaitable<void> application() {
        net::TlsStream& s = *stream_;
        serverHandshake_ = co_await s.handshake();
        FUZZ_CHECK(serverHandshake_ == IoStatus::ok);
        const bool ours = s.takeOverRecords();
        FUZZ_CHECK(ours == result_.ownRecords);
        std::size_t target = 0;
        IoStatus status = IoStatus::ok;
        std::size_t i = 0;
        for (; i < s_.app.size() && status == IoStatus::ok; ++i) {
            const AppStep& step = s_.app[i];
            if (step.op == AppOp::read) {
                target += step.delta;
                state_ = State::reading;
                status = co_await readTo(target, step.size);
                if (status == IoStatus::ok) result_.lastTarget = target;
            } else {
                std::string answer(step.size, '\0');
                for (std::size_t k = 0; k < answer.size(); ++k) answer[k] = answerByte(i, k);
                state_ = State::writing;
                if (step.shared) {
                    shared_ = answer;
                    status = co_await s.writeShared(shared_);
                    FUZZ_CHECK(shared_.empty());
                } else {
                    status = co_await s.write(answer);
                }
                if (status == IoStatus::ok) result_.written += answer;
            }
            state_ = State::idle;
        }
        if (status != IoStatus::ok) {
            end(i - 1, status);
        } else if (s_.appClosesFirst) {
            end(i, IoStatus::ok);
        } else {
            // To the end of the connection, as the connection's loop does.
            state_ = State::reading;
            status = co_await readTo(SIZE_MAX, 4096);
            end(i, status);
        }
        s.closeWrite();
        state_ = State::done;
    }

    // ------------------------------------------------------------- checks

    // The client's stream up to `consumed`: the data of the whole records in
    // it, and where the first record not whole in it starts. Nothing is
    // known past garbage or a record sealed behind OpenSSL's back.
    std::size_t wholeData(std::size_t consumed, std::size_t* incompleteAt) const {
        std::size_t data = 0;
        std::size_t at = consumed;
        for (const Segment& seg : segments_) {
            if (seg.start + seg.size > consumed || seg.kind == Segment::broken) {
                at = seg.start;
                break;
            }
            data += seg.dataSize;
        }
        if (incompleteAt) *incompleteAt = at;
        return data;
    }

    // Everything stands still and the server waits in a read: it must have
    // returned the data of every whole record it received, and the stream
    // has opened all of them (so the KeyUpdates in them are seen).
    void checkpoint() {
        const std::size_t consumed = clientSent_ - queued(serverFd_);
        std::size_t incompleteAt = 0;
        const std::size_t data = wholeData(consumed, &incompleteAt);
        // Our records open every whole record received before a read waits,
        // also when it waits to send a KeyUpdate answer. OpenSSL's may wait
        // to send its answer (then the socket is not writable, or the wait
        // would have ended) with records still unopened in its buffer.
        pollfd out{serverFd_, POLLOUT, 0};
        const bool known = result_.ownRecords || ::poll(&out, 1, 0) == 1;
        if (!known) {
            constexpr std::size_t kUnopened = 2 * tls13::kMaxRecord + 4096;  // OpenSSL's buffer, our BIO's chunk
            wholeData(consumed > kUnopened ? consumed - kUnopened : 0, &incompleteAt);
        } else if (result_.delivered.size() != data) {
            char text[160];
            std::snprintf(text, sizeof text, "a read waits with data received: delivered %zu of %zu (%s records)",
                          result_.delivered.size(), data, result_.ownRecords ? "our" : "OpenSSL's");
            fuzz::checkFailed(__FILE__, __LINE__, text);
        }
        checkpoints_.push_back({fromServer_.size() + queued(clientFd_), incompleteAt});
    }

    // At most one KeyUpdate answer is owed at any time: of the answers the
    // client read, those the server had not yet handed to the socket at a
    // checkpoint are at most one more than the requests not yet opened then
    // (OpenSSL keeps one flag for all it read; ours keeps one answer).
    void checkOwedAnswers() const {
        for (const Checkpoint& c : checkpoints_) {
            std::size_t answers = 0;
            for (const std::size_t at : keyUpdatesAt_) answers += at >= c.serverSent ? 1 : 0;
            std::size_t requests = 0;
            for (const Segment& seg : segments_) {
                if (seg.start + seg.size <= c.processed) continue;
                // A request not yet opened, or bytes that may make one.
                requests += seg.kind == Segment::keyUpdateRequest ? 1 : seg.kind == Segment::broken ? seg.size : 0;
            }
            if (answers > 1 + requests) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "%zu KeyUpdate answers owed at once, %zu requests not yet opened (%s records)", answers,
                              requests, result_.ownRecords ? "our" : "OpenSSL's");
                fuzz::checkFailed(__FILE__, __LINE__, text);
            }
        }
    }

    const Schedule& s_;
    asio::io_context io_;
    std::optional<net::TlsStream> stream_;
    int serverFd_ = -1;
    int clientFd_ = -1;
    SSL_CTX* clientCtx_ = nullptr;
    SSL* client_ = nullptr;
    Result result_;
    State state_ = State::handshake;
    IoStatus serverHandshake_ = IoStatus::failed;
    std::string shared_;  // stands for the loop's shared answer buffer

    // The client's side.
    std::string secret_;
    std::uint64_t sequence_ = 0;
    bool handshaken_ = false;
    std::string clientData_;
    std::size_t dataSent_ = 0;
    std::vector<Segment> segments_;
    std::size_t streamSize_ = 0;
    std::string pending_;
    std::size_t pendingAt_ = 0;
    std::size_t clientSent_ = 0;
    bool autoSend_ = true;
    int pieceMode_ = 0;
    static constexpr std::size_t kSmallPieces = 4096;
    std::size_t smallPiecesLeft_ = 0;
    fuzz::Splitter pieces_;
    bool reading_ = true;

    // The server's stream as the client received it.
    std::string fromServer_;
    std::size_t parsed_ = 0;
    std::size_t recordStart_ = 0;
    bool serverGone_ = false;
    bool sawCloseNotify_ = false;
    int fatalAlert_ = -1;
    std::vector<std::size_t> keyUpdatesAt_;
    std::vector<Checkpoint> checkpoints_;
};

// ------------------------------------------------------------ comparison

const char* name(IoStatus s) {
    switch (s) {
        case IoStatus::ok: return "ok";
        case IoStatus::eof: return "eof";
        case IoStatus::aborted: return "aborted";
        case IoStatus::failed: return "failed";
    }
    return "?";
}

[[noreturn]] void differ(const char* what, const Result& ours, const Result& theirs) {
    char text[900];
    std::snprintf(text, sizeof text,
                  "%s: ours ended at step %zu %s (%s), client %d/%d, delivered %zu, plain %zu, cut %d; "
                  "OpenSSL's at step %zu %s (%s), client %d/%d, delivered %zu, plain %zu, cut %d",
                  what, ours.endStep, name(ours.endStatus), ours.errorText.c_str(), static_cast<int>(ours.clientEnd),
                  ours.clientAlert, ours.delivered.size(), ours.plain.size(), ours.cutRecord, theirs.endStep,
                  name(theirs.endStatus), theirs.errorText.c_str(), static_cast<int>(theirs.clientEnd),
                  theirs.clientAlert, theirs.delivered.size(), theirs.plain.size(), theirs.cutRecord);
    fuzz::checkFailed(__FILE__, __LINE__, text);
}

bool startsWith(const std::string& whole, const std::string& part) { return whole.compare(0, part.size(), part) == 0; }

// The differences docs/architecture.md lists, each a rule: true when it explains how
// `ours` and `theirs` differ (and what must still agree does).
namespace rules {

// More than 32 records in a row without data end our connection whatever
// they are; OpenSSL caps empty records only, not KeyUpdates. What came
// before agrees; OpenSSL's run goes on.
bool tooManyWithoutData(const Result& ours, const Result& theirs) {
    return ours.errorText == "tls: too many records without data" && startsWith(theirs.delivered, ours.delivered) &&
           startsWith(theirs.plain, ours.plain) && ours.endStep <= theirs.endStep;
}

// A record length past 2^14 + 256 is refused at its header; OpenSSL waits
// for the body, which may never come, and refuses it then.
bool overflowAtHeader(const Result& ours, const Result& theirs) {
    return ours.errorText == "tls: record overflow at its header" && ours.delivered == theirs.delivered &&
           ours.endStep == theirs.endStep &&
           (theirs.endStatus != IoStatus::failed || theirs.clientAlert == tls13::alert::kRecordOverflow ||
            theirs.clientEnd == ClientEnd::open);
}

// A malformed alert gets decode_error from ours (RFC 8446 section 6);
// OpenSSL says unexpected_message.
bool malformedAlert(const Result& ours, const Result& theirs) {
    return ours.errorText == "tls: malformed alert" && ours.clientAlert == tls13::alert::kDecodeError &&
           theirs.clientAlert == tls13::alert::kUnexpectedMessage;
}

// A KeyUpdate of the wrong length gets decode_error from ours; OpenSSL says
// illegal_parameter, but an empty one it does not refuse at once: it takes
// it as the start of a message, and what follows decides (it waits, and the
// schedule's end ends it; or unexpected_message for a record that is not
// more of it; or bad_record_mac for the client's next record, which reuses
// the sequence number the harness sealed the KeyUpdate with behind the
// client's back). What came before agrees.
bool malformedKeyUpdate(const Result& ours, const Result& theirs) {
    return ours.errorText == "tls: malformed KeyUpdate" && ours.clientAlert == tls13::alert::kDecodeError &&
           ours.delivered == theirs.delivered && ours.endStep == theirs.endStep && ours.plain == theirs.plain;
}

// Last words (a fatal alert, close_notify) go out only if the socket takes
// them at once, with either record layer. How full the socket is differs
// between the two: ours answers a KeyUpdate at once, OpenSSL with its next
// write or read, and the two cut answers into sends differently.
bool lastWordsLost(const Result& ours, const Result& theirs) {
    const Result& without = ours.clientEnd == ClientEnd::open ? ours : theirs;
    return without.clientEnd == ClientEnd::open && without.fullAtEnd;
}

}  // namespace rules

void compare(const Schedule& s, const Result& ours, const Result& theirs) {
    if (s.tls12) {
        // OpenSSL's records both times: the harness must repeat itself exactly.
        if (ours.delivered != theirs.delivered || ours.plain != theirs.plain || ours.endStep != theirs.endStep ||
            ours.endStatus != theirs.endStatus || ours.clientEnd != theirs.clientEnd ||
            ours.clientAlert != theirs.clientAlert)
            differ("TLS 1.2 runs differ", ours, theirs);
        return;
    }
    if (rules::tooManyWithoutData(ours, theirs) || rules::overflowAtHeader(ours, theirs) ||
        rules::malformedKeyUpdate(ours, theirs))
        return;
    // A server that closes first may have read ahead differently: our records
    // return what fits of all received, OpenSSL's one record per read.
    const bool closedFirst = s.appClosesFirst && ours.endStatus == IoStatus::ok && theirs.endStatus == IoStatus::ok;
    if (closedFirst) {
        if (ours.delivered.size() < ours.lastTarget || theirs.delivered.size() < theirs.lastTarget ||
            ours.lastTarget != theirs.lastTarget)
            differ("delivered data", ours, theirs);
    } else if (ours.delivered != theirs.delivered) {
        differ("delivered data", ours, theirs);
    }
    if (ours.endStep != theirs.endStep || ours.endStatus != theirs.endStatus) differ("end", ours, theirs);
    if (ours.plain != theirs.plain) differ("client's plaintext", ours, theirs);
    if (ours.clientEnd == theirs.clientEnd && ours.clientAlert == theirs.clientAlert) return;
    if (rules::malformedAlert(ours, theirs) || rules::lastWordsLost(ours, theirs)) return;
    differ("what the client saw last", ours, theirs);
}

// A P-256 key and a self-signed certificate, made once.
net::KeyPair makeKeyPair() {
    net::KeyPair pair;
    pair.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509* cert = X509_new();
    FUZZ_CHECK(pair.key && cert);
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365 * 24 * 3600);
    X509_set_pubkey(cert, pair.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    FUZZ_CHECK(X509_sign(cert, pair.key.get(), EVP_sha256()) > 0);
    pair.chain.emplace_back(cert);
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    net::initOpenSsl();
    net::Result<net::TlsContext> made = net::makeServerContext({}, makeKeyPair());
    if (!made.ok()) fuzz::checkFailed(__FILE__, __LINE__, made.error().c_str());
    serverContext = std::move(made).value();
    net::TlsStream::prepareContext(serverContext.ctx.get());
    // The server's own start-up check: our records work with this context.
    const std::string selfTest = net::selfTestOwnRecords(serverContext.ctx.get());
    if (!selfTest.empty()) fuzz::checkFailed(__FILE__, __LINE__, selfTest.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Schedule schedule = parse(input);
    Result ours;
    {
        Run run(schedule, true);
        ours = run.go(input);
    }
    Result theirs;
    {
        Run run(schedule, false);
        theirs = run.go(input);
    }
    compare(schedule, ours, theirs);
    return 0;
}
