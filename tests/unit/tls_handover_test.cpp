/*
 * Feeds net::handover::Watch made-up sequences of OpenSSL message callbacks and key-log lines,
 * then checks its verdict: a null fault() with a count of sealed records, or a fault text. Small
 * builders make single messages, which operator+ joins into whole handshakes for feed to replay.
 * Both traffic secrets have to be logged as well, since a Watch that lacks one reports a fault
 * even after a good handshake. The last test needs a Watch only as the holder of the two secrets
 * that wipeCopies looks for in a buffer.
 */
#include "net/tls/tls_handover.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace {

using net::handover::Watch;

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15 after the
// shift; 0xab becomes "ab".
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

const std::uint8_t kRandom[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::string kRandomHex = hex(std::string(reinterpret_cast<const char*>(kRandom), 32));
const std::string kSecret(32, 's');

// One callback of OpenSSL's message callback.
struct Message {
    bool writing;
    int type;
    std::string bytes;
};

// The explicit length 5 keeps the zero byte and what follows it; built from the literal alone, the
// string would end after three bytes.
Message header(bool writing) { return {writing, SSL3_RT_HEADER, std::string("\x17\x03\x03\x00\x20", 5)}; }
// Puts the four-byte handshake header before the body: the type, then a 24-bit length, high byte
// first. The top length byte is fixed at 0, so a body must stay below 65536 bytes. A 32-byte
// Finished gets the length bytes 00 00 20.
Message handshake(bool writing, std::uint8_t type, const std::string& body = "") {
    const std::string head = {static_cast<char>(type), 0, static_cast<char>(body.size() >> 8),
                              static_cast<char>(body.size())};
    return {writing, SSL3_RT_HANDSHAKE, head + body};
}
Message innerType(std::uint8_t type) {
    return {true, SSL3_RT_INNER_CONTENT_TYPE, std::string(1, static_cast<char>(type))};
}
// EncryptedExtensions carrying extensions of these types (empty bodies).
Message encryptedExtensions(const std::vector<int>& types) {
    // Each extension takes four bytes, two for its type and two for a zero length, and the list is
    // preceded by its own two-byte length. Types {16, 0} give 00 08, then 00 10 00 00, then 00 00
    // 00 00.
    std::string list;
    for (const int t : types) list += std::string{static_cast<char>(t >> 8), static_cast<char>(t), 0, 0};
    return handshake(true, SSL3_MT_ENCRYPTED_EXTENSIONS,
                     std::string{static_cast<char>(list.size() >> 8), static_cast<char>(list.size())} + list);
}

// What a server's handshake shows, up to our Finished and the client's.
std::vector<Message> handshakeUpToFinished(const std::vector<int>& extensions = {16, 0}) {
    // An encrypted message we write shows up as three callbacks: record header, inner content
    // type, message. ServerHello goes out in the clear and so has no inner type. The client's
    // Finished must stay the last two entries, because a test below cuts it off with
    // withoutLast(..., 2).
    return {header(false),
            handshake(false, SSL3_MT_CLIENT_HELLO, "hello"),
            header(true),
            handshake(true, SSL3_MT_SERVER_HELLO, "hello"),
            header(true),
            innerType(22),
            encryptedExtensions(extensions),
            header(true),
            innerType(22),
            handshake(true, SSL3_MT_CERTIFICATE, "cert"),
            header(true),
            innerType(22),
            handshake(true, SSL3_MT_CERTIFICATE_VERIFY, "sig"),
            header(true),
            innerType(22),
            handshake(true, SSL3_MT_FINISHED, std::string(32, 'f')),
            header(false),
            handshake(false, SSL3_MT_FINISHED, std::string(32, 'c'))};
}

// Gives each ticket a record of its own, so n tickets stand for n sealed records.
std::vector<Message> tickets(int n) {
    std::vector<Message> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(header(true));
        out.push_back(innerType(22));
        out.push_back(handshake(true, SSL3_MT_NEWSESSION_TICKET, "ticket"));
    }
    return out;
}

