// parseX509KeyPair on arbitrary certificate and key text. The input is the
// certificate text, a NUL byte, then the key text; without a NUL both sides
// get the whole input (one file holding certificate and key).
//
// Whatever the text: a result is either a usable pair or an error, never
// both; the error is one of the fixed texts and so cannot carry key bytes;
// OpenSSL's error queue is left empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fuzz_support.hpp"
#include "net/tls/key_pair.hpp"
#include "net/tls/tls_policy.hpp"

namespace {

constexpr std::string_view kErrors[] = {
    "tls: certificate input too large",
    "tls: failed to find any PEM data in certificate input",
    "tls: key input too large",
    "tls: failed to find any PEM data in key input",
    "x509: malformed certificate",
    "tls: failed to parse private key",
    "tls: unknown public key algorithm",
    "tls: private key type does not match public key type",
    "tls: private key does not match public key",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    net::initOpenSsl();  // as the server does: without the host's openssl.cnf
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const fuzz::ExactCopy cert(nul == std::string_view::npos ? input : input.substr(0, nul));
    const fuzz::ExactCopy key(nul == std::string_view::npos ? input : input.substr(nul + 1));

    ERR_clear_error();
    const net::Result<net::KeyPair> result = net::parseX509KeyPair(cert.view(), key.view());
    FUZZ_CHECK(ERR_peek_error() == 0);

    if (result.ok()) {
        const net::KeyPair& pair = result.value();
        FUZZ_CHECK(!pair.chain.empty() && pair.key != nullptr);
        for (const net::X509Ptr& c : pair.chain) FUZZ_CHECK(c != nullptr);
        // The key is the leaf's.
        EVP_PKEY* leafKey = X509_get0_pubkey(pair.chain.front().get());
        FUZZ_CHECK(leafKey != nullptr);
        FUZZ_CHECK(EVP_PKEY_eq(leafKey, pair.key.get()) == 1);
        ERR_clear_error();
    } else {
        FUZZ_CHECK(std::find(std::begin(kErrors), std::end(kErrors), result.error()) != std::end(kErrors));
        FUZZ_CHECK(result.error().find("PRIVATE KEY") == std::string::npos);
    }
    return 0;
}
