/*
 * Builds a TLS ClientHello byte by byte, sends it over a new TCP connection and reads the server's
 * plaintext answer. The message grows from the inside out, since each length prefix is taken from
 * a finished body. exchangeHello connects, sends and hands the socket to readServerFlight, which
 * fills one ServerFlight as records and handshake messages become complete. The private keys
 * behind the key shares are dropped at once, so a handshake can be started here but not finished.
 * Network and parse failures end up in the flight's problem text, while a key share that cannot be
 * made throws.
 */
#include "client_hello.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_client.hpp"

namespace testing_support {
namespace {

// SHA-256("HelloRetryRequest"): the random that marks a ServerHello as a HelloRetryRequest.
constexpr unsigned char kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Keeps the low 8 bits only, which lets put16 and put24 pass shifted values without masking them:
// 0x0301 goes out as 03 01.
void put8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
void put16(std::string& out, unsigned v) {
    put8(out, v >> 8);
    put8(out, v);
}
void put24(std::string& out, std::size_t v) {
    put8(out, static_cast<unsigned>(v >> 16));
    put16(out, static_cast<unsigned>(v));
}

// `body` behind its length in `width` bytes.
std::string withLength(std::size_t width, const std::string& body) {
    // The body must fit its prefix, 255 bytes for width 1 and 65535 for width 2, because the
    // length is cut to that width while the body is appended whole.
    std::string out;
    if (width == 1) put8(out, static_cast<unsigned>(body.size()));
    if (width == 2) put16(out, static_cast<unsigned>(body.size()));
    if (width == 3) put24(out, body.size());
    return out + body;
}

// Adds no length of its own, as the callers differ: the versions list takes a one-byte prefix, the
// others two.
std::string list16(const std::vector<std::uint16_t>& values) {
    std::string out;
    for (const std::uint16_t v : values) put16(out, v);
    return out;
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

// A fresh public key; the server checks the share of the group it picks.
std::string publicKeyFor(std::uint16_t group) {
    namespace tlsid = net::tlsid;
    // Only the public half leaves this function. The private key is freed on return, so no shared
    // secret can be derived later.
    EVP_PKEY* key = nullptr;
    switch (group) {
        case tlsid::kX25519.code: key = EVP_PKEY_Q_keygen(nullptr, nullptr, tlsid::kX25519.name); break;
        case tlsid::kSecp256r1.code: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", tlsid::kSecp256r1.name); break;
        case tlsid::kSecp384r1.code: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", tlsid::kSecp384r1.name); break;
        case tlsid::kSecp521r1.code: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", tlsid::kSecp521r1.name); break;
        // Groups the server does not implement only need the right size.
        case 30: return randomBytes(56);             // x448
        // An uncompressed P-256 point (65 bytes) and an ML-KEM-768 key (1184) make 1249 bytes; the
        // X25519 hybrids below have 1184 + 32 = 1216.
        case 0x11EB: return randomBytes(65 + 1184);  // SecP256r1MLKEM768
        case 0x11EC:
        case 0x6399: return randomBytes(1216);       // X25519 with ML-KEM-768 / Kyber768
        case 0x11ED: return randomBytes(97 + 1568);  // SecP384r1MLKEM1024
        default: return randomBytes(32);
    }
    if (!key) throw std::runtime_error("cannot make a key share");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
    unsigned char* encoded = nullptr;
    // OpenSSL allocates this buffer apart from the key, so it needs its own OPENSSL_free once the
    // bytes are copied.
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    std::string out(reinterpret_cast<const char*>(encoded), n);
    OPENSSL_free(encoded);
    return out;
}

std::string extension(unsigned type, const std::string& body) {
    std::string out;
    put16(out, type);
    return out + withLength(2, body);
}

// The caller checks that at + 1 is inside the string. The casts stop sign extension: without them
// a byte such as 0xC0 could turn negative and spoil the upper bits.
std::uint16_t read16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// Reads ServerHello's body into `flight`; false when it is malformed.
bool parseServerHello(const std::string& body, ServerFlight& flight) {
    // Version, random and the session id's length byte: 35 bytes, which makes body[34] below
    // readable.
    if (body.size() < 2 + 32 + 1) return false;
    // Provisional: a TLS 1.3 server puts 0x0303 here and the real version in extension 43, which
    // overwrites this value below.
    flight.version = read16(body, 0);
    // Both kinds arrive as handshake message type 2, so the random is all that tells them apart.
    const bool retry = body.compare(2, 32, reinterpret_cast<const char*>(kHelloRetryRandom), 32) == 0;
    flight.kind = retry ? ServerFlight::Kind::helloRetryRequest : ServerFlight::Kind::serverHello;
    std::size_t at = 34;
    // With a 32-byte session id this moves from 34 to 67, where the suite starts.
    at += 1 + static_cast<unsigned char>(body[at]);  // session id
    if (at + 3 > body.size()) return false;
    flight.suite = read16(body, at);
    at += 3;                             // suite and compression method
    if (at == body.size()) return true;  // no extensions
    // The first test must come first, since it guards the read16 in the second.
    if (at + 2 > body.size() || at + 2 + read16(body, at) > body.size()) return false;
    const std::size_t end = at + 2 + read16(body, at);
    at += 2;
    while (at + 4 <= end) {
        const std::uint16_t type = read16(body, at);
        const std::size_t len = read16(body, at + 2);
        const std::size_t data = at + 4;
        if (data + len > end) return false;
        if (type == 43 && len == 2) flight.version = read16(body, data);
        // A HelloRetryRequest carries just the group here, a ServerHello the group and then its
        // key, hence a minimum and not an exact length.
        if (type == 51 && len >= 2) flight.group = read16(body, data);
        // The value is a two-byte list length, a one-byte name length and the name: 00 03 02 68 32
        // gives "h2".
        if (type == 16 && len >= 3) flight.alpn = body.substr(data + 3, static_cast<unsigned char>(body[data + 2]));
        at = data + len;
    }
    // One to three bytes left over cannot hold an extension header, so they make the message
    // malformed.
    return at == end;
}

}  // namespace

// With both lists empty, buildClientHello leaves out extensions 43 and 51, and the hello offers
// its version through legacyVersion alone.
HelloOptions tls12Hello() {
    HelloOptions o;
    o.versions.clear();
    o.keyShares.clear();
    o.suites = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014};
    return o;
}

// An empty option drops its extension altogether. Random, session id and key shares are new on
// each call, so equal options still give different bytes.
std::string buildClientHello(const HelloOptions& options) {
    std::string extensions;
    if (!options.serverName.empty()) {
        std::string name;
        put8(name, 0);  // host_name
        // Three lengths nest here: the name "a.b" becomes a 6-byte entry, the list around it 8
        // bytes, and the extension header then says 8.
        name += withLength(2, options.serverName);
        extensions += extension(0, withLength(2, name));
    }
    if (!options.groups.empty()) extensions += extension(10, withLength(2, list16(options.groups)));
    if (!options.signatureAlgorithms.empty())
        extensions += extension(13, withLength(2, list16(options.signatureAlgorithms)));
    if (!options.alpn.empty()) {
        std::string protocols;
        for (const std::string& p : options.alpn) protocols += withLength(1, p);
        extensions += extension(16, withLength(2, protocols));
    }
    if (!options.versions.empty()) extensions += extension(43, withLength(1, list16(options.versions)));
    if (!options.keyShares.empty()) {
        std::string shares;
        // Shares are independent of options.groups, so a group offered there without a share can
        // draw a HelloRetryRequest.
        for (const std::uint16_t group : options.keyShares) {
            put16(shares, group);
            shares += withLength(2, publicKeyFor(group));
        }
        extensions += extension(51, withLength(2, shares));
    }

    std::string body;
    put16(body, options.legacyVersion);
    body += randomBytes(32);
    body += withLength(1, randomBytes(32));  // a session id, as middlebox-compatible clients send
    body += withLength(2, list16(options.suites));
    // The explicit 2 is needed: built from the literal alone, the string would end before the zero
    // byte.
    body += std::string("\x01\x00", 2);  // compression: null only
    body += withLength(2, extensions);

    std::string handshake;
    put8(handshake, 1);  // client_hello
    handshake += withLength(3, body);

    std::string record;
    put8(record, 22);
    put16(record, 0x0301);
    // The whole handshake message goes into one record, so the options must keep it within TLS's
    // limit of 16384 bytes.
    return record + withLength(2, handshake);
}

// Returns at the first thing that settles the answer: an alert, a TLS 1.3 ServerHello or a retry,
// ServerHelloDone, or a record of another type. On a failure the flight keeps what was parsed
// before it. The caller still owns fd.
ServerFlight readServerFlight(int fd, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    ServerFlight flight;
    // One deadline covers the whole flight, so a server that sends in small pieces cannot stretch
    // the wait.
    const auto deadline = Clock::now() + timeout;
    // An offset, with nothing erased, because describe prints the received bytes from the start.
    std::size_t recordsEnd = 0;  // of the whole records in flight.received
    std::string handshake;       // handshake messages, joined across records
    for (int reads = 0; reads < 1000; ++reads) {
        // Everything complete so far, record by record.
        while (flight.received.size() - recordsEnd >= 5) {
            const std::string& in = flight.received;
            const unsigned type = static_cast<unsigned char>(in[recordsEnd]);
            const std::size_t len = read16(in, recordsEnd + 3);
            // The record is incomplete: recordsEnd stays put, and its header is read again after
            // the next recv.
            if (in.size() - recordsEnd - 5 < len) break;
            const std::string content = in.substr(recordsEnd + 5, len);
            recordsEnd += 5 + len;
            if (type == 21) {
                // The comma sets the problem first and then yields the flight as the return value.
                if (content.size() < 2) return flight.problem = "short alert", flight;
                // An alert after a ServerHello keeps the earlier kind; its level and description
                // are stored all the same.
                if (flight.kind == ServerFlight::Kind::nothing) flight.kind = ServerFlight::Kind::alert;
                flight.alertLevel = static_cast<unsigned char>(content[0]);
                flight.alertDescription = static_cast<unsigned char>(content[1]);
                return flight;
            }
            if (type != 22) {
                // ChangeCipherSpec or encrypted records: nothing plaintext follows.
                if (flight.kind == ServerFlight::Kind::nothing) flight.problem = "record type " + std::to_string(type);
                return flight;
            }
            handshake += content;
            while (handshake.size() >= 4) {
                const std::size_t msgLen =
                    (static_cast<std::size_t>(static_cast<unsigned char>(handshake[1])) << 16) | read16(handshake, 2);
                // The rest of this message comes in a later record. A header of 02 00 00 4A, for
                // instance, waits for 4 + 74 bytes.
                if (handshake.size() < 4 + msgLen) break;
                const unsigned msgType = static_cast<unsigned char>(handshake[0]);
                const std::string body = handshake.substr(4, msgLen);
                handshake.erase(0, 4 + msgLen);
                if (msgType == 2) {
                    if (!parseServerHello(body, flight)) return flight.problem = "malformed ServerHello", flight;
                    // TLS 1.3 encrypts the rest.
                    if (flight.kind == ServerFlight::Kind::helloRetryRequest || flight.version >= 0x0304) return flight;
                } else if (msgType == 12 && body.size() >= 3 && body[0] == 3) {
                    // A TLS 1.2 ServerHello does not name the group, so it comes from this later
                    // message: 03 00 17 gives group 23.
                    flight.group = read16(body, 1);  // ECParameters: named_curve
                } else if (msgType == 14) {
                    return flight;  // ServerHelloDone
                }
            }
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return flight.problem = "timeout", flight;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return flight.problem = "timeout", flight;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A peer that closes also wakes poll, and recv then returns 0.
        if (n == 0) return flight.problem = "closed", flight;
        if (n < 0) return flight.problem = "read error", flight;
        flight.received.append(chunk, static_cast<std::size_t>(n));
    }
    return flight.problem = "too many reads", flight;
}

ServerFlight exchangeHello(std::uint16_t port, const std::string& hello, std::chrono::milliseconds timeout) {
    const int fd = connectTcp(port);
    if (fd < 0) {
        ServerFlight flight;
        flight.problem = "connect failed";
        return flight;
    }
    std::size_t sent = 0;
    for (int i = 0; i < 100 && sent < hello.size(); ++i) {
        const ssize_t n = ::send(fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
        // A send that stops early is not reported. Reading goes on, so an answer sent before the
        // server closed can still be seen.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ServerFlight flight = readServerFlight(fd, timeout);
    ::close(fd);
    return flight;
}

// snprintf cuts a line at 159 characters, so a long ALPN name may be shortened.
std::string describe(const ServerFlight& flight) {
    char line[160];
    switch (flight.kind) {
        case ServerFlight::Kind::nothing: std::snprintf(line, sizeof line, "no answer"); break;
        case ServerFlight::Kind::serverHello:
            std::snprintf(line, sizeof line, "ServerHello version 0x%04x suite 0x%04x group %u alpn '%s'",
                          flight.version, flight.suite, flight.group, flight.alpn.c_str());
            break;
        case ServerFlight::Kind::helloRetryRequest:
            std::snprintf(line, sizeof line, "HelloRetryRequest suite 0x%04x group %u", flight.suite, flight.group);
            break;
        case ServerFlight::Kind::alert:
            std::snprintf(line, sizeof line, "alert level %u description %u", flight.alertLevel,
                          flight.alertDescription);
            break;
    }
    std::string out = line;
    if (!flight.problem.empty()) out += " (" + flight.problem + ")";
    out += "; bytes:";
    for (std::size_t i = 0; i < flight.received.size() && i < 64; ++i) {
        // The buffer can be reused because its text was already copied into out. The cast keeps
        // bytes from 0x80 up at two digits.
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(flight.received[i]));
        out += line;
    }
    if (flight.received.size() > 64) out += " ...";
    return out;
}

}  // namespace testing_support
