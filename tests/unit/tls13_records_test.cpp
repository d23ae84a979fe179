#include "net/tls/tls13_records.hpp"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "net/tls/tls13_reader.hpp"
#include "tests/support/literal_sealer.hpp"
#include "tests/support/openssl_pair.hpp"

namespace {

using net::tls13::Suite;
using net::tls13::TrafficKeys;

// OpenSSL's own TLS 1.3 key derivation, as the reference.
std::string referenceExpand(const char* digest, const std::string& secret, const char* label, std::size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const std::string prefix = "tls13 ";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(prefix.data()), prefix.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label), std::strlen(label)),
        OSSL_PARAM_construct_end(),
    };
    std::string out(size, '\0');
    const bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), size, params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : std::string();
}

TEST(Tls13Records, KeyDerivationMatchesOpenSsl) {
    const struct {
        const char* digest;
        std::size_t secretSize;
        const char* label;
        std::size_t size;
    } cases[] = {
        {"SHA256", 32, "key", 16}, {"SHA256", 32, "iv", 12}, {"SHA256", 32, "traffic upd", 32},
        {"SHA384", 48, "key", 32}, {"SHA384", 48, "iv", 12}, {"SHA384", 48, "traffic upd", 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.label);
        std::string secret(c.secretSize, '\0');
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 7 + 1);
        EVP_MD* md = EVP_MD_fetch(nullptr, c.digest, nullptr);
        std::string ours(c.size, '\0');
        ASSERT_TRUE(net::tls13::expandLabel(md, reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                                            c.label, reinterpret_cast<std::uint8_t*>(ours.data()), ours.size()));
        EVP_MD_free(md);
        const std::string reference = referenceExpand(c.digest, secret, c.label, c.size);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(ours, reference);
    }
}

// A sealing and an opening side set up from the same secret, as the two ends
// of one direction of a connection.
struct Pair {
    TrafficKeys sealer;
    TrafficKeys opener;
    Pair(Suite suite, std::size_t secretSize) {
        std::uint8_t secret[48];
        for (std::size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 5);
        EXPECT_TRUE(sealer.init(suite, secret, secretSize, true, 0));
        EXPECT_TRUE(opener.init(suite, secret, secretSize, false, 0));
    }
    std::string seal(std::uint8_t type, const std::string& content) {
        std::string record(content.size() + net::tls13::kSealOverhead, '\0');
        record.resize(sealer.seal(type, content.data(), content.size(), record.data()));
        return record;
    }
};

TEST(Tls13Records, SealedRecordsOpenOnceInOrderAndNotWhenAltered) {
    const struct {
        Suite suite;
        std::size_t secretSize;
    } suites[] = {{Suite::aes128Gcm, 32}, {Suite::aes256Gcm, 48}, {Suite::chacha20Poly1305, 32}};
    for (const auto& c : suites) {
        SCOPED_TRACE(static_cast<int>(c.suite));
        Pair pair(c.suite, c.secretSize);
        const std::string contents[] = {"", "GET / HTTP/1.1\r\n\r\n", std::string(net::tls13::kMaxPlaintext, 'x')};
        for (const std::string& content : contents) {
            std::string record = pair.seal(net::tls13::kApplicationData, content);
            ASSERT_EQ(record.size(), content.size() + net::tls13::kSealOverhead);
            EXPECT_EQ(record.substr(0, 3), "\x17\x03\x03");
            std::string copy = record;
            const auto opened = pair.opener.open(record.data(), record.size());
            ASSERT_TRUE(opened.ok);
            // The inner plaintext: the content, then its type.
            EXPECT_EQ(record.substr(net::tls13::kHeaderSize, opened.size), content + "\x17");
            // The same record again: the sequence number has moved on.
            EXPECT_FALSE(pair.opener.open(copy.data(), copy.size()).ok);
        }
        // Any altered byte, header included, makes the record fail to open.
        Pair fresh(c.suite, c.secretSize);
        const std::string record = fresh.seal(net::tls13::kAlert, std::string("\x01\x00", 2));
        for (std::size_t at : {std::size_t{4}, std::size_t{5}, record.size() - 1}) {
            Pair again(c.suite, c.secretSize);
            std::string altered = again.seal(net::tls13::kAlert, std::string("\x01\x00", 2));
            altered[at] = static_cast<char>(altered[at] ^ 1);
            EXPECT_FALSE(again.opener.open(altered.data(), altered.size()).ok) << at;
        }
        // Keys that moved on open only what was sealed after the same move.
        ASSERT_TRUE(pair.sealer.update());
        ASSERT_TRUE(pair.opener.update());
        pair.opener.park();  // a parked context comes back on the next record
        std::string later = pair.seal(net::tls13::kHandshake, "after update");
        const auto opened = pair.opener.open(later.data(), later.size());
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(later.substr(net::tls13::kHeaderSize, opened.size), "after update\x16");
    }
}

}  // namespace

