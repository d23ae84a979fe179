// A start-up check of our own TLS 1.3 records against OpenSSL: one
// handshake with the server's context over a socket pair, then a record each
// way. If it fails, every connection keeps OpenSSL's records.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace net {

// Runs the check; an empty result means it passed (or had nothing to check:
// TLS 1.3 off, or a handshake the server's policy refuses), else it says
// what went wrong.
std::string selfTestOwnRecords(SSL_CTX* serverContext);

// Runs the check unless our records are already off; on failure turns them
// off for the whole process and logs it once.
void checkOwnRecords(SSL_CTX* serverContext);

}  // namespace net
