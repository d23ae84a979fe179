/*
 * Runs the server side of TLS over a non-blocking socket, as coroutines around OpenSSL. Handshake,
 * reads and writes call OpenSSL first, which moves ciphertext through the StreamBio callbacks;
 * these do one recv or send and mark a socket that is not ready as retryable. That comes back as
 * WANT_READ or WANT_WRITE, on which the coroutine suspends in waitFor and then repeats the same
 * call. Other errors go through failure, which keeps what errorText prints later. The handshake
 * must succeed before application data moves.
 */
#include "net/tls_stream.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

namespace net {

namespace {

// TLS records start with a content type of 20..23 (or a high bit for the old
// SSLv2 hello). A request line starts with an upper-case method and a blank:
// "GET ", "POST ", "PRI * ". Fewer bytes than that count when they agree so far.
bool looksLikeHttp(std::string_view first) {
    constexpr std::size_t kLongestMethod = 16;
    std::size_t i = 0;
    while (i < first.size() && i < kLongestMethod && first[i] >= 'A' && first[i] <= 'Z') ++i;
    // A TLS handshake record starts with byte 22, so i stays 0 and it is refused here. A first
    // read of just "OPTIO" runs out of bytes and still counts; "GET /" stops at the blank with i =
    // 3 and passes, while "AB /" fails with i = 2.
    if (i == 0) return false;
    if (i == first.size()) return true;
    return first[i] == ' ' && i >= 3;
}

}  // namespace

// The BIO between OpenSSL and the socket. Its data pointer is the stream.
struct StreamBio {
    static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

    static int read(BIO* b, char* out, int len) {
        BIO_clear_retry_flags(b);
        TlsStream& s = stream(b);
        const ssize_t n = ::recv(s.socket_.native_handle(), out, static_cast<std::size_t>(len), 0);
        if (n > 0) {
            if (s.firstRead_) {
                // Only the first bytes are tested: later reads can start inside encrypted data,
                // which may look like letters by chance.
                s.firstRead_ = false;
                if (looksLikeHttp(std::string_view(out, static_cast<std::size_t>(n)))) {
                    s.plainHttp_ = true;
                    // No retry flag is set, so OpenSSL gives up instead of waiting for more input.
                    return -1;
                }
            }
            return static_cast<int>(n);
        }
        if (n == 0) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_read(b);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    static int write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        TlsStream& s = stream(b);
        const ssize_t n = ::send(s.socket_.native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_write(b);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    // OpenSSL flushes after its handshake messages and does not go on if that fails. Nothing is
    // buffered here, so reporting success is enough.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* b) {
        // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built once and shared by all streams, since each call of BIO_get_new_index uses up a
        // type number.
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

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!ssl_) return;
    BIO* bio = BIO_new(StreamBio::method());
    if (!bio) {
        // Without a BIO the SSL object is useless; dropping it makes valid() false and handshake()
        // fail.
        ssl_.reset();
        return;
    }
    // The raw pointer holds because a TlsStream can be neither copied nor moved.
    BIO_set_data(bio, this);
    // Passing the same BIO for both directions hands over a single reference, which ssl_ then
    // owns.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_accept_state(ssl_.get());
}

void TlsStream::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

asio::awaitable<IoStatus> TlsStream::waitFor(int sslError) {
    if (stopped_) co_return IoStatus::aborted;
    const auto what = sslError == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    // The flag is tested again after the wait: stop() may run when the wait has already completed
    // but this coroutine has not resumed, and then cancel() has nothing left to cancel.
    co_return ec || stopped_ ? IoStatus::aborted : IoStatus::ok;
}

IoStatus TlsStream::failure(int sslError) {
    if (sslError == SSL_ERROR_ZERO_RETURN) return IoStatus::eof;
    lastTlsError_ = ERR_peek_last_error();
    // Keep this thread's error queue clean for the next connection it serves.
    ERR_clear_error();
    // The BIO returned 0 without an errno and OpenSSL queued nothing: the peer closed TCP without
    // close_notify, which counts as an end, not a failure.
    if (sslError == SSL_ERROR_SYSCALL && lastErrno_ == 0 && lastTlsError_ == 0) return IoStatus::eof;
    return IoStatus::failed;
}

asio::awaitable<IoStatus> TlsStream::handshake() {
    // The read and write calls use ssl_ unchecked, so they must not follow this failure.
    if (!ssl_) co_return IoStatus::failed;
    for (;;) {
        const int r = SSL_do_handshake(ssl_.get());
        if (r == 1) co_return IoStatus::ok;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
        if (const IoStatus s = co_await waitFor(e); s != IoStatus::ok) co_return s;
    }
}

asio::awaitable<IoStatus> TlsStream::readSome(char* data, std::size_t size, std::size_t& read) {
    for (;;) {
        const int r = SSL_read_ex(ssl_.get(), data, size, &read);
        if (r == 1) co_return IoStatus::ok;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
        if (const IoStatus s = co_await waitFor(e); s != IoStatus::ok) co_return s;
    }
}

asio::awaitable<IoStatus> TlsStream::write(std::string_view data) {
    if (data.empty()) co_return IoStatus::ok;
    for (;;) {
        std::size_t written = 0;
        const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
        // `written` is not looked at: success stands for all of `data`, which holds as long as the
        // context leaves SSL_MODE_ENABLE_PARTIAL_WRITE off.
        if (r == 1) co_return IoStatus::ok;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
        if (const IoStatus s = co_await waitFor(e); s != IoStatus::ok) co_return s;
    }
}

asio::awaitable<IoStatus> TlsStream::writeShared(std::string& buffer) {
    if (buffer.empty()) co_return IoStatus::ok;
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &written);
    if (r == 1) {
        buffer.clear();
        co_return IoStatus::ok;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // Emptied on failure too, or this connection's bytes would go out with the next one that
        // uses the buffer.
        buffer.clear();
        co_return failure(e);
    }
    // OpenSSL wants the same bytes again on retry; they move to our own buffer
    // (allowed by SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER) before we suspend.
    unsent_.assign(buffer);
    buffer.clear();
    IoStatus status = IoStatus::ok;
    if ((status = co_await waitFor(e)) == IoStatus::ok) status = co_await write(unsent_);
    unsent_.clear();
    // clear() alone keeps the capacity, and an idle connection would hold on to that memory.
    unsent_.shrink_to_fit();
    co_return status;
}

void TlsStream::writeNow(std::string& buffer) {
    std::size_t written = 0;
    // One attempt only. The error queue belongs to the thread, so a leftover entry would mislead
    // the next SSL_get_error of another connection.
    if (!buffer.empty() && SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &written) != 1) ERR_clear_error();
    buffer.clear();
}

void TlsStream::closeWrite() {
    // SSL_shutdown is an error before the handshake is done. It has to precede the socket
    // shutdown, after which close_notify could not be sent; the peer's own close_notify is not
    // awaited.
    if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> TlsStream::drain() {
    char sink[4096];
    for (;;) {
        // Bypasses OpenSSL, so its record state no longer matches the socket and readSome must not
        // be used afterwards.
        const ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, 0);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
        if (co_await waitFor(SSL_ERROR_WANT_READ) != IoStatus::ok) co_return;
    }
}

std::string TlsStream::errorText() const {
    // The TLS reason comes first as the more specific one; errno is used when OpenSSL queued
    // nothing.
    if (lastTlsError_ != 0) {
        const char* reason = ERR_reason_error_string(lastTlsError_);
        return std::string("tls: ") + (reason ? reason : "handshake failure");
    }
    if (lastErrno_ != 0) return std::strerror(lastErrno_);
    return "EOF";
}

}  // namespace net
