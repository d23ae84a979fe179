// A TLS 1.3 client and server, both OpenSSL, joined by memory BIOs: the
// reference that our record code is held against. The server reads whatever
// bytes a test or fuzz target hands it and says what OpenSSL's record layer
// made of them. For tests and fuzz targets.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls/tls_ids.hpp"

namespace testing_support {

class OpenSslPair {
public:
    enum class End { open, closed, failed };
    struct Verdict {
        std::string plaintext;  // everything the server read, up to the end
        End end = End::open;    // open: it waits for more
        int alert = -1;         // the alert it sent when it failed
        std::string error;      // OpenSSL's reason when it failed
    };

    // `suite`: the TLS 1.3 suite the client offers alone.
    explicit OpenSslPair(const char* suite = net::tlsid::kAes128GcmSha256.name) {
        const Contexts& c = contexts();
        if (!c.server || !c.client) return;
        client_ = SSL_new(c.client);
        server_ = SSL_new(c.server);
        if (!client_ || !server_ || SSL_set_ciphersuites(client_, suite) != 1) return;
        SSL_set_app_data(client_, this);
        SSL_set_app_data(server_, this);
        SSL_set_msg_callback(server_, &OpenSslPair::onServerMessage);
        SSL_set_bio(client_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(server_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
        ok_ = handshake();
    }

    ~OpenSslPair() {
        SSL_free(client_);
        SSL_free(server_);
    }
    OpenSslPair(const OpenSslPair&) = delete;
    OpenSslPair& operator=(const OpenSslPair&) = delete;

    bool ok() const { return ok_; }
    SSL* client() const { return client_; }
    // The client's application traffic secret, which seals what it sends now.
    const std::string& clientSecret() const { return clientSecret_; }

    // The bytes the client has written since the last call.
    std::string takeClientOutput() { return drain(SSL_get_wbio(client_)); }

    // Hands `wire` to the server, which reads until it wants more, sees
    // close_notify or fails. Later calls go on from there.
    Verdict serverReads(const std::string& wire) {
        ERR_clear_error();  // what the client's calls left would read as the server's failure
        if (!wire.empty()) BIO_write(SSL_get_rbio(server_), wire.data(), static_cast<int>(wire.size()));
        Verdict v;
        for (;;) {
            char buffer[16384];
            std::size_t n = 0;
            if (SSL_read_ex(server_, buffer, sizeof buffer, &n) == 1) {
                v.plaintext.append(buffer, n);
                continue;
            }
            const int error = SSL_get_error(server_, 0);
            // SSL_get_error says SSL_ERROR_ZERO_RETURN for close_notify only if
            // the last warning alert was one; after user_canceled, a
            // close_notify of another level ends the same way without it.
            const bool closed =
                error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
                                                   (SSL_get_shutdown(server_) & SSL_RECEIVED_SHUTDOWN) != 0);
            v.end = error == SSL_ERROR_WANT_READ ? End::open : closed ? End::closed : End::failed;
            v.alert = alertSent_;
            if (v.end == End::failed) {
                const char* reason = ERR_reason_error_string(ERR_peek_last_error());
                v.error = reason ? reason : "no reason";
            }
            ERR_clear_error();
            drain(SSL_get_wbio(server_));  // its KeyUpdates and alerts, not needed here
            return v;
        }
    }

private:
    // Made once: an Ed25519 key and its self-signed certificate for the
    // server, TLS 1.3 only on both sides.
    struct Contexts {
        SSL_CTX* server = nullptr;
        SSL_CTX* client = nullptr;
    };
    static const Contexts& contexts() {
        static const Contexts made = [] {
            Contexts c;
            EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            X509* cert = X509_new();
            SSL_CTX* server = SSL_CTX_new(TLS_server_method());
            SSL_CTX* client = SSL_CTX_new(TLS_client_method());
            bool ok = key && cert && server && client;
            if (ok) {
                X509_set_version(cert, X509_VERSION_3);
                ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
                X509_gmtime_adj(X509_getm_notBefore(cert), 0);
                X509_gmtime_adj(X509_getm_notAfter(cert), 365 * 24 * 3600);
                X509_set_pubkey(cert, key);
                X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
                X509_set_issuer_name(cert, X509_get_subject_name(cert));
                ok = X509_sign(cert, key, nullptr) > 0 && SSL_CTX_use_certificate(server, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(server, key) == 1;
            }
            X509_free(cert);
            EVP_PKEY_free(key);
            if (!ok) {
                SSL_CTX_free(server);
                SSL_CTX_free(client);
                return c;
            }
            for (SSL_CTX* ctx : {server, client}) {
                SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
                SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
            }
            SSL_CTX_set_num_tickets(server, 0);
            SSL_CTX_set_keylog_callback(client, &OpenSslPair::onKeyLog);
            c.server = server;
            c.client = client;
            return c;
        }();
        return made;
    }

    static std::string drain(BIO* bio) {
        std::string out;
        char chunk[4096];
        int n = 0;
        while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

    bool handshake() {
        for (int round = 0; round < 8; ++round) {
            const int c = SSL_do_handshake(client_);
            const std::string toServer = drain(SSL_get_wbio(client_));
            BIO_write(SSL_get_rbio(server_), toServer.data(), static_cast<int>(toServer.size()));
            const int s = SSL_do_handshake(server_);
            const std::string toClient = drain(SSL_get_wbio(server_));
            BIO_write(SSL_get_rbio(client_), toClient.data(), static_cast<int>(toClient.size()));
            if (c == 1 && s == 1) return clientSecret_.size() == 32 || clientSecret_.size() == 48;
        }
        return false;
    }

    static void onKeyLog(const SSL* ssl, const char* line) {
        const std::string text(line);
        const std::string label = "CLIENT_TRAFFIC_SECRET_0 ";
        if (text.compare(0, label.size(), label) != 0) return;
        const std::string hex = text.substr(text.rfind(' ') + 1);
        std::string& secret = static_cast<OpenSslPair*>(SSL_get_app_data(ssl))->clientSecret_;
        secret.clear();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            secret += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }

    static void onServerMessage(int writing, int, int type, const void* buf, std::size_t len, SSL* ssl, void*) {
        if (writing && type == SSL3_RT_ALERT && len == 2)
            static_cast<OpenSslPair*>(SSL_get_app_data(ssl))->alertSent_ = static_cast<const unsigned char*>(buf)[1];
    }

    SSL* client_ = nullptr;
    SSL* server_ = nullptr;
    std::string clientSecret_;
    int alertSent_ = -1;
    bool ok_ = false;
};

}  // namespace testing_support
