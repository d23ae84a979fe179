#include "net/tls/tls_handover.hpp"

#include <cstring>

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace net::handover {
namespace {

constexpr std::size_t kExtensionRecordSizeLimit = 28;  // RFC 8449
constexpr std::size_t kExtensionEarlyData = 42;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex into `out`; false unless every character is a hex digit.
bool fromHex(std::string_view hex, std::uint8_t* out) {
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::size_t read16(const std::uint8_t* p) { return std::size_t{p[0]} << 8 | p[1]; }

// What in EncryptedExtensions (`message`, with its 4-byte header) our
// records would not follow: record_size_limit, or early data accepted
// (its first application record would not be the client's first).
const char* refusedExtension(const std::uint8_t* message, std::size_t size) {
    constexpr const char* kMalformed = "tls: EncryptedExtensions not as expected";
    if (size < 6 || read16(message + 4) != size - 6) return kMalformed;
    for (std::size_t at = 6; at < size;) {
        if (size - at < 4 || read16(message + at + 2) > size - at - 4) return kMalformed;
        const std::size_t type = read16(message + at);
        if (type == kExtensionRecordSizeLimit) return "tls: record_size_limit was confirmed";
        if (type == kExtensionEarlyData) return "tls: early data accepted";
        at += 4 + read16(message + at + 2);
    }
    return nullptr;
}

}  // namespace

Watch::~Watch() {
    OPENSSL_cleanse(client_.bytes.data(), client_.bytes.size());
    OPENSSL_cleanse(server_.bytes.data(), server_.bytes.size());
}

void Watch::onKeyLog(std::string_view line, const std::uint8_t (&clientRandom)[32]) {
    // Exactly three fields: a label, the client random (64 hex digits, this
    // connection's), a secret as long as a SHA-256 or SHA-384 output.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        fault_ = "tls: key-log line not as expected";
        return;
    }
    const std::string_view label = line.substr(0, first);
    const std::string_view random = line.substr(first + 1, second - first - 1);
    const std::string_view hex = line.substr(second + 1);
    std::uint8_t seen[32];
    if (random.size() != 64 || !fromHex(random, seen) || CRYPTO_memcmp(seen, clientRandom, sizeof seen) != 0) {
        fault_ = "tls: key-log line for another client random";
        return;
    }
    Secret* into = label == "CLIENT_TRAFFIC_SECRET_0"   ? &client_
                   : label == "SERVER_TRAFFIC_SECRET_0" ? &server_
                                                        : nullptr;
    if (!into) return;  // the other secrets of the handshake are not ours to keep
    if (into->size != 0 || (hex.size() != 64 && hex.size() != 96) || !fromHex(hex, into->bytes.data())) {
        fault_ = "tls: key-log line not as expected";
        return;
    }
    into->size = hex.size() / 2;
}

void Watch::onMessage(bool writing, int contentType, const std::uint8_t* bytes, std::size_t size) {
    if (!writing) {
        if (contentType == SSL3_RT_HANDSHAKE && size > 0 && bytes[0] == SSL3_MT_FINISHED) {
            clientFinishedRead_ = true;
        } else if (contentType == SSL3_RT_HEADER && clientFinishedRead_) {
            // Our records start from the client's first application record.
            fault_ = "tls: OpenSSL read a record after the client's Finished";
        }
        return;
    }
    if (contentType == SSL3_RT_HEADER) {
        if (serverFinishedWritten_) ++recordsSealed_;
    } else if (contentType == SSL3_RT_INNER_CONTENT_TYPE) {
        if (serverFinishedWritten_ && (size != 1 || bytes[0] != SSL3_RT_HANDSHAKE))
            fault_ = "tls: OpenSSL sealed more than tickets under the application secret";
    } else if (contentType == SSL3_RT_ALERT) {
        fault_ = "tls: OpenSSL sent an alert";
    } else if (contentType == SSL3_RT_HANDSHAKE && size > 0) {
        if (serverFinishedWritten_) {
            // After our Finished, the application secret seals what follows: tickets only.
            if (bytes[0] == SSL3_MT_NEWSESSION_TICKET) {
                ++ticketsSealed_;
            } else {
                fault_ = "tls: OpenSSL sealed more than tickets under the application secret";
            }
        } else if (bytes[0] == SSL3_MT_FINISHED) {
            serverFinishedWritten_ = true;
        } else if (bytes[0] == SSL3_MT_ENCRYPTED_EXTENSIONS) {
            if (const char* refused = refusedExtension(bytes, size)) fault_ = refused;
        }
    }
}

const char* Watch::fault() const {
    if (fault_) return fault_;
    if (!clientFinishedRead_ || !serverFinishedWritten_) return "tls: handshake not seen to its end";
    if (client_.size == 0 || server_.size == 0) return "tls: no application traffic secrets";
    // Each ticket in a record of its own: then the count of records is the
    // sequence number our sealing continues from.
    if (recordsSealed_ != ticketsSealed_) return "tls: OpenSSL sealed more than tickets under the application secret";
    return nullptr;
}

void wipeCopies(std::uint8_t* memory, std::size_t size, const Watch& watch) {
    for (const Watch::Secret* secret : {&watch.clientSecret(), &watch.serverSecret()}) {
        if (secret->size == 0) continue;
        std::uint8_t* at = memory;
        std::size_t left = size;
        while (void* found = ::memmem(at, left, secret->bytes.data(), secret->size)) {
            auto* hit = static_cast<std::uint8_t*>(found);
            OPENSSL_cleanse(hit, secret->size);
            left -= static_cast<std::size_t>(hit - at) + secret->size;
            at = hit + secret->size;
        }
    }
}

void wipeSecrets(ssl_st* ssl, const Watch& watch) {
    // The whole allocation: the structure's layout is OpenSSL's own.
    if (ssl) wipeCopies(reinterpret_cast<std::uint8_t*>(ssl), ::malloc_usable_size(ssl), watch);
}

}  // namespace net::handover
