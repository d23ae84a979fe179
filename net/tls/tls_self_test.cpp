/*
 * Holds one TLS 1.3 conversation inside the process: a blocking OpenSSL client on its own thread
 * at one end of a socket pair, and a TlsStream on a private io_context, run by the calling thread,
 * at the other. Each side leaves its outcome in a string, where empty means success. The strings
 * are weighed only once the client thread is joined, and a non-empty result turns our records off.
 */
#include "net/tls/tls_self_test.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/base/log.hpp"
#include "net/tls/tls_stream.hpp"

namespace net {
namespace {

// Each side reads once and compares the whole text, so both must fit the 64-byte buffers below;
// they are 35 bytes each.
constexpr std::string_view kPing = "trivane self-test: client to server";
constexpr std::string_view kPong = "trivane self-test: server to client";
// Bounds the server's whole run, but on the client's side each single blocking send or receive.
constexpr auto kLimit = std::chrono::seconds(2);

// An OpenSSL client on `fd`: handshake, one record out, one record back.
std::string runClient(int fd, bool& handshaken) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    std::string failure;
    if (!ssl || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || !SSL_set_fd(ssl, fd)) {
        failure = "cannot set up the client";
    } else if (SSL_connect(ssl) != 1) {
        failure = "handshake failed";
    } else {
        // Set before any record is exchanged, so the caller can tell a refused handshake from a
        // record failure.
        handshaken = true;
        std::size_t n = 0;
        char answer[64];
        if (SSL_write_ex(ssl, kPing.data(), kPing.size(), &n) != 1) {
            failure = "client cannot send";
        } else if (SSL_read_ex(ssl, answer, sizeof answer, &n) != 1 || std::string_view(answer, n) != kPong) {
            failure = "client did not read the server's record";
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return failure;
}

}  // namespace

std::string selfTestOwnRecords(SSL_CTX* serverContext) {
    // Zero means no upper limit is configured, so TLS 1.3 is possible and the check goes on.
    const long maxVersion = SSL_CTX_get_max_proto_version(serverContext);
    if (maxVersion != 0 && maxVersion < TLS1_3_VERSION) return {};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "no socket pair";
    // No wait of the client's may outlast the check.
    const timeval limit{std::chrono::seconds(kLimit).count(), 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::string clientFailure;
    bool handshaken = false;
    std::thread client([&] { clientFailure = runClient(fds[1], handshaken); });
    // Stands if run_for gives up while the coroutine is still suspended.
    std::string serverFailure = "server did not finish";
    {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        // From here the socket owns fds[0]; if assign fails, it must be closed by hand, which also
        // ends the client's wait.
        socket.assign(tcp::v4(), fds[0], ec);
        if (ec) {
            ::close(fds[0]);
            serverFailure = "cannot take the socket";
        } else {
            TlsStream stream(std::move(socket), serverContext);
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    if (co_await stream.handshake() != IoStatus::ok) {
                        serverFailure = "handshake failed";
                        co_return;
                    }
                    // Must come before takeOverRecords, which frees the SSL object and leaves
                    // ssl() null.
                    if (SSL_version(stream.ssl()) != TLS1_3_VERSION) {
                        serverFailure.clear();  // TLS 1.2: not ours to test
                        co_return;
                    }
                    // Needs the secrets gathered by the callbacks that prepareContext installs,
                    // and also returns false while our records are switched off.
                    if (!stream.takeOverRecords()) {
                        serverFailure = "the records stayed with OpenSSL";
                        co_return;
                    }
                    char request[64];
                    std::size_t n = 0;
                    // Awaited on its own: GCC 12 has mis-compiled co_await inside a longer condition.
                    const IoStatus read = co_await stream.readSome(request, sizeof request, n);
                    if (read != IoStatus::ok || std::string_view(request, n) != kPing) {
                        serverFailure = "server did not read the client's record: " + stream.errorText();
                        co_return;
                    }
                    const IoStatus written = co_await stream.write(kPong);
                    if (written != IoStatus::ok) {
                        serverFailure = "server cannot send";
                        co_return;
                    }
                    serverFailure.clear();
                },
                asio::detached);
            // Returns early once the coroutine ends, as no work is left.
            io.run_for(kLimit);
        }  // the stream closes its end here, so the client cannot wait on it
    }
    // Joining comes first: the thread writes clientFailure and handshaken without a lock, and
    // still uses fds[1].
    client.join();
    ::close(fds[1]);
    // A handshake refused (by the server's policy) leaves nothing to test.
    if (!handshaken) return {};
    if (!serverFailure.empty()) return serverFailure + (clientFailure.empty() ? "" : "; " + clientFailure);
    return clientFailure;
}

void checkOwnRecords(SSL_CTX* serverContext) {
    if (!TlsStream::ownRecordsEnabled()) return;
    const std::string failure = selfTestOwnRecords(serverContext);
    if (failure.empty()) return;
    // takeOverRecords reads this switch, so connections that have already moved keep our records.
    TlsStream::setOwnRecords(false);
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log::info("tls: our own TLS 1.3 records failed their self-test (" + failure +
                  "); every connection keeps OpenSSL's records");
}

}  // namespace net