// ---------------------------------------------------------------- RecordReader

namespace {

using net::tls13::RecordReader;
using Kind = RecordReader::Kind;
namespace alert = net::tls13::alert;

using testing_support::LiteralSealer;

const std::string kSecret(32, '\x5a');

std::string inner(const std::string& content, std::uint8_t type, std::size_t padding = 0) {
    return testing_support::innerPlaintext(content, type, padding);
}
std::string keyUpdate(std::uint8_t request) { return testing_support::keyUpdateMessage(request); }
const std::string kData = "GET / HTTP/1.1\r\n\r\n";

// A peer's records in order. A KeyUpdate moves the sealer's keys on after
// the record that ends it, as a peer's own keys move.
struct Sent {
    std::string inner;
    bool updateAfter = false;
    std::uint8_t type = 23;
    std::uint16_t version = 0x0303;
};

struct Outcome {
    Kind kind = Kind::incomplete;
    std::uint8_t alert = 0;
    std::string data = {};
    bool updateRequested = false;
};

// Feeds the records to a fresh reader one by one: the outcome of the last,
// with the data of all.
Outcome readAll(const std::vector<Sent>& records, std::size_t plaintextLimit = net::tls13::kMaxPlaintext,
                const std::string& secret = kSecret) {
    LiteralSealer sealer(secret);
    RecordReader reader;
    EXPECT_TRUE(reader.keys().init(net::tls13::Suite::aes128Gcm, reinterpret_cast<const std::uint8_t*>(secret.data()),
                                   secret.size(), false, 0));
    reader.limitPlaintext(plaintextLimit);
    const std::string next = "the start of the next record";
    Outcome o;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string record = sealer.seal(records[i].inner, records[i].type, records[i].version);
        if (records[i].updateAfter) {
            EXPECT_TRUE(sealer.update());
        }
        // Every shorter prefix of a record is incomplete, and leaves it untouched.
        if (record[0] == 23 && record[1] == 3 && record[2] == 3) {
            for (const std::size_t cut : {std::size_t{0}, std::size_t{4}, record.size() - 1})
                EXPECT_EQ(reader.next(record.data(), cut).kind, Kind::incomplete) << i << " " << cut;
        }
        record += next;
        const RecordReader::Step step = reader.next(record.data(), record.size());
        o.kind = step.kind;
        o.alert = step.alert;
        o.updateRequested = step.updateRequested;
        if (step.kind == Kind::data) o.data.append(step.data, step.size);
        if (step.kind == Kind::fatal) {
            EXPECT_NE(step.reason, nullptr);
            break;
        }
        EXPECT_EQ(step.used, record.size() - next.size()) << i;
        if (step.kind == Kind::closeNotify) break;
    }
    return o;
}

Sent handshake(const std::string& content, bool updateAfter = false) { return {inner(content, 22), updateAfter}; }
std::vector<Sent> repeat(const Sent& one, std::size_t n) { return std::vector<Sent>(n, one); }
Sent cancel() { return {inner("\x01\x5a", 21)}; }  // user_canceled, warning level

struct LiteralCase {
    const char* name;
    std::vector<Sent> records;
    Outcome expected;
};

