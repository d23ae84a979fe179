#include "net/tls/key_pair.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace net {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSslDeleter<OSSL_DECODER_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;

// Both strerror_r flavours: the GNU one returns the text, the POSIX one fills buf.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }

std::string openError(const std::string& path, int err) {
    char buf[256];
    return "open " + path + ": " + errorText(strerror_r(err, buf, sizeof buf), buf);
}

// A whole file in memory, wiped when dropped. Growing wipes the old buffer
// too, so no stray copy of a key outlives the parse.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { wipe(); }

    std::string_view view() const { return {buf_.get(), size_}; }

    // Returns 0, or the errno of the call that failed.
    int read(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        std::size_t want = 4096;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            want = static_cast<std::size_t>(st.st_size) + 1;  // room to see EOF without growing
        }
        int err = reserve(want) ? 0 : ENOMEM;
        while (err == 0) {
            if (size_ == cap_ && !reserve(cap_ <= SIZE_MAX / 2 ? cap_ * 2 : 0)) {
                err = ENOMEM;
                break;
            }
            const ssize_t n = ::read(fd, buf_.get() + size_, cap_ - size_);
            if (n > 0) {
                size_ += static_cast<std::size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
            }
        }
        ::close(fd);
        return err;
    }

private:
    bool reserve(std::size_t cap) {
        if (cap <= cap_) return false;
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
        if (!bigger) return false;
        if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
        wipe();
        buf_ = std::move(bigger);
        cap_ = cap;
        return true;
    }

    void wipe() {
        if (buf_) OPENSSL_cleanse(buf_.get(), cap_);
    }

    std::unique_ptr<char[]> buf_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// Leaves the OpenSSL error queue empty on every way out, so what went wrong
// here cannot be mistaken for a later call's failure.
struct ErrorQueueReset {
    ErrorQueueReset() = default;
    ErrorQueueReset(const ErrorQueueReset&) = delete;
    ErrorQueueReset& operator=(const ErrorQueueReset&) = delete;
    ~ErrorQueueReset() { ERR_clear_error(); }
};

// One decoded PEM block as PEM_read_bio_ex hands it over; secure blocks
// live in the secure heap and are wiped on release.
struct PemBlock {
    explicit PemBlock(unsigned f) : flags(f) {}
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        if (flags & PEM_FLAG_SECURE) {
            OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
            OPENSSL_secure_free(header);
            OPENSSL_secure_free(name);
        } else {
            OPENSSL_free(data);
            OPENSSL_free(header);
            OPENSSL_free(name);
        }
    }

    unsigned flags;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
};

// Hands each well-formed PEM block to onBlock(label, der, derLen), in input
// order, until it returns true. Text around blocks and blocks OpenSSL cannot
// decode are passed over. False if the input is too large to scan.
template <typename OnBlock>
bool forEachPemBlock(std::string_view text, unsigned flags, OnBlock&& onBlock) {
    if (text.size() > INT_MAX) return false;
    // Read-only view of the caller's bytes: no copy of a key is made here.
    BioPtr bio(BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size())));
    if (!bio) return false;
    for (;;) {
        const std::size_t before = BIO_ctrl_pending(bio.get());
        if (before == 0) return true;
        PemBlock block(flags);
        if (PEM_read_bio_ex(bio.get(), &block.name, &block.header, &block.data, &block.len, flags) != 1) {
            // A broken block has been consumed; carry on after it, unless
            // nothing was read at all (which would loop forever).
            if (BIO_ctrl_pending(bio.get()) >= before) return true;
            continue;
        }
        if (onBlock(std::string_view(block.name), block.data, block.len)) return true;
    }
}

