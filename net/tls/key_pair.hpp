// Loading the server's certificate chain and private key from PEM files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/base/openssl_ptr.hpp"
#include "net/base/result.hpp"

namespace net {

struct KeyPair {
    std::vector<X509Ptr> chain;  // leaf first, in file order
    EvpPkeyPtr key;
};

// A usable key pair or the error's text, which never carries key material.
// Reads both files whole; a file that cannot be read yields the system's
// error naming the path, e.g. "open /certs/serverkey.pem: No such file or directory".
Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// The same from PEM text in memory.
Result<KeyPair> parseX509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace net
