// TlsStream, the records side: application data after the handshake,
// through OpenSSL's records or, for TLS 1.3, our own (tls13_reader.hpp for
// what comes in, tls13_records.hpp for the keys and sealing).
#include "net/tls/tls_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <openssl/err.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/base/invariant.hpp"
#include "net/tls/tls_stream_parts.hpp"

namespace net {

using stream_detail::scratch;
using stream_detail::wouldBlock;

// Not a coroutine itself: one frame less for every connection waiting to read.
asio::awaitable<IoStatus> TlsStream::readSome(char* data, std::size_t size, std::size_t& read) {
    checkBuffers();
    return records_ ? readRecords(data, size, read) : readOpenSsl(data, size, read);
}

asio::awaitable<IoStatus> TlsStream::readOpenSsl(char* data, std::size_t size, std::size_t& read) {
    for (;;) {
        const int r = SSL_read_ex(ssl_.get(), data, size, &read);
        if (r == 1) co_return IoStatus::ok;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
        // A record without data (a KeyUpdate) ends an SSL_read without auto-retry;
        // what the BIO read behind it is not in the socket any more.
        if (e == SSL_ERROR_WANT_READ && !rawIn_.empty()) continue;
        woken_ = false;
        readWaiting_ = e == SSL_ERROR_WANT_READ;
        const IoStatus s = co_await waitFor(e);
        readWaiting_ = false;
        if (s == IoStatus::aborted) co_return cancelledRead();
        if (s != IoStatus::ok) co_return s;
    }
}

asio::awaitable<IoStatus> TlsStream::write(std::string_view data) {
    if (data.empty()) co_return IoStatus::ok;
    // Also the retry of writeShared, with retryPlain_ as `data`.
    TRIVANE_INVARIANT(records_ ? retryPlain_.empty() : unsent_.empty());
    if (records_) {
        std::string& sealed = scratch().out;
        if (!sealRecords(tls13::kApplicationData, data, sealed)) co_return failRecords("tls: cannot seal a record", 0);
        co_return co_await sendSealed(sealed);
    }
    for (;;) {
        std::size_t written = 0;
        const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
        if (r == 1) co_return IoStatus::ok;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return failure(e);
        if (const IoStatus s = co_await waitFor(e); s != IoStatus::ok) co_return s;
    }
}

asio::awaitable<IoStatus> TlsStream::writeShared(std::string& buffer) {
    checkBuffers();
    if (buffer.empty()) co_return IoStatus::ok;
    if (records_) {
        // Sealed before anything waits, so the shared buffer is free again at once.
        std::string& sealed = scratch().out;
        const bool ok = sealRecords(tls13::kApplicationData, buffer, sealed);
        buffer.clear();
        if (!ok) co_return failRecords("tls: cannot seal a record", 0);
        co_return co_await sendSealed(sealed);
    }
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &written);
    if (r == 1) {
        buffer.clear();
        co_return IoStatus::ok;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        buffer.clear();
        co_return failure(e);
    }
    // OpenSSL wants the same bytes again on retry; they move to our own buffer
    // (allowed by SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER) before we suspend.
    TRIVANE_INVARIANT(retryPlain_.empty() && unsent_.empty());
    retryPlain_.assign(buffer);
    buffer.clear();
    IoStatus status = IoStatus::ok;
    if ((status = co_await waitFor(e)) == IoStatus::ok) status = co_await write(retryPlain_);
    std::string().swap(retryPlain_);
    co_return status;
}

void TlsStream::writeNow(std::string& buffer) {
    if (buffer.empty()) return;
    if (records_) {
        sendRecordNow(tls13::kApplicationData, buffer);
    } else {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &written) != 1) ERR_clear_error();
    }
    buffer.clear();
}

