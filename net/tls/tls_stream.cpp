// TlsStream, the handshake side: the BIO between OpenSSL and the socket,
// the hooks that watch the handshake, and the hand-over of a TLS 1.3
// connection's traffic secrets to our own records (tls_stream_records.cpp).
#include "net/tls/tls_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/base/invariant.hpp"
#include "net/base/log.hpp"
#include "net/tls/tls_handover.hpp"
#include "net/tls/tls_stream_parts.hpp"

namespace net {

using stream_detail::scratch;
using stream_detail::wouldBlock;

namespace {

// TLS records start with a content type of 20..23 (or a high bit for the old
// SSLv2 hello). A request line starts with an upper-case method and a blank:
// "GET ", "POST ", "PRI * ". Fewer bytes than that count when they agree so far.
bool looksLikeHttp(std::string_view first) {
    constexpr std::size_t kLongestMethod = 16;
    std::size_t i = 0;
    while (i < first.size() && i < kLongestMethod && first[i] >= 'A' && first[i] <= 'Z') ++i;
    if (i == 0) return false;
    if (i == first.size()) return true;
    return first[i] == ' ' && i >= 3;
}

// Bytes the BIO reads for itself when OpenSSL asks for less: during the
// handshake OpenSSL asks for a record header, then its body.
constexpr std::size_t kBioReadChunk = 4096;

#ifdef TRIVANE_OPENSSL_RECORDS
constexpr bool kOwnRecordsBuilt = false;  // a test build: every connection keeps OpenSSL's records
#else
constexpr bool kOwnRecordsBuilt = true;
#endif
std::atomic<bool> ownRecords{kOwnRecordsBuilt};

// Each reason a connection kept OpenSSL's records is logged once per process:
// a fault of ours or of OpenSSL's, not of the peer, so one line says enough.
void keptWithOpenSsl(const char* reason) {
    static std::mutex mutex;
    static std::vector<const char*> logged;
    {
        const std::lock_guard lock(mutex);
        if (std::find(logged.begin(), logged.end(), reason) != logged.end()) return;
        logged.push_back(reason);
    }
    log::info(std::string("tls: a TLS 1.3 connection keeps OpenSSL's records: ") + reason + " (logged once)");
}

// The plaintext a negotiated max_fragment_length allows, or a whole record's.
std::size_t plaintextLimit(SSL* ssl) {
    const SSL_SESSION* session = SSL_get_session(ssl);
    const std::uint8_t mode = session ? SSL_SESSION_get_max_fragment_length(session) : 0;
    if (mode >= TLSEXT_max_fragment_length_512 && mode <= TLSEXT_max_fragment_length_4096)
        return std::size_t{512} << (mode - TLSEXT_max_fragment_length_512);
    return tls13::kMaxPlaintext;
}

}  // namespace

// Handshake-time state: what OpenSSL reports that the move to our own
// records depends on (secrets, records sealed, and that nothing else
// happened); and the flight being written, sent in one piece.
struct TlsStream::Handshake {
    handover::Watch watch;
    bool bufferWrites = true;
    std::string out;
};

// The BIO between OpenSSL and the socket. Its data pointer is the stream.
struct StreamBio {
    static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

    // The first bytes tell TLS from plain HTTP.
    static bool sniff(TlsStream& s, const char* data, std::size_t size) {
        if (!s.firstRead_) return true;
        s.firstRead_ = false;
        if (!looksLikeHttp(std::string_view(data, size))) return true;
        s.plainHttp_ = true;
        return false;
    }

    static int read(BIO* b, char* out, int len) {
        BIO_clear_retry_flags(b);
        TlsStream& s = stream(b);
        const auto want = static_cast<std::size_t>(len);
        if (!s.rawIn_.empty()) {
            const std::size_t n = std::min(want, s.rawIn_.size());
            std::memcpy(out, s.rawIn_.data(), n);
            s.rawIn_.erase(0, n);
            return static_cast<int>(n);
        }
        if (s.drained_) {
            // A client sends its next flight only after it has ours: no
            // receive before the wait, whose readiness check covers it.
            BIO_set_retry_read(b);
            return -1;
        }
        // Small asks (a record header) read a chunk, kept for the next asks.
        const bool chunked = want < kBioReadChunk;
        char* into = chunked ? scratch().in : out;
        const std::size_t asked = chunked ? kBioReadChunk : want;
        const ssize_t n = ::recv(s.socket_.native_handle(), into, asked, 0);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            s.drained_ = got < asked;
            if (!sniff(s, into, got)) return -1;
            if (!chunked) return static_cast<int>(n);
            const std::size_t give = std::min(want, got);
            std::memcpy(out, into, give);
            s.rawIn_.assign(into + give, got - give);
            return static_cast<int>(give);
        }
        if (n == 0) return 0;
        if (wouldBlock(errno) || errno == EINTR) {
            BIO_set_retry_read(b);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    static int write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        TlsStream& s = stream(b);
        if (s.handshake_ && s.handshake_->bufferWrites) {
            s.handshake_->out.append(data, static_cast<std::size_t>(len));
            return len;
        }
        // Only OpenSSL's own records pass here: ours never share the socket with it.
        TRIVANE_INVARIANT(!s.records_ && s.unsent_.empty());
        const ssize_t n = ::send(s.socket_.native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (wouldBlock(errno) || errno == EINTR) {
            BIO_set_retry_write(b);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    // Flushing is ours: the handshake loop sends the buffered flight
    // whenever OpenSSL hands control back.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trivane socket");
            BIO_meth_set_read(bm, &StreamBio::read);
            BIO_meth_set_write(bm, &StreamBio::write);
            BIO_meth_set_ctrl(bm, &StreamBio::ctrl);
            BIO_meth_set_create(bm, &StreamBio::create);
            return bm;
        }();
        return m;
    }
};

// What OpenSSL tells us during a handshake that our own record code needs.
struct HandshakeHooks {
    static TlsStream::Handshake* handshake(const SSL* ssl) {
        auto* s = static_cast<TlsStream*>(SSL_get_app_data(ssl));
        return s ? s->handshake_.get() : nullptr;
    }