std::vector<Message> operator+(std::vector<Message> a, const std::vector<Message>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n must not exceed the number of messages: the subtraction is unsigned and would wrap round to a
// huge size.
std::vector<Message> withoutLast(std::vector<Message> messages, std::size_t n) {
    messages.resize(messages.size() - n);
    return messages;
}

// The Watch is handed pointers into the messages, which are often temporaries of the caller and
// gone after this call.
void feed(Watch& watch, const std::vector<Message>& messages) {
    for (const Message& m : messages)
        watch.onMessage(m.writing, m.type, reinterpret_cast<const std::uint8_t*>(m.bytes.data()), m.bytes.size());
}

void logSecrets(Watch& watch) {
    watch.onKeyLog("CLIENT_TRAFFIC_SECRET_0 " + kRandomHex + " " + hex(kSecret), kRandom);
    watch.onKeyLog("SERVER_TRAFFIC_SECRET_0 " + kRandomHex + " " + hex(kSecret), kRandom);
}

TEST(HandOver, TicketsAreCountedAndNothingElseMayBeSealedOrRead) {
    // The count starts after our Finished: "no ticket" expects 0 although four encrypted handshake
    // records came before. Rows that expect a fault leave sealed at its default, as it is not
    // compared for them.
    const struct {
        const char* name;
        std::vector<Message> messages;
        bool ok;
        std::uint64_t sealed = 0;
    } cases[] = {
        {"no ticket", handshakeUpToFinished(), true, 0},
        {"one ticket", handshakeUpToFinished() + tickets(1), true, 1},
        {"three tickets", handshakeUpToFinished() + tickets(3), true, 3},
        {"two tickets in one record",
         handshakeUpToFinished() + std::vector<Message>{header(true), innerType(22),
                                                        handshake(true, SSL3_MT_NEWSESSION_TICKET, "a"),
                                                        handshake(true, SSL3_MT_NEWSESSION_TICKET, "b")},
         false},
        {"a KeyUpdate sealed",
         handshakeUpToFinished() + tickets(1) +
             std::vector<Message>{header(true), innerType(22), handshake(true, 24, "\x00")},
         false},
        {"data sealed", handshakeUpToFinished() + std::vector<Message>{header(true), innerType(23)}, false},
        {"an alert sent", handshakeUpToFinished() + std::vector<Message>{{true, SSL3_RT_ALERT, "\x02\x28"}}, false},
        {"a record read after the client's Finished", handshakeUpToFinished() + std::vector<Message>{header(false)},
         false},
        {"the client's Finished not read", withoutLast(handshakeUpToFinished(), 2), false},
        {"record_size_limit confirmed", handshakeUpToFinished({16, 28}), false},
        {"early data accepted", handshakeUpToFinished({42}), false},
        {"EncryptedExtensions cut short",
         {handshake(true, SSL3_MT_ENCRYPTED_EXTENSIONS, std::string("\x00\x08\x00\x10\x00\x00", 6))},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        // Logged up front, so that missing secrets cannot be the reason for a fault in any row.
        logSecrets(watch);
        feed(watch, c.messages);
        EXPECT_EQ(watch.fault() == nullptr, c.ok) << (watch.fault() ? watch.fault() : "");
        if (c.ok) {
            EXPECT_EQ(watch.recordsSealed(), c.sealed);
        }
    }
}

TEST(HandOver, KeyLogLinesMustHaveTheFormatTheSecretsAreReadIn) {
    const std::string line = "CLIENT_TRAFFIC_SECRET_0 " + kRandomHex + " ";
    std::string otherRandom = kRandomHex;
    // The hex text starts with "01", so this makes it "11": still valid hex of the right length,
    // differing from kRandom only in value.
    otherRandom[0] = '1';
    const struct {
        const char* name;
        std::string line;
        bool ok;
    } cases[] = {
        {"SHA-256 secret", line + hex(kSecret), true},
        {"SHA-384 secret", line + hex(std::string(48, 'x')), true},
        {"upper-case hex", line + std::string(64, 'A'), true},
        {"other labels are passed over", "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + kRandomHex + " " + hex(kSecret), true},
        {"another connection's client random", "CLIENT_TRAFFIC_SECRET_0 " + otherRandom + " " + hex(kSecret), false},
        {"a fourth field", line + hex(kSecret) + " x", false},
        {"two blanks", "CLIENT_TRAFFIC_SECRET_0  " + kRandomHex + " " + hex(kSecret), false},
        {"no secret", "CLIENT_TRAFFIC_SECRET_0 " + kRandomHex, false},
        {"a secret of 40 bytes", line + hex(std::string(40, 'x')), false},
        {"not hex", line + std::string(63, '0') + "g", false},
        {"a short client random", "CLIENT_TRAFFIC_SECRET_0 " + kRandomHex.substr(2) + " " + hex(kSecret), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        watch.onKeyLog(c.line, kRandom);
        // The server's secret is logged in every row, so the outcome depends on the client line
        // alone.
        watch.onKeyLog("SERVER_TRAFFIC_SECRET_0 " + kRandomHex + " " + hex(kSecret), kRandom);
        feed(watch, handshakeUpToFinished());
        const bool clientSecretKept = watch.clientSecret().size != 0;
        // Passed over: no fault, but no client secret either.
        if (c.ok && clientSecretKept) {
            EXPECT_EQ(watch.fault(), nullptr);
        } else if (c.ok) {
            // The skipped label is no fault in itself; the fault comes from the client secret that
            // is still missing after the handshake.
            EXPECT_STREQ(watch.fault(), "tls: no application traffic secrets");
        } else {
            EXPECT_NE(watch.fault(), nullptr);
            // A refused line must be reported for itself, not merely as a missing secret. This
            // check passes on a null pointer too, hence the separate one before it.
            EXPECT_STRNE(watch.fault(), "tls: no application traffic secrets");
        }
    }
    // The same secret twice is not what OpenSSL does.
    Watch twice;
    logSecrets(twice);
    logSecrets(twice);
    feed(twice, handshakeUpToFinished());
    EXPECT_NE(twice.fault(), nullptr);
}

TEST(HandOver, EveryWholeCopyOfEitherSecretIsWiped) {
    const std::string client(32, 'c');
    const std::string server(48, 'v');
    Watch watch;
    watch.onKeyLog("CLIENT_TRAFFIC_SECRET_0 " + kRandomHex + " " + hex(client), kRandom);
    watch.onKeyLog("SERVER_TRAFFIC_SECRET_0 " + kRandomHex + " " + hex(server), kRandom);
    // At the start, back to back, a piece only, and at the very end.
    const std::string piece = client.substr(1);
    // The secrets differ in length, 32 and 48 bytes, so both sizes are searched for. The
    // separators occur in neither secret, and the piece is 31 bytes of 'c', one short of a match,
    // so it must survive.
    std::string memory = client + "x" + server + server + "y" + piece + "z" + server;
    // Wiping overwrites in place, so the length stays the same; the 96 zeros are the two adjacent
    // 48-byte copies.
    std::string expected =
        std::string(32, '\0') + "x" + std::string(96, '\0') + "y" + piece + "z" + std::string(48, '\0');
    net::handover::wipeCopies(reinterpret_cast<std::uint8_t*>(memory.data()), memory.size(), watch);
    EXPECT_EQ(memory, expected);
}

}  // namespace