void TlsStream::closeWrite() {
    checkBuffers();
    if (writeClosed_) return;
    writeClosed_ = true;
    if (records_) {
        // A fault found only in the records read ahead of the data returned
        // is not the connection's end: OpenSSL would not have opened those
        // records yet, and says close_notify. Nothing follows a fatal alert
        // either way, nor part of a record.
        if (!writeBroken_ && (!recordError_ || faultDeferred_)) {
            static constexpr char kCloseNotify[] = {1, tls13::alert::kCloseNotify};  // warning level
            sendRecordNow(tls13::kAlert, std::string_view(kCloseNotify, sizeof kCloseNotify));
        }
    } else if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        // OpenSSL itself sends nothing after a fatal alert or behind a write still pending.
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    // A peer that sent close_notify has gone, or goes at once: the close that
    // follows sends the FIN, and a shutdown would only find the reset.
    if (peerClosed_) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// ---------------------------------------------------------------- own records

// Seals and sends what the socket takes at once, never waiting: last words.
void TlsStream::sendRecordNow(std::uint8_t type, std::string_view data) {
    std::string& sealed = scratch().out;
    if (sealRecords(type, data, sealed)) {
        const ssize_t n = ::send(socket_.native_handle(), sealed.data(), sealed.size(), MSG_NOSIGNAL);
        if (n < static_cast<ssize_t>(sealed.size())) writeBroken_ = true;
    }
    sealed.clear();
}

void TlsStream::parkIfQuiet() {
    if (!records_) return;
    if (quiet_) {
        records_->reader.keys().park();
        records_->write.park();
    }
    quiet_ = true;
}

// Seals `data` into records of `type` behind whatever sealed bytes are still
// owed to the peer (a KeyUpdate the socket could not take at once).
bool TlsStream::sealRecords(std::uint8_t type, std::string_view data, std::string& out) {
    out.clear();
    if (!unsent_.empty()) {
        out.assign(unsent_);
        std::string().swap(unsent_);
    }
    quiet_ = false;
    OwnRecords& r = *records_;
    do {
        const std::string_view piece = data.substr(0, r.writeLimit);
        const std::size_t at = out.size();
        out.resize(at + piece.size() + tls13::kSealOverhead);
        const std::size_t n = r.write.seal(type, piece.data(), piece.size(), out.data() + at);
        out.resize(at + n);
        if (n == 0) return false;
        data.remove_prefix(piece.size());
    } while (!data.empty());
    return true;
}

// Answers a KeyUpdate that asked for ours at once, not with the next data
// as OpenSSL 3.0 may (RFC 8446 section 4.6.3 allows both): a client may wait
// for it before it sends more. What the socket does not take now goes out
// first with the next write, or before the connection waits to read. While
// an answer is still owed, later requests are answered by it (the RFC's
// single update for many received while silent): one answer at most waits.
bool TlsStream::answerKeyUpdate() {
    TRIVANE_INVARIANT(unsent_.size() <= kKeyUpdateRecordSize);
    if (!unsent_.empty()) return true;
    // KeyUpdate, update_not_requested; our keys move on right behind it.
    static constexpr char kKeyUpdate[] = {tls13::kKeyUpdate, 0, 0, 1, 0};
    std::string& sealed = scratch().out;
    if (!sealRecords(tls13::kHandshake, std::string_view(kKeyUpdate, sizeof kKeyUpdate), sealed) ||
        !records_->write.update()) {
        sealed.clear();
        return false;
    }
    const ssize_t n = ::send(socket_.native_handle(), sealed.data(), sealed.size(), MSG_NOSIGNAL);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent < sealed.size()) unsent_.assign(sealed, sent);
    sealed.clear();
    return true;
}

