// Loading the server's certificate chain and private key from PEM files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/base/openssl_ptr.hpp"

namespace net {

struct KeyPair {
    std::vector<X509Ptr> chain;  // leaf first, in file order
    EvpPkeyPtr key;
};

// Either a usable key pair or the error's text (never both, never key material).
struct KeyPairResult {
    KeyPair pair;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Reads both files whole; a file that cannot be read yields the system's
// error naming the path, e.g. "open /certs/serverkey.pem: No such file or directory".
KeyPairResult loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// The same from PEM text in memory.
KeyPairResult parseX509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace net
