// TLS over a non-blocking TCP socket. OpenSSL runs the handshake through a
// small BIO of our own (send with MSG_NOSIGNAL, one send per flight,
// plain-HTTP sniffing). After it, a TLS 1.3 connection moves to our own
// record code and the SSL object is freed: an idle connection then keeps
// only its keys. Other versions stay with OpenSSL throughout.
// tls_stream.cpp has the handshake and the hand-over, tls_stream_records.cpp
// the application data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/base/openssl_ptr.hpp"
#include "net/tls/tls13_reader.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class IoStatus {
    ok,
    eof,      // the peer closed the connection
    aborted,  // a wait was cancelled: a deadline passed or the server closed the connection
    woken,    // a read waiting for the peer was ended by wake(); nothing received is lost
    failed,   // a socket or TLS error; errorText() tells which
};

class TlsStream {
public:
    TlsStream(tcp::socket socket, SSL_CTX* ctx);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    tcp::socket& socket() { return socket_; }
    // Null once the records are our own.
    SSL* ssl() const { return ssl_.get(); }
    bool valid() const { return valid_; }

    // What a context needs so that its connections can move to our own
    // record code: called once on the server's context before it is used.
    static void prepareContext(SSL_CTX* ctx);

    // Whether TLS 1.3 connections move to our own records: yes, unless the
    // start-up self-test (net/tls/tls_self_test.hpp) failed or this is a test
    // build with TRIVANE_OPENSSL_RECORDS.
    static bool ownRecordsEnabled();
    static void setOwnRecords(bool enabled);

    asio::awaitable<IoStatus> handshake();

    // After a successful handshake, once the caller has read what it needs
    // from ssl(): a TLS 1.3 connection moves to our own records and the SSL
    // object is freed. False when OpenSSL stays in charge: other versions,
    // and any connection where the hand-over's checks (net/tls/tls_handover.hpp)
    // or early data found what our records would not continue from.
    bool takeOverRecords();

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
    // connection; never waits. Every connection that ends goes through it
    // (again is a no-op); no close_notify follows a fatal alert, either way,
    // or part of a record cut off by a failed write.
    void closeWrite();

    // Reads and drops raw bytes until the peer closes or a wait is cancelled,
    // so that closing does not reset an answer still on its way to the peer.
    asio::awaitable<void> drain();

    // Ends the wait in progress, if any, and makes every later wait end at
    // once; reading and writing what needs no waiting still works.
    void stop();

    // Ends a read that waits for the peer: it returns IoStatus::woken, and
    // what it received so far stays for the next read. Nothing happens to a
    // read that is not waiting for the peer, nor to a write.
    void wake();

    // Sends `reply` as it is, in the clear and without waiting: the answer
    // to a client whose first bytes were plain HTTP, and only to such a one.
    void answerPlainHttp(std::string_view reply);

    // Bytes from the peer that readSome has not returned yet, in the socket's
    // receive queue or kept by the TLS layer.
    bool inputWaiting();

    // Called at a steady pace by the loop: a connection with our own records
    // that saw no traffic since the last call frees its cipher contexts.
    void parkIfQuiet();

    // The first bytes were plain HTTP rather than a TLS record.
    bool sawPlainHttp() const { return plainHttp_; }

    // Short readable text for the last failure, for the log.
    std::string errorText() const;

private:
    friend struct StreamBio;
    friend struct HandshakeHooks;
    struct Handshake;
    struct OwnRecords;

    asio::awaitable<IoStatus> waitFor(int sslError);
    IoStatus failure(int sslError);
    asio::awaitable<IoStatus> sendHandshakeOutput(bool mayWait);

    // What a cancelled wait of a read means: woken, or aborted.
    IoStatus cancelledRead();
    asio::awaitable<IoStatus> readOpenSsl(char* data, std::size_t size, std::size_t& read);

    // Our own record layer.
    asio::awaitable<IoStatus> readRecords(char* data, std::size_t size, std::size_t& read);
    std::size_t openRecords(char* raw, std::size_t size, char* data, std::size_t room, std::size_t& read);
    std::size_t takeLeftover(char* data, std::size_t size);
    bool sealRecords(std::uint8_t type, std::string_view data, std::string& out);
    bool answerKeyUpdate();
    asio::awaitable<IoStatus> sendSealed(std::string& sealed);
    asio::awaitable<IoStatus> sendOwed();
    void sendRecordNow(std::uint8_t type, std::string_view data);
    IoStatus failRecords(const char* reason, std::uint8_t alert);

    // Who owns each buffer and what may be in it, between calls; checked in
    // the sanitizer build only.
    void checkBuffers() const;

    // Room for one typical request: the reactor reads into it while the
    // connection waits, since the loop's shared buffers cannot be lent out
    // across a wait. A fuller read continues straight into the shared buffer.
    static constexpr std::size_t kWaitReadSize = 512;
    // A sealed KeyUpdate(update_not_requested): its 5-byte message in one record.
    static constexpr std::size_t kKeyUpdateRecordSize = 5 + tls13::kSealOverhead;

    tcp::socket socket_;
    SslPtr ssl_;
    std::unique_ptr<Handshake> handshake_;  // only until the handshake is over
    std::unique_ptr<OwnRecords> records_;   // once the records are ours
    // Received bytes not yet opened (by our records, or by OpenSSL through
    // the BIO), kept only across a wait or a read that returned first.
    std::string rawIn_;
    // Our own records only: plaintext of an opened record that the last
    // read's buffer had no room for, returned before anything else.
    std::string plainIn_;
    // Our own records only: sealed bytes not yet sent, always sent before
    // anything sealed later. A write's rest while it waits, or outside a
    // write at most one KeyUpdate answer the socket did not take at once,
    // which goes out with the next write or before the connection waits to read.
    std::string unsent_;
    // OpenSSL's records only: the plaintext of a write OpenSSL could not
    // finish, which it must be given again, unchanged, when it is retried.
    // Never sent as it is.
    std::string retryPlain_;
    const char* recordError_ = nullptr;  // our records' fault, reported or deferred
    unsigned long lastTlsError_ = 0;
    int lastErrno_ = 0;  // beside the flags below, which fill the rest of its 8 bytes
    bool valid_ = false;
    bool stopped_ = false;
    bool peerClosed_ = false;  // close_notify seen behind data still to be returned
    bool quiet_ = false;       // no records sealed or received since the last parkIfQuiet
    bool writeClosed_ = false;
    bool writeBroken_ = false;    // part of a record went out and the rest never will
    bool faultDeferred_ = false;  // recordError_ found behind data returned first; its alert not sent yet
    // Flags of the handshake's first and last moments, one byte together.
    bool firstRead_ : 1 = true;
    bool plainHttp_ : 1 = false;
    // The handshake's last receive emptied the socket and no wait came since:
    // OpenSSL's next ask for bytes is answered "wait" without a receive.
    bool drained_ : 1 = false;
    // The first read after the hand-over receives before it waits: the
    // client's first request usually comes right behind its Finished.
    bool receiveFirst_ : 1 = true;
    // A read waits for the peer, and wake() may end it; wake() did.
    bool readWaiting_ : 1 = false;
    bool woken_ : 1 = false;
    std::uint8_t deferredAlert_ = 0;
    char waitRead_[kWaitReadSize];
};

}  // namespace net