    // Lines as in an SSLKEYLOGFILE; the two application traffic secrets are
    // kept, in memory only.
    static void onKeyLog(const SSL* ssl, const char* line) {
        TlsStream::Handshake* h = handshake(ssl);
        if (!h) return;
        std::uint8_t random[32];
        if (SSL_get_client_random(ssl, random, sizeof random) != sizeof random) return;
        h->watch.onKeyLog(line, random);
    }

    static void onMessage(int writing, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
        if (TlsStream::Handshake* h = handshake(ssl))
            h->watch.onMessage(writing != 0, contentType, static_cast<const std::uint8_t*>(buf), len);
    }
};

bool TlsStream::ownRecordsEnabled() { return ownRecords.load(std::memory_order_relaxed); }

void TlsStream::setOwnRecords(bool enabled) { ownRecords.store(enabled && kOwnRecordsBuilt); }

void TlsStream::prepareContext(SSL_CTX* ctx) {
    SSL_CTX_set_keylog_callback(ctx, &HandshakeHooks::onKeyLog);
    SSL_CTX_set_msg_callback(ctx, &HandshakeHooks::onMessage);
    // Whole records only: nothing beyond the handshake may stay inside OpenSSL.
    SSL_CTX_set_read_ahead(ctx, 0);
}

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)), handshake_(std::make_unique<Handshake>()) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!ssl_) return;
    BIO* bio = BIO_new(StreamBio::method());
    if (!bio) {
        ssl_.reset();
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_accept_state(ssl_.get());
    valid_ = true;
}

TlsStream::~TlsStream() = default;