asio::awaitable<IoStatus> TlsStream::sendSealed(std::string& sealed) {
    TRIVANE_INVARIANT(records_ && unsent_.empty());
    const int fd = socket_.native_handle();
    std::size_t sent = 0;
    while (sent < sealed.size()) {
        const ssize_t n = ::send(fd, sealed.data() + sent, sealed.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) {
            lastErrno_ = errno;
            writeBroken_ = sent > 0;
            sealed.clear();
            co_return IoStatus::failed;
        }
        break;
    }
    if (sent == sealed.size()) {
        sealed.clear();
        co_return IoStatus::ok;
    }
    // The socket is full: the rest becomes ours before we wait.
    unsent_.assign(sealed, sent);
    sealed.clear();
    IoStatus status = IoStatus::ok;
    sent = 0;
    while (sent < unsent_.size()) {
        if ((status = co_await waitFor(SSL_ERROR_WANT_WRITE)) != IoStatus::ok) break;
        const ssize_t n = ::send(fd, unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno != EINTR && !wouldBlock(errno)) {
            lastErrno_ = errno;
            status = IoStatus::failed;
            break;
        }
    }
    // Part of a record may have gone out: nothing more can follow it.
    if (sent < unsent_.size()) writeBroken_ = true;
    std::string().swap(unsent_);
    co_return status;
}

