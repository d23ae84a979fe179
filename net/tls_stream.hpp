// TLS over a non-blocking TCP socket, driven directly through OpenSSL: the
// socket's readiness is awaited with Asio, the bytes move through a small BIO
// of our own (send with MSG_NOSIGNAL, no extra buffering, plain-HTTP sniffing).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/openssl_ptr.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class IoStatus {
    ok,
    eof,       // the peer closed the connection
    aborted,   // a wait was cancelled: a deadline passed or the server closed the connection
    failed,    // a socket or TLS error; errorText() tells which
};

class TlsStream {
public:
    TlsStream(tcp::socket socket, SSL_CTX* ctx);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    tcp::socket& socket() { return socket_; }
    SSL* ssl() const { return ssl_.get(); }
    bool valid() const { return ssl_ != nullptr; }

    asio::awaitable<IoStatus> handshake();

    // Reads up to `size` decrypted bytes; `read` is set on success.
    asio::awaitable<IoStatus> readSome(char* data, std::size_t size, std::size_t& read);

    // Sends `data`, which stays valid and unchanged until the call completes.
    asio::awaitable<IoStatus> write(std::string_view data);

    // Sends the content of a buffer shared with other connections of this
    // thread. The buffer is emptied before the call first suspends; whatever
    // could not be sent yet is kept by the stream meanwhile.
    asio::awaitable<IoStatus> writeShared(std::string& buffer);

    // Sends what the socket takes at once, without waiting; for last words
    // on a connection that is being dropped. Empties the buffer.
    void writeNow(std::string& buffer);

    // Sends close_notify if it can go out at once, then half-closes the TCP
    // connection; never waits.
    void closeWrite();

    // Reads and drops raw bytes until the peer closes or a wait is cancelled,
    // so that closing does not reset an answer still on its way to the peer.
    asio::awaitable<void> drain();

    // Ends the wait in progress, if any, and makes every later wait end at
    // once; reading and writing what needs no waiting still works.
    void stop();

    // The first bytes were plain HTTP rather than a TLS record.
    bool sawPlainHttp() const { return plainHttp_; }

    // Short readable text for the last failure, for the log.
    std::string errorText() const;

private:
    friend struct StreamBio;

    asio::awaitable<IoStatus> waitFor(int sslError);
    IoStatus failure(int sslError);

    tcp::socket socket_;
    SslPtr ssl_;
    std::string unsent_;  // bytes of a write that had to wait, owned while it waits
    int lastErrno_ = 0;
    unsigned long lastTlsError_ = 0;
    bool stopped_ = false;
    bool firstRead_ = true;
    bool plainHttp_ = false;
};

}  // namespace net
