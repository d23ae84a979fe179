/*
 * Drives a blocking OpenSSL client over a loopback socket and lets a test decide when its last
 * bytes reach the server. Connecting sets up socket, context and callbacks, and the callbacks find
 * their client through the SSL's app data. Held-back writes go through a memory BIO swapped in for
 * the socket: the front is sent and the tail waits in `held_` until released. Reads gather
 * decrypted bytes in `buffered_`, from which answers are cut, so bytes beyond one answer serve the
 * next call.
 */
#include "tls_client.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// A client writing to a connection the server has closed must see an error, not die.
[[maybe_unused]] const bool kIgnoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);

int connectTcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};  // no test read may hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

namespace {

// The callbacks below get only an SSL, so connect() must store the client as app data before the
// handshake starts.
TlsClient* owner(const SSL* ssl) { return static_cast<TlsClient*>(SSL_get_app_data(ssl)); }

}  // namespace

// Each member is tested because connect() also drops half-built clients here. SSL_set_fd leaves
// the descriptor to its caller, hence the explicit close.
TlsClient::~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TlsClient> TlsClient::connect(std::uint16_t port, const ClientOptions& options, std::string& error) {
    auto client = std::unique_ptr<TlsClient>(new TlsClient);
    client->fd_ = connectTcp(port);
    if (client->fd_ < 0) return error = "connect failed", nullptr;
    client->ctx_ = SSL_CTX_new(TLS_client_method());
    // Level 0 keeps OpenSSL's security level from refusing the old versions, small keys or weak
    // groups a test may ask for.
    SSL_CTX_set_security_level(client->ctx_, 0);
    SSL_CTX_set_min_proto_version(client->ctx_, options.minVersion);
    SSL_CTX_set_max_proto_version(client->ctx_, options.maxVersion);
    if (!options.groups.empty()) SSL_CTX_set1_groups_list(client->ctx_, options.groups.c_str());
    if (!options.suites13.empty()) SSL_CTX_set_ciphersuites(client->ctx_, options.suites13.c_str());
    if (options.padToBlock > 0) SSL_CTX_set_block_padding(client->ctx_, options.padToBlock);
    if (options.maxFragmentLength > 0) SSL_CTX_set_tlsext_max_fragment_length(client->ctx_, options.maxFragmentLength);
    // A key log line is a label, the client random and the secret in hex, separated by spaces. The
    // label must match from the start of the line, so the handshake secrets are passed over. The
    // text after the last space is decoded in pairs: "0aff" becomes the two bytes 0x0a and 0xff.
    SSL_CTX_set_keylog_callback(client->ctx_, [](const SSL* ssl, const char* line) {
        const std::string text(line);
        const std::string label = "CLIENT_TRAFFIC_SECRET_0 ";
        if (text.compare(0, label.size(), label) != 0) return;
        const std::string hex = text.substr(text.rfind(' ') + 1);
        std::string& secret = owner(ssl)->trafficSecret_;
        secret.clear();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            secret += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    });
    client->ssl_ = SSL_new(client->ctx_);
    SSL_set_app_data(client->ssl_, client.get());
    // Sees protocol messages in the clear; `writing` is 0 for received ones. An alert is two
    // bytes, level then description, and only the description is kept.
    SSL_set_msg_callback(client->ssl_, [](int writing, int, int type, const void* buf, size_t len, SSL* ssl, void*) {
        const auto* bytes = static_cast<const unsigned char*>(buf);
        if (!writing && type == SSL3_RT_ALERT && len == 2) owner(ssl)->alerts_.push_back(bytes[1]);
        if (!writing && type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE)
            ++owner(ssl)->keyUpdates_;
    });
    if (!options.alpn.empty())
        SSL_set_alpn_protos(client->ssl_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
    SSL_set_fd(client->ssl_, client->fd_);
    const bool connected =
        options.holdBack > 0 ? client->handshakeHoldingBack(options.holdBack) : SSL_connect(client->ssl_) == 1;
    if (!connected) {
        const unsigned long e = ERR_get_error();
        const char* reason = e ? ERR_reason_error_string(e) : nullptr;
        error = reason ? reason : "handshake failed";
        ERR_clear_error();
        return nullptr;
    }
    return client;
}

// Empty data succeeds without calling OpenSSL. On the blocking socket a send stalled past the
// five-second limit makes this false.
bool TlsClient::write(std::string_view data) {
    std::size_t written = 0;
    return data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
}

bool TlsClient::writeHoldingBack(std::string_view data, std::size_t held) {
    return catchOutput(
        [&](BIO*) {
            std::size_t written = 0;
            return SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
        },
        held);
}

// Empties `held_` before sending, so a failed send does not keep the bytes for another try.
bool TlsClient::release() { return sendAll(std::exchange(held_, {})); }

// send() may take only part of the bytes, so the loop goes on with the rest. On a non-blocking
// socket a full send buffer counts as failure.
bool TlsClient::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// The bytes are copied before the reset because `data` points into the BIO's own memory.
std::string takeAll(BIO* memory) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    std::string bytes(data, static_cast<std::size_t>(size));
    (void)BIO_reset(memory);
    return bytes;
}

}  // namespace