bool isPrivateKeyLabel(std::string_view label) { return label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY"); }

X509Ptr parseCertificate(const unsigned char* der, long len) {
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (cert && p != der + len) cert.reset();  // trailing bytes: not one certificate
    return cert;
}

// Decodes exactly one key of the given DER structure and type; only a
// private key is accepted, so a public key under a private label fails.
EvpPkeyPtr decodePrivateKey(const unsigned char* der, long len, const char* structure, const char* type) {
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, type, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
    if (!ctx) return {};
    const unsigned char* p = der;
    std::size_t left = static_cast<std::size_t>(len);
    const bool decoded = OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1;
    EvpPkeyPtr key(raw);
    if (!decoded || left != 0) key.reset();
    return key;
}

EvpPkeyPtr decodePkcs8(const unsigned char* der, long len) {
    const unsigned char* p = der;
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info || p != der + len) return {};
    EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return {};
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_EC:
        case EVP_PKEY_ED25519: return key;
        default: return {};  // the server has no use for other kinds
    }
}

// Tried in turn: PKCS#1 RSA, PKCS#8, SEC 1 EC.
// OpenSSL names the PKCS#1 and SEC 1 structures after their key types.
EvpPkeyPtr parsePrivateKey(const unsigned char* der, long len) {
    if (EvpPkeyPtr key = decodePrivateKey(der, len, "RSA", "RSA")) return key;
    if (EvpPkeyPtr key = decodePkcs8(der, len)) return key;
    return decodePrivateKey(der, len, "EC", "EC");
}

}  // namespace

Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
    FileBytes cert;
    if (const int err = cert.read(certFile); err != 0) return Error{openError(certFile, err)};
    FileBytes key;
    if (const int err = key.read(keyFile); err != 0) return Error{openError(keyFile, err)};
    return parseX509KeyPair(cert.view(), key.view());
}

Result<KeyPair> parseX509KeyPair(std::string_view certPem, std::string_view keyPem) {
    const ErrorQueueReset resetErrors;

    KeyPair pair;
    std::size_t certBlocks = 0;
    bool malformedCert = false;
    const bool certScanned =
        forEachPemBlock(certPem, 0, [&](std::string_view label, const unsigned char* der, long len) {
            if (label != "CERTIFICATE") return false;
            ++certBlocks;
            if (!malformedCert) {
                X509Ptr cert = parseCertificate(der, len);
                if (cert) {
                    pair.chain.push_back(std::move(cert));
                } else {
                    malformedCert = true;
                }
            }
            return false;
        });
    if (!certScanned) return Error{"tls: certificate input too large"};
    if (certBlocks == 0) return Error{"tls: failed to find any PEM data in certificate input"};

    // Only the first key block counts; its DER stays in the secure heap and
    // is parsed before the block is wiped.
    bool foundKey = false;
    const bool keyScanned =
        forEachPemBlock(keyPem, PEM_FLAG_SECURE, [&](std::string_view label, const unsigned char* der, long len) {
            if (!isPrivateKeyLabel(label)) return false;
            foundKey = true;
            pair.key = parsePrivateKey(der, len);
            return true;
        });
    if (!keyScanned) return Error{"tls: key input too large"};
    if (!foundKey) return Error{"tls: failed to find any PEM data in key input"};
    if (malformedCert) return Error{"x509: malformed certificate"};
    if (!pair.key) return Error{"tls: failed to parse private key"};

    EVP_PKEY* leafKey = X509_get0_pubkey(pair.chain.front().get());
    const int leafType = leafKey ? EVP_PKEY_get_base_id(leafKey) : EVP_PKEY_NONE;
    if (leafType != EVP_PKEY_RSA && leafType != EVP_PKEY_EC && leafType != EVP_PKEY_ED25519) {
        return Error{"tls: unknown public key algorithm"};
    }
    if (EVP_PKEY_get_base_id(pair.key.get()) != leafType) {
        return Error{"tls: private key type does not match public key type"};
    }
    if (EVP_PKEY_eq(leafKey, pair.key.get()) != 1) {
        return Error{"tls: private key does not match public key"};
    }

    return pair;
}

}  // namespace net
