// What must hold for a TLS 1.3 connection to leave OpenSSL for our own
// records after the handshake, checked from what OpenSSL reports while it
// runs (its message and key-log callbacks), with no I/O: the traffic
// secrets in the key-log format we read them in, nothing sealed under the
// server's application secret but the session tickets we count, nothing
// read under the client's, no early data accepted and no extension
// confirmed that our records do not follow (record_size_limit). Anything
// else keeps the connection with OpenSSL's records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/tls/tls13_records.hpp"

struct ssl_st;

namespace net::handover {

class Watch {
public:
    // A key-log line ("LABEL <client random> <secret>", in hex) for the
    // connection whose ClientHello carried `clientRandom`.
    void onKeyLog(std::string_view line, const std::uint8_t (&clientRandom)[32]);

    // What OpenSSL's message callback reports: `contentType` is a record
    // type, or SSL3_RT_HEADER / SSL3_RT_INNER_CONTENT_TYPE.
    void onMessage(bool writing, int contentType, const std::uint8_t* bytes, std::size_t size);

    // Why the records must stay with OpenSSL, or null.
    const char* fault() const;

    // Records OpenSSL sealed under the server's application secret.
    std::uint64_t recordsSealed() const { return recordsSealed_; }

    struct Secret {
        std::array<std::uint8_t, tls13::kMaxSecret> bytes{};
        std::size_t size = 0;
    };
    const Secret& clientSecret() const { return client_; }
    const Secret& serverSecret() const { return server_; }

    ~Watch();

private:
    Secret client_;
    Secret server_;
    const char* fault_ = nullptr;
    std::uint64_t recordsSealed_ = 0;  // after our Finished: under the server's application secret
    std::uint64_t ticketsSealed_ = 0;
    bool serverFinishedWritten_ = false;
    bool clientFinishedRead_ = false;
};

// Overwrites every copy of the watched traffic secrets in `size` bytes at `memory`.
void wipeCopies(std::uint8_t* memory, std::size_t size, const Watch& watch);

// The copies in the SSL object itself, before it is freed: OpenSSL keeps the
// traffic secrets in that structure and frees it without wiping them.
void wipeSecrets(ssl_st* ssl, const Watch& watch);

}  // namespace net::handover
