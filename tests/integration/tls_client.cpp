#include "tls_client.hpp"

#include <utility>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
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

TlsClient* owner(const SSL* ssl) { return static_cast<TlsClient*>(SSL_get_app_data(ssl)); }

}  // namespace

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
    SSL_CTX_set_security_level(client->ctx_, 0);
    SSL_CTX_set_min_proto_version(client->ctx_, options.minVersion);
    SSL_CTX_set_max_proto_version(client->ctx_, options.maxVersion);
    if (!options.groups.empty()) SSL_CTX_set1_groups_list(client->ctx_, options.groups.c_str());
    if (!options.suites13.empty()) SSL_CTX_set_ciphersuites(client->ctx_, options.suites13.c_str());
    if (options.padToBlock > 0) SSL_CTX_set_block_padding(client->ctx_, options.padToBlock);
    if (options.maxFragmentLength > 0) SSL_CTX_set_tlsext_max_fragment_length(client->ctx_, options.maxFragmentLength);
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
    if (SSL_connect(client->ssl_) != 1) {
        const unsigned long e = ERR_get_error();
        const char* reason = e ? ERR_reason_error_string(e) : nullptr;
        error = reason ? reason : "handshake failed";
        ERR_clear_error();
        return nullptr;
    }
    return client;
}

bool TlsClient::write(std::string_view data) {
    std::size_t written = 0;
    return data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
}

TlsClient::Read TlsClient::readMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (SSL_pending(ssl_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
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
        if (e == SSL_ERROR_WANT_READ) continue;  // a record without application data
        return Read::closed;
    }
}

bool TlsClient::sawCloseNotify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

std::string TlsClient::readAnswer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t headEnd = buffered_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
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

std::string TlsClient::readUntilClose(std::chrono::milliseconds timeout, bool& closed) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Read r;
    while ((r = readMore(deadline)) == Read::data) {
    }
    closed = r == Read::closed;
    return std::exchange(buffered_, {});
}

}  // namespace testing_support