void TlsStream::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void TlsStream::wake() {
    if (!readWaiting_ || stopped_) return;
    woken_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

IoStatus TlsStream::cancelledRead() {
    const bool woken = woken_ && !stopped_;
    woken_ = false;
    return woken ? IoStatus::woken : IoStatus::aborted;
}

void TlsStream::answerPlainHttp(std::string_view reply) {
    if (!plainHttp_) return;
    [[maybe_unused]] const ssize_t ignored = ::send(socket_.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

bool TlsStream::inputWaiting() {
    if (!rawIn_.empty() || !plainIn_.empty() || (ssl_ && SSL_has_pending(ssl_.get()) == 1)) return true;
    int queued = 0;
    return ::ioctl(socket_.native_handle(), FIONREAD, &queued) == 0 && queued > 0;
}

void TlsStream::checkBuffers() const {
    // The handshake's flight went out before the handshake returned.
    TRIVANE_INVARIANT(!handshake_ || handshake_->out.empty());
    // Our records own unsent_ (sealed bytes only; outside a write, one owed
    // KeyUpdate answer at most) and plainIn_ (at most one record's plaintext).
    TRIVANE_INVARIANT(records_ || (unsent_.empty() && plainIn_.empty()));
    TRIVANE_INVARIANT(unsent_.size() <= kKeyUpdateRecordSize);
    TRIVANE_INVARIANT(plainIn_.size() <= tls13::kMaxPlaintext);
    // OpenSSL's records own retryPlain_, which lives only while a write waits.
    TRIVANE_INVARIANT(retryPlain_.empty());
}

asio::awaitable<IoStatus> TlsStream::waitFor(int sslError) {
    if (stopped_) co_return IoStatus::aborted;
    const auto what = sslError == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
    drained_ = false;
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return ec || stopped_ ? IoStatus::aborted : IoStatus::ok;
}

IoStatus TlsStream::failure(int sslError) {
    if (sslError == SSL_ERROR_ZERO_RETURN) return IoStatus::eof;
    lastTlsError_ = ERR_peek_last_error();
    // Keep this thread's error queue clean for the next connection it serves.
    ERR_clear_error();
    if (sslError == SSL_ERROR_SYSCALL && lastErrno_ == 0 && lastTlsError_ == 0) return IoStatus::eof;
    return IoStatus::failed;
}

// Sends the flight OpenSSL has written. Without `mayWait`, only what the
// socket takes at once (an alert before the connection is dropped).
asio::awaitable<IoStatus> TlsStream::sendHandshakeOutput(bool mayWait) {
    std::string& out = handshake_->out;
    std::size_t sent = 0;
    IoStatus status = IoStatus::ok;
    while (sent < out.size()) {
        const ssize_t n = ::send(socket_.native_handle(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (!wouldBlock(errno)) {
            lastErrno_ = errno;
            status = IoStatus::failed;
            break;
        } else {
            // Kept out of a short-circuit condition: GCC 12 mis-evaluates a
            // co_await there.
            if (!mayWait) break;
            status = co_await waitFor(SSL_ERROR_WANT_WRITE);
            if (status != IoStatus::ok) break;
        }
    }
    out.clear();
    co_return status;
}

asio::awaitable<IoStatus> TlsStream::handshake() {
    if (!ssl_) co_return IoStatus::failed;
    for (;;) {
        const int r = SSL_do_handshake(ssl_.get());
        const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
        const bool goesOn = r == 1 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        // A TLS 1.3 handshake's last flight is the session ticket: out at
        // once, so that a client that leaves right after the handshake has it.
        if (!handshake_->out.empty()) {
            const IoStatus sent = co_await sendHandshakeOutput(goesOn);
            if (goesOn && sent != IoStatus::ok) co_return sent;
        }
        if (r == 1) {
            handshake_->bufferWrites = false;
            co_return IoStatus::ok;
        }
        if (!goesOn) co_return failure(e);
        if (const IoStatus s = co_await waitFor(e); s != IoStatus::ok) co_return s;
    }
}

bool TlsStream::takeOverRecords() {
    if (!ssl_ || !handshake_) return false;
    const std::unique_ptr<Handshake> h = std::move(handshake_);
    SSL* ssl = ssl_.get();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const std::optional<tls13::Suite> suite =
        cipher ? tls13::suiteFromId(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
    const tls13::Suite chosen = suite.value_or(tls13::Suite::aes128Gcm);
    bool ours = ownRecords.load(std::memory_order_relaxed) && SSL_version(ssl) == TLS1_3_VERSION && suite.has_value() &&
                SSL_is_init_finished(ssl);
    if (ours) {
        // Anything OpenSSL did that our records would not continue from exactly.
        const char* fault = h->watch.fault();
        if (!fault && SSL_get_early_data_status(ssl) == SSL_EARLY_DATA_ACCEPTED) fault = "tls: early data accepted";
        if (!fault && (!h->out.empty() || SSL_has_pending(ssl) != 0))
            fault = "tls: OpenSSL holds bytes of the connection";
        auto records = std::make_unique<OwnRecords>();
        const handover::Watch::Secret& client = h->watch.clientSecret();
        const handover::Watch::Secret& server = h->watch.serverSecret();
        // Early data is refused: the client's first application record is its first under this secret.
        if (!fault && (!records->reader.keys().init(chosen, client.bytes.data(), client.size, false, 0) ||
                       !records->write.init(chosen, server.bytes.data(), server.size, true, h->watch.recordsSealed())))
            fault = "tls: cannot set up the record keys";
        if (fault) {
            keptWithOpenSsl(fault);
            ours = false;
        } else {
            // A max_fragment_length that OpenSSL confirmed binds our records too.
            const std::size_t limit = plaintextLimit(ssl);
            records->reader.limitPlaintext(limit);
            records->writeLimit = static_cast<std::uint16_t>(limit);
            records_ = std::move(records);
        }
    }
    if (!ours) {
        // OpenSSL goes on; whole records and what follows them in one read.
        SSL_set_read_ahead(ssl, 1);
        ERR_clear_error();
        return false;
    }
    // OpenSSL frees the SSL object without wiping the secrets it keeps in it.
    handover::wipeSecrets(ssl, h->watch);
    ssl_.reset();
    return true;
}

asio::awaitable<void> TlsStream::drain() {
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, 0);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
        if (co_await waitFor(SSL_ERROR_WANT_READ) != IoStatus::ok) co_return;
    }
}

std::string TlsStream::errorText() const {
    if (recordError_) return recordError_;
    if (lastTlsError_ != 0) {
        const char* reason = ERR_reason_error_string(lastTlsError_);
        return std::string("tls: ") + (reason ? reason : "handshake failure");
    }
    if (lastErrno_ != 0) return std::strerror(lastErrno_);
    return "EOF";
}

}  // namespace net