// Sends the KeyUpdate answer still owed, if any, waiting for the socket to
// take it. A cancelled wait leaves the rest owed, to go first with whatever
// the connection seals next.
asio::awaitable<IoStatus> TlsStream::sendOwed() {
    while (!unsent_.empty()) {
        const ssize_t n = ::send(socket_.native_handle(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && wouldBlock(errno)) {
            if (const IoStatus s = co_await waitFor(SSL_ERROR_WANT_WRITE); s != IoStatus::ok) co_return s;
        } else if (n == 0 || errno != EINTR) {
            lastErrno_ = n == 0 ? EPIPE : errno;
            writeBroken_ = true;
            co_return IoStatus::failed;
        }
    }
    std::string().swap(unsent_);
    co_return IoStatus::ok;
}

// A fault ends the connection's records: a fatal `alert` says why (0: none,
// as in answer to the peer's own alert), sent only if it can go out at once.
IoStatus TlsStream::failRecords(const char* reason, std::uint8_t alert) {
    recordError_ = reason;
    faultDeferred_ = false;
    if (alert != 0 && !writeBroken_) {
        const char body[] = {2, static_cast<char>(alert)};  // fatal
        sendRecordNow(tls13::kAlert, std::string_view(body, sizeof body));
    }
    return IoStatus::failed;
}

// Reads the whole records at the start of `raw` (`size` bytes) while their
// content fits in `room - read` bytes at `data`; a record larger than all of
// `room` leaves the rest of its plaintext in plainIn_. Returns the
// bytes used up. Calls failRecords on a fault, sets peerClosed_ on close_notify.
std::size_t TlsStream::openRecords(char* raw, std::size_t size, char* data, std::size_t room, std::size_t& read) {
    OwnRecords& r = *records_;
    std::size_t used = 0;
    while (!peerClosed_ && !recordError_ && plainIn_.empty()) {
        char* record = raw + used;
        const std::size_t left = size - used;
        if (read > 0 && left >= tls13::kHeaderSize && tls13::RecordReader::contentBound(record) > room - read) break;
        const tls13::RecordReader::Step step = r.reader.next(record, left);
        switch (step.kind) {
            case tls13::RecordReader::Kind::incomplete: return used;
            case tls13::RecordReader::Kind::data: {
                TRIVANE_INVARIANT(read <= room && (step.size == 0 || (step.data > record &&
                                                                      step.data + step.size <= record + step.used)));
                const std::size_t n = std::min(step.size, room - read);
                if (n > 0) std::memcpy(data + read, step.data, n);  // records that carry nothing have no data pointer
                read += n;
                if (n < step.size) plainIn_.assign(step.data + n, step.size - n);
                break;
            }
            case tls13::RecordReader::Kind::keyUpdate:
                if (step.updateRequested && !answerKeyUpdate()) failRecords("tls: cannot update keys", 0);
                break;
            case tls13::RecordReader::Kind::closeNotify: peerClosed_ = true; break;
            case tls13::RecordReader::Kind::fatal:
                if (read == 0) {
                    failRecords(step.reason, step.alert);
                } else {
                    // As OpenSSL: the data before the fault first, the fault at the next read.
                    recordError_ = step.reason;
                    deferredAlert_ = step.alert;
                    faultDeferred_ = true;
                }
                return used;
        }
        used += step.used;
    }
    return used;
}

// Plaintext left over from a record larger than the last read's buffer.
std::size_t TlsStream::takeLeftover(char* data, std::size_t size) {
    const std::size_t n = std::min(size, plainIn_.size());
    std::memcpy(data, plainIn_.data(), n);
    plainIn_.erase(0, n);
    if (plainIn_.empty()) std::string().swap(plainIn_);
    return n;
}

asio::awaitable<IoStatus> TlsStream::readRecords(char* data, std::size_t size, std::size_t& read) {
    read = 0;
    if (size == 0) co_return IoStatus::ok;
    if (!plainIn_.empty()) {
        read = takeLeftover(data, size);
        co_return IoStatus::ok;
    }
    if (recordError_) co_return faultDeferred_ ? failRecords(recordError_, deferredAlert_) : IoStatus::failed;
    if (peerClosed_) co_return IoStatus::eof;
    const int fd = socket_.native_handle();
    // Bytes kept across a wait go back to the front of the shared buffer.
    const auto restore = [this] {
        const std::size_t kept = rawIn_.size();
        std::memcpy(scratch().in, rawIn_.data(), kept);
        std::string().swap(rawIn_);
        return kept;
    };
    std::size_t have = restore();
    bool moreMayWait = receiveFirst_;  // the last receive filled its buffer, or none came yet
    receiveFirst_ = false;
    for (;;) {
        char* raw = scratch().in;
        const std::size_t used = openRecords(raw, have, data, size, read);
        if (recordError_ && !faultDeferred_) co_return IoStatus::failed;
        if (read > 0 || peerClosed_) {
            TRIVANE_INVARIANT(rawIn_.empty());  // restored to the shared buffer above
            if (used < have && !recordError_) rawIn_.assign(raw + used, have - used);
            co_return read > 0 ? IoStatus::ok : IoStatus::eof;
        }
        // Only part of a record so far.
        have -= used;
        std::memmove(raw, raw + used, have);

        if (moreMayWait) {
            const std::size_t room = sizeof scratch().in - have;
            const ssize_t n = ::recv(fd, raw + have, room, 0);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                moreMayWait = static_cast<std::size_t>(n) == room;
                continue;
            }
            if (n == 0) co_return IoStatus::eof;
            if (errno != EINTR && !wouldBlock(errno)) {
                lastErrno_ = errno;
                co_return IoStatus::failed;
            }
        }
        // Wait: the reactor receives into our own small buffer, with no
        // extra call when the last receive already emptied the socket.
        rawIn_.assign(raw, have);
        if (stopped_) co_return IoStatus::aborted;
        // A KeyUpdate answer still owed goes out before we wait for more:
        // a peer that does not read is not read from either.
        if (const IoStatus s = co_await sendOwed(); s != IoStatus::ok) co_return s;
        woken_ = false;
        readWaiting_ = true;
        auto [ec, n] = co_await socket_.async_receive(asio::buffer(waitRead_, sizeof waitRead_),
                                                      asio::as_tuple(asio::use_awaitable));
        readWaiting_ = false;
        if (stopped_ || ec == asio::error::operation_aborted) co_return cancelledRead();
        if (ec == asio::error::eof) co_return IoStatus::eof;
        if (ec) {
            lastErrno_ = ec.value();
            co_return IoStatus::failed;
        }
        quiet_ = false;
        have = restore();
        raw = scratch().in;
        std::memcpy(raw + have, waitRead_, n);
        have += n;
        moreMayWait = n == sizeof waitRead_;
    }
}

}  // namespace net