std::vector<LiteralCase> literalCases() {
    const std::string max(net::tls13::kMaxPlaintext, 'm');
    return {
        {"data", {{inner(kData, 23)}}, {Kind::data, 0, kData}},
        {"padded data", {{inner(kData, 23, 300)}}, {Kind::data, 0, kData}},
        {"empty data", {{inner("", 23)}}, {Kind::data, 0, ""}},
        {"2^14 of content", {{inner(max, 23)}}, {Kind::data, 0, max}},
        {"2^14 + 1 with the padding", {{inner(max.substr(8), 23, 8)}}, {Kind::data, 0, max.substr(8)}},
        // The alerts OpenSSL sends for what a record may not say: all-zero inner plaintext, plaintext over
        // 2^14 (content or padding), request_update not 0/1, malformed alerts.
        {"all-zero inner plaintext", {{std::string(3, '\0')}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"one zero byte", {{std::string(1, '\0')}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"content over 2^14", {{inner(max + "m", 23)}}, {Kind::fatal, alert::kRecordOverflow}},
        {"padding over 2^14 + 1", {{inner(max.substr(8), 23, 9)}}, {Kind::fatal, alert::kRecordOverflow}},
        {"request_update 2", {handshake(keyUpdate(2))}, {Kind::fatal, alert::kIllegalParameter}},
        {"request_update 255", {handshake(keyUpdate(255))}, {Kind::fatal, alert::kIllegalParameter}},
        {"alert of one byte", {{inner("\x02", 21)}}, {Kind::fatal, alert::kDecodeError}},
        {"alert of three bytes", {{inner(std::string("\x01\x00\x00", 3), 21)}}, {Kind::fatal, alert::kDecodeError}},
        {"empty alert", {{inner("", 21)}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"empty alert, padded", {{inner("", 21, 30)}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"empty handshake record", {{inner("", 22)}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"inner type 20", {{inner("\x01", 20)}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"inner type 24", {{inner("x", 24)}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"no inner plaintext", {{""}}, {Kind::fatal, alert::kBadRecordMac}},
        // Headers, refused before anything is decrypted.
        {"outer type alert", {{inner(kData, 23), false, 21}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"outer type change_cipher_spec", {{"\x01", false, 20}}, {Kind::fatal, alert::kUnexpectedMessage}},
        {"major version 4", {{inner(kData, 23), false, 23, 0x0403}}, {Kind::fatal, alert::kProtocolVersion}},
        {"version 3.1", {{inner(kData, 23), false, 23, 0x0301}}, {Kind::fatal, alert::kDecodeError}},
        // Alerts from the peer.
        {"close_notify", {{inner(std::string("\x01\x00", 2), 21)}}, {Kind::closeNotify}},
        {"close_notify, fatal level", {{inner(std::string("\x02\x00", 2), 21)}}, {Kind::closeNotify}},
        {"close_notify of level 0 after user_canceled",
         {cancel(), {inner(std::string("\x00\x00", 2), 21)}},
         {Kind::closeNotify}},
        {"user_canceled, then data", {cancel(), {inner(kData, 23)}}, {Kind::data, 0, kData}},
        {"handshake_failure", {{inner("\x02\x28", 21)}}, {Kind::fatal, 0}},
        {"warning-level bad_certificate", {{inner("\x01\x2a", 21)}}, {Kind::fatal, 0}},
        {"nothing after close_notify",
         {{inner(std::string("\x01\x00", 2), 21)}, {inner(kData, 23)}},
         {Kind::closeNotify}},
        // KeyUpdate: whole, in pieces over records, and malformed.
        {"KeyUpdate", {handshake(keyUpdate(0), true)}, {Kind::keyUpdate, 0, "", false}},
        {"KeyUpdate asking for ours", {handshake(keyUpdate(1), true)}, {Kind::keyUpdate, 0, "", true}},
        {"data under the new keys", {handshake(keyUpdate(1), true), {inner(kData, 23)}}, {Kind::data, 0, kData}},
        {"KeyUpdate in two records",
         {handshake(keyUpdate(1).substr(0, 2)), handshake(keyUpdate(1).substr(2), true)},
         {Kind::keyUpdate, 0, "", true}},
        {"KeyUpdate in five records",
         {handshake("\x18"),
          handshake(std::string(1, '\0')),
          handshake(std::string(1, '\0')),
          handshake("\x01"),
          handshake(std::string(1, '\0'), true),
          {inner(kData, 23)}},
         {Kind::data, 0, kData}},
        {"data between the pieces of a KeyUpdate",
         {handshake(keyUpdate(0).substr(0, 1)), {inner(kData, 23)}},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"empty data between the pieces of a KeyUpdate",
         {handshake(keyUpdate(0).substr(0, 4)), {inner("", 23)}},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"two KeyUpdates in one record",
         {handshake(keyUpdate(0) + keyUpdate(0))},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"KeyUpdate, then more in its record",
         {handshake(keyUpdate(0) + "\x18")},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"KeyUpdate of length 0", {handshake(std::string("\x18\x00\x00\x00", 4))}, {Kind::fatal, alert::kDecodeError}},
        {"KeyUpdate of length 0, then more",
         {handshake(std::string("\x18\x00\x00\x00\x00", 5))},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"KeyUpdate of length 2",
         {handshake(std::string("\x18\x00\x00\x02\x00\x00", 6))},
         {Kind::fatal, alert::kDecodeError}},
        {"KeyUpdate of length 2^24 - 1",
         {handshake(std::string("\x18\xff\xff\xff", 4))},
         {Kind::fatal, alert::kDecodeError}},
        {"NewSessionTicket from the client",
         {handshake(std::string("\x04\x00\x00\x01\x00", 5))},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"Finished again",
         {handshake(std::string("\x14\x00\x00\x20", 4) + std::string(32, 'f'))},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"the start of another message waits for its type to count", {handshake("\x04")}, {Kind::data, 0, ""}},
        // The cap on records that carry nothing (RecordsThatCarryNothingAreCappedInARow has more).
        {"empty records up to the cap", repeat({inner("", 23)}, RecordReader::kMaxEmptyInARow), {Kind::data, 0, ""}},
        {"one empty record too many",
         repeat({inner("", 23)}, RecordReader::kMaxEmptyInARow + 1),
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"one KeyUpdate too many",
         repeat(handshake(keyUpdate(0), true), RecordReader::kMaxEmptyInARow + 1),
         {Kind::fatal, alert::kUnexpectedMessage}},
        // user_canceled: as OpenSSL, four in a row at most; data or a whole KeyUpdate ends a run.
        {"four user_canceled, then data",
         {cancel(), cancel(), cancel(), cancel(), {inner(kData, 23)}},
         {Kind::data, 0, kData}},
        {"four user_canceled, then another warning-level alert",
         {cancel(), cancel(), cancel(), cancel(), {inner("\x01\xda", 21)}},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"five user_canceled",
         {cancel(), cancel(), cancel(), cancel(), cancel()},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"data between runs of user_canceled",
         {cancel(), cancel(), {inner(kData, 23)}, cancel(), cancel(), cancel(), {inner(kData, 23)}},
         {Kind::data, 0, kData + kData}},
        {"empty data does not end a run of user_canceled",
         {cancel(), cancel(), {inner("", 23)}, cancel(), cancel(), cancel()},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"a KeyUpdate ends a run of user_canceled",
         {cancel(), cancel(), handshake(keyUpdate(0), true), cancel(), cancel(), cancel(), {inner(kData, 23)}},
         {Kind::data, 0, kData}},
        {"user_canceled between the pieces of a KeyUpdate",
         {handshake(keyUpdate(0).substr(0, 2)), cancel()},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"handshake_failure between the pieces of a KeyUpdate",
         {handshake(keyUpdate(0).substr(0, 2)), {inner("\x02\x28", 21)}},
         {Kind::fatal, alert::kUnexpectedMessage}},
        {"close_notify between the pieces of a KeyUpdate",
         {handshake(keyUpdate(0).substr(0, 3)), {inner(std::string("\x01\x00", 2), 21)}},
         {Kind::fatal, alert::kUnexpectedMessage}},
    };
}

TEST(RecordReader, WhatEachRecordSaysAndTheAlertForEachFault) {
    for (const auto& c : literalCases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = readAll(c.records);
        EXPECT_EQ(o.kind, c.expected.kind);
        EXPECT_EQ(o.alert, c.expected.alert);
        EXPECT_EQ(o.data, c.expected.data);
        EXPECT_EQ(o.updateRequested, c.expected.updateRequested);
    }
}

TEST(RecordReader, RecordsThatCarryNothingAreCappedInARow) {
    const std::size_t cap = RecordReader::kMaxEmptyInARow;
    const struct {
        const char* name;
        Sent nothing;
    } kinds[] = {
        {"empty data", {inner("", 23)}},
        {"empty data, padded", {inner("", 23, 100)}},
        {"KeyUpdate", handshake(keyUpdate(0), true)},
        {"KeyUpdate asking for ours", handshake(keyUpdate(1), true)},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // Up to the cap, then data, again and again: data resets the count.
        std::vector<Sent> allowed;
        for (int round = 0; round < 3; ++round) {
            allowed.insert(allowed.end(), cap, k.nothing);
            allowed.push_back({inner(kData, 23)});
        }
        const Outcome ok = readAll(allowed);
        EXPECT_EQ(ok.kind, Kind::data);
        EXPECT_EQ(ok.data, kData + kData + kData);
        // One more than the cap in a row ends the connection.
        std::vector<Sent> flood(cap + 1, k.nothing);
        const Outcome refused = readAll(flood);
        EXPECT_EQ(refused.kind, Kind::fatal);
        EXPECT_EQ(refused.alert, alert::kUnexpectedMessage);
    }
}

TEST(RecordReader, NegotiatedFragmentLengthLimitsThePlaintext) {
    for (const std::size_t limit : {512, 1024, 2048, 4096}) {
        SCOPED_TRACE(limit);
        const Outcome fits = readAll({{inner(std::string(limit, 'x'), 23, 20)}}, limit);
        EXPECT_EQ(fits.kind, Kind::data);
        EXPECT_EQ(fits.data.size(), limit);
        const Outcome over = readAll({{inner(std::string(limit + 1, 'x'), 23)}}, limit);
        EXPECT_EQ(over.kind, Kind::fatal);
        EXPECT_EQ(over.alert, alert::kRecordOverflow);
    }
}

TEST(RecordReader, LengthsPastTheLimitAreRefusedAtTheHeader) {
    RecordReader reader;
    const std::uint8_t secret[32] = {};
    ASSERT_TRUE(reader.keys().init(net::tls13::Suite::aes128Gcm, secret, sizeof secret, false, 0));
    // 2^14 + 256 of ciphertext is the most a record may hold; one more is
    // refused with the header alone, the body never awaited.
    char header[] = {23, 3, 3, static_cast<char>((16384 + 257) >> 8), static_cast<char>((16384 + 257) & 0xff)};
    const RecordReader::Step step = reader.next(header, sizeof header);
    EXPECT_EQ(step.kind, Kind::fatal);
    EXPECT_EQ(step.alert, alert::kRecordOverflow);
    EXPECT_EQ(RecordReader::contentBound(header), std::size_t{16384 + 257 - 17});
    // Nothing is read after a fatal step.
    char record[] = {23, 3, 3, 0, 0};
    EXPECT_EQ(reader.next(record, sizeof record).kind, Kind::fatal);
}

}  // namespace

namespace {

// The same records to OpenSSL's own record layer (a server of an OpenSSL
// pair, under its client's keys): the same data, and the same end (waiting,
// closed, failed) with the same alert, but where listed here.
TEST(RecordReader, SameVerdictAsOpenSsl) {
    using End = testing_support::OpenSslPair::End;
    // Where OpenSSL 3.0 differs, and why we keep ours (docs/architecture.md, "Where our
    // records differ from OpenSSL's").
    const std::map<std::string, std::pair<End, int>> differences = {
        // RFC 8446 section 5.4 counts padding against the 2^14 + 1 limit; OpenSSL only the content.
        {"padding over 2^14 + 1", {End::open, -1}},
        // decode_error, as RFC 8446 section 6 has it for a message that cannot be parsed.
        {"alert of one byte", {End::failed, alert::kUnexpectedMessage}},
        {"alert of three bytes", {End::failed, alert::kUnexpectedMessage}},
        {"KeyUpdate of length 2", {End::failed, alert::kIllegalParameter}},
        {"KeyUpdate of length 2^24 - 1", {End::failed, alert::kIllegalParameter}},
        // Ours caps records that carry nothing, whatever they are; OpenSSL caps empty ones only.
        {"one KeyUpdate too many", {End::open, -1}},
    };
    for (const auto& c : literalCases()) {
        SCOPED_TRACE(c.name);
        testing_support::OpenSslPair pair;
        ASSERT_TRUE(pair.ok());
        LiteralSealer sealer(pair.clientSecret());
        std::string wire;
        for (const Sent& r : c.records) {
            wire += sealer.seal(r.inner, r.type, r.version);
            if (r.updateAfter) {
                ASSERT_TRUE(sealer.update());
            }
        }
        const testing_support::OpenSslPair::Verdict theirs = pair.serverReads(wire);
        const Outcome ours = readAll(c.records, net::tls13::kMaxPlaintext, pair.clientSecret());
        const End ourEnd = ours.kind == Kind::fatal         ? End::failed
                           : ours.kind == Kind::closeNotify ? End::closed
                                                            : End::open;
        // A peer's fatal alert is answered with none by either.
        const int ourAlert = ours.kind == Kind::fatal && ours.alert != 0 ? ours.alert : -1;
        if (const auto known = differences.find(c.name); known != differences.end()) {
            EXPECT_EQ(theirs.end, known->second.first);
            EXPECT_EQ(theirs.alert, known->second.second);
            continue;
        }
        EXPECT_EQ(ourEnd, theirs.end);
        EXPECT_EQ(ourAlert, theirs.alert);
        EXPECT_EQ(ours.data, theirs.plaintext);
    }
}

}  // namespace