// Runs `step` with the SSL writing to memory, then sends all but the last `held` bytes. If the
// step fails, its output is dropped and `held_` stays as it was.
template <typename Step>
bool TlsClient::catchOutput(Step step, std::size_t held) {
    BIO* socketBio = SSL_get_wbio(ssl_);
    // SSL_set0_wbio releases the SSL's reference to the old BIO and takes over one to the new.
    // This extra reference keeps the socket BIO alive and is handed back when it is restored.
    BIO_up_ref(socketBio);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    const bool ok = step(memory);
    std::string out = takeAll(memory);
    SSL_set0_wbio(ssl_, socketBio);  // frees `memory`
    if (!ok) return false;
    if (!held_.empty()) {
        held_ += out;  // nothing may overtake what is held
        return true;
    }
    // With 100 bytes of output and `held` 10, 90 go out and 10 stay. With `held` 200, `keep` is
    // capped at 100 and nothing is sent.
    const std::size_t keep = std::min(held, out.size());
    held_.assign(out, out.size() - keep);
    return sendAll(std::string_view(out).substr(0, out.size() - keep));
}

// Sends each flight itself whenever OpenSSL wants to read, since the server cannot answer bytes
// still in memory. What the final, successful SSL_connect wrote, such as a TLS 1.3 Finished, is
// left for catchOutput() to split. The five-second deadline covers the whole handshake, not each
// wait.
bool TlsClient::handshakeHoldingBack(std::size_t held) {
    // Non-blocking meanwhile: the socket may only be read once our flight is out.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const bool ok = catchOutput(
        [&](BIO* memory) {
            for (;;) {
                const int r = SSL_connect(ssl_);
                if (r == 1) return true;
                if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !sendAll(takeAll(memory))) return false;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            }
        },
        held);
    ::fcntl(fd_, F_SETFL, flags);
    return ok;
}

// Appends one chunk to `buffered_`, or tells why none came. `closed` covers a close_notify, a bare
// end of connection and read errors alike; sawCloseNotify() tells the first apart.
TlsClient::Read TlsClient::readMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling for
        // them could wait in vain.
        if (SSL_pending(ssl_) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Read::timeout;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return Read::timeout;
        }
        char chunk[16384];
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1) {
            buffered_.append(chunk, n);
            return Read::data;
        }
        const int e = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        // Also reached when the socket's receive timeout strikes in the middle of a record; the
        // next round checks the deadline again.
        if (e == SSL_ERROR_WANT_READ) continue;  // a record without application data
        return Read::closed;
    }
}

bool TlsClient::sawCloseNotify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

// Cuts one answer off the front of `buffered_`. On timeout or close it returns an empty string and
// leaves a partial answer buffered.
std::string TlsClient::readAnswer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t headEnd = buffered_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the head ends at 34, so
            // `size` is 38 and grows to 43 with the body. Without that header, matched in exactly
            // this case, the answer ends with the blank line.
            std::size_t size = headEnd + 4;
            const std::string head = buffered_.substr(0, size);
            if (const std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos)
                size += std::stoul(head.substr(cl + 18));
            if (buffered_.size() >= size) {
                std::string answer = buffered_.substr(0, size);
                buffered_.erase(0, size);
                return answer;
            }
        }
        if (readMore(deadline) != Read::data) return {};
    }
}

// Returns everything buffered, including what earlier calls left, even on timeout; `closed` tells
// the two endings apart.
std::string TlsClient::readUntilClose(std::chrono::milliseconds timeout, bool& closed) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Read r;
    while ((r = readMore(deadline)) == Read::data) {}
    closed = r == Read::closed;
    return std::exchange(buffered_, {});
}

namespace {

// The receive queue of this process's TCP socket from `local` to `remote`
// (ports), from /proc; -1 when there is no such socket.
long receiveQueue(std::uint16_t local, std::uint16_t remote) {
    // A server socket listening on IPv6 appears in the second table even for an IPv4 peer, so only
    // ports are compared.
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream row(line);
            std::string slot, localAddress, remoteAddress, state, queues;
            // Ports and queues are hexadecimal: an address ending in ":1F90" is port 8080. The
            // queues column is send:receive, so "00000000:0000002A" means 42 bytes unread.
            row >> slot >> localAddress >> remoteAddress >> state >> queues;
            const auto port = [](const std::string& address) {
                return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if (port(localAddress) == local && port(remoteAddress) == remote)
                return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

}  // namespace

// Works only if the peer's socket is on this machine, in the same network namespace, as its queue
// is read from /proc. A peer socket that is not listed gives -1, which does not count as read.
bool waitUntilPeerHasRead(int fd, std::chrono::milliseconds timeout) {
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof theirs;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Starts at -1 so that a failing ioctl is not taken for an empty queue.
        int unacknowledged = -1;
        ::ioctl(fd, SIOCOUTQ, &unacknowledged);
        // The order matters: once nothing is unacknowledged, every byte has reached the peer's
        // queue, so an empty queue then means they were read. Checked the other way round, bytes
        // could arrive between the two looks. The ports are swapped because our remote port is the
        // peer's local one.
        if (unacknowledged == 0 && receiveQueue(ntohs(theirs.sin_port), ntohs(mine.sin_port)) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testing_support
