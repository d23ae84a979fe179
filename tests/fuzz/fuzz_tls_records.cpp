// Our TLS 1.3 record reader against OpenSSL's own record layer. Each input
// makes one stream of client records, fed both to the server of an OpenSSL
// pair (tests/support/openssl_pair.hpp) and to a RecordReader holding the
// same client keys; the two must read the same plaintext and end the same
// way (waiting for more, closed, or failed with the same alert), but for
// the differences docs/architecture.md lists ("Where our records differ from OpenSSL's")
// and those explained() names.
//
// Both must also end on the same record: OpenSSL is handed the stream one
// record at a time, so the record it stopped on is known, and ours counts
// the records it took. A difference is let through only on the record it is
// about, only when OpenSSL had not ended before it, and (for a changed
// alert) only for OpenSSL's own reason for that case.
//
// Byte 0: bit 0 picks how the stream is made, bits 1-2 the suite.
//   0, bit 1 clear: records of any content and header, sealed by
//      LiteralSealer (AES-128-GCM): what only a hostile peer sends;
//   0, bit 1 set: a scenario of records aimed at the reader's edges
//      (tls_records_scenarios.hpp), sealed the same way;
//   1: OpenSSL's client writes them (data of any size, padding, fragment
//      sizes, KeyUpdates, close_notify), and then bytes of the stream may
//      be flipped, cut or added.
// Our reader gets the stream in pieces cut where the input says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "fuzz_support.hpp"
#include "net/base/invariant.hpp"
#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls_ids.hpp"
#include "tests/support/literal_sealer.hpp"
#include "tests/support/openssl_pair.hpp"
#include "tls_records_scenarios.hpp"

namespace {

namespace tls13 = net::tls13;
using testing_support::OpenSslPair;

using tls_records::Input;

// Records of any content: per record a flags byte (bit 0: the client's
// keys move on after it, bits 1-2: outer type 23/21/22/20, bit 3: version
// 3.1, bit 4: the bytes go out as they are, unsealed), a 2-byte fill length
// and a fill byte, then a length byte and that many bytes ending the inner
// plaintext (so they decide type and padding).
std::string literalRecords(Input& in, const std::string& secret) {
    static constexpr std::uint8_t kTypes[] = {23, 21, 22, 20};
    testing_support::LiteralSealer sealer(secret);
    std::string wire;
    for (int records = 0; !in.empty() && records < 64; ++records) {
        const std::uint8_t flags = in.byte();
        const std::size_t fill = in.u16() % (tls13::kMaxPlaintext + 300);
        const char fillByte = static_cast<char>(in.byte());
        const std::string tail = in.take(in.byte());
        const std::string inner = std::string(fill, fillByte) + tail;
        if (flags & 0x10) {
            wire += inner;
            continue;
        }
        wire += sealer.seal(inner, kTypes[(flags >> 1) & 3], (flags & 8) ? 0x0301 : 0x0303);
        if (flags & 1) sealer.update();
    }
    return wire;
}

// OpenSSL's client writes the stream; then changes to its bytes.
std::string opensslRecords(Input& in, OpenSslPair& pair) {
    SSL* client = pair.client();
    std::string wire;
    for (int ops = 0; !in.empty() && ops < 16; ++ops) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0: {  // data of any size, split into records of up to the fragment size
                const std::string data(in.u16() % 20000 + 1, static_cast<char>(op));
                std::size_t written = 0;
                SSL_write_ex(client, data.data(), data.size(), &written);
                break;
            }
            case 1:  // KeyUpdate, asking for the server's or not
                SSL_key_update(client, (op & 8) ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
                SSL_do_handshake(client);
                break;
            case 2: SSL_set_block_padding(client, in.u16() % 16385); break;
            case 3: SSL_set_max_send_fragment(client, 512 + in.u16() % (tls13::kMaxPlaintext - 511)); break;
            case 4: SSL_shutdown(client); break;
            case 5: {  // flip bits of a byte written so far
                wire += pair.takeClientOutput();
                const std::size_t at = in.u16();
                const std::uint8_t mask = in.byte();
                if (!wire.empty()) wire[at % wire.size()] = static_cast<char>(wire[at % wire.size()] ^ (mask | 1));
                break;
            }
            case 6:  // cut the stream short
                wire += pair.takeClientOutput();
                wire.resize(wire.size() - std::min(wire.size(), in.u16() % 64));
                break;
            default:  // bytes of the input's own, between the client's records
                wire += pair.takeClientOutput();
                wire += in.take(in.byte());
                break;
        }
    }
    return wire + pair.takeClientOutput();
}

// The stream cut where its headers say: each record's bytes (the last may
// be cut short) and the length its header gives.
struct Record {
    std::size_t offset = 0;
    std::size_t size = 0;    // bytes of it in the stream
    std::size_t length = 0;  // its header's length field; 0 when the header itself is cut
    bool whole = false;
};

std::vector<Record> cutRecords(const std::string& wire) {
    std::vector<Record> records;
    for (std::size_t at = 0; at < wire.size();) {
        Record r;
        r.offset = at;
        if (wire.size() - at >= tls13::kHeaderSize)
            r.length =
                std::size_t{static_cast<std::uint8_t>(wire[at + 3])} << 8 | static_cast<std::uint8_t>(wire[at + 4]);
        r.whole = wire.size() - at >= tls13::kHeaderSize + r.length;
        r.size = r.whole ? tls13::kHeaderSize + r.length : wire.size() - at;
        records.push_back(r);
        at += r.size;
    }
    return records;
}

using End = OpenSslPair::End;

struct Theirs {
    OpenSslPair::Verdict verdict;   // plaintext of all records read, end, alert, reason
    std::size_t at = 0;             // the record it ended on; the number of records while open
    std::vector<std::size_t> read;  // plaintext read before each record
};

// OpenSSL's server over the same stream, handed one record at a time: it
// reads a record's header and then its body from the BIO whether the bytes
// come at once or not, so this changes nothing but what can be observed.
Theirs readTheirs(OpenSslPair& pair, const std::string& wire, const std::vector<Record>& records) {
    Theirs theirs;
    for (theirs.at = 0; theirs.at < records.size(); ++theirs.at) {
        const Record& r = records[theirs.at];
        theirs.read.push_back(theirs.verdict.plaintext.size());
        OpenSslPair::Verdict v = pair.serverReads(wire.substr(r.offset, r.size));
        theirs.verdict.plaintext += v.plaintext;
        theirs.verdict.end = v.end;
        theirs.verdict.alert = v.alert;
        theirs.verdict.error = v.error;
        if (v.end != End::open) break;
    }
    return theirs;
}

struct Ours {
    std::string plaintext;
    tls13::RecordReader::Step end;  // the last step: incomplete, closeNotify or fatal
    // Per record taken: whether it carried no data (an empty record, a
    // KeyUpdate or a piece of one, user_canceled). Its size is the record
    // the reader ended on, or the records it took while it waits.
    std::vector<bool> noData;
};

// Our reader over the stream, received in pieces as a socket may hand them
// out; whole records are taken from the front as they complete.
Ours readOurs(const std::string& wire, const std::string& secret, tls13::Suite suite, fuzz::Splitter& pieces) {
    tls13::RecordReader reader;
    FUZZ_CHECK(
        reader.keys().init(suite, reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(), false, 0));
    Ours ours;
    std::string received;  // not yet taken
    std::size_t offered = 0;
    while (offered < wire.size()) {
        const std::size_t n = pieces.pieceLength(wire.size() - offered);
        received.append(wire, offered, n);
        offered += n;
        // A record still cut off: the reader must wait, having looked at its header at most.
        const auto* header = reinterpret_cast<const std::uint8_t*>(received.data());
        if (received.size() < tls13::kHeaderSize ||
            received.size() < tls13::kHeaderSize + (std::size_t{header[3]} << 8 | header[4])) {
            fuzz::ExactCopy head(std::string_view(received).substr(0, tls13::kHeaderSize));
            const std::size_t seen = std::min(received.size(), tls13::kHeaderSize);
            const tls13::RecordReader::Step step = reader.next(const_cast<char*>(head.view().data()), seen);
            ours.end = step;
            if (step.kind == tls13::RecordReader::Kind::fatal) return ours;  // refused by its header
            FUZZ_CHECK(step.kind == tls13::RecordReader::Kind::incomplete);
            continue;
        }
        // An exact copy: a read past what was received is an ASan report.
        const fuzz::ExactCopy copy(received);
        char* const start = const_cast<char*>(copy.view().data());
        std::size_t taken = 0;
        for (;;) {
            char* const record = start + taken;
            const tls13::RecordReader::Step step = reader.next(record, received.size() - taken);
            ours.end = step;
            if (step.kind == tls13::RecordReader::Kind::incomplete) break;
            if (step.kind == tls13::RecordReader::Kind::fatal || step.kind == tls13::RecordReader::Kind::closeNotify)
                return ours;
            FUZZ_CHECK(step.used > 0 && step.used <= received.size() - taken);
            if (step.kind == tls13::RecordReader::Kind::data) {
                FUZZ_CHECK(step.size <= tls13::kMaxPlaintext);
                FUZZ_CHECK(step.size == 0 || (step.data >= record && step.data + step.size <= record + step.used));
                ours.plaintext.append(step.data, step.size);
            }
            ours.noData.push_back(step.kind != tls13::RecordReader::Kind::data || step.size == 0);
            taken += step.used;
        }
        received.erase(0, taken);
    }
    return ours;
}

const char* endName(End end) { return end == End::open ? "open" : end == End::closed ? "closed" : "failed"; }

// What both made of the stream, for the report of a failed check.
void describe(const std::vector<Record>& records, const Ours& ours, End ourEnd, const Theirs& theirs) {
    std::fprintf(stderr, "records (offset/length):");
    for (std::size_t i = 0; i < records.size() && i < 64; ++i)
        std::fprintf(stderr, " %zu:%zu/%zu%s", i, records[i].offset, records[i].length,
                     records[i].whole ? "" : "(cut)");
    std::fprintf(stderr, "\nours:   %s at record %zu, alert %d, %s, %zu bytes read\n", endName(ourEnd),
                 ours.noData.size(), ours.end.alert, ours.end.reason ? ours.end.reason : "-", ours.plaintext.size());
    std::fprintf(stderr, "theirs: %s at record %zu, alert %d, %s, %zu bytes read\n", endName(theirs.verdict.end),
                 theirs.at, theirs.verdict.alert, theirs.verdict.error.empty() ? "-" : theirs.verdict.error.c_str(),
                 theirs.verdict.plaintext.size());
}

// Whether a difference we keep on purpose explains ours ending on record
// `at` where OpenSSL did not: each only for the record it is about, and only
// when OpenSSL had not ended before it. What came before must agree.
bool explained(std::string_view reason, std::size_t at, const std::vector<Record>& records, const Ours& ours,
               const Theirs& theirs) {
    if (at >= records.size() || (theirs.verdict.end != End::open && theirs.at < at)) return false;
    const Record& r = records[at];
    const bool theyTookIt =
        theirs.verdict.end == End::open ? r.whole : theirs.at > at;  // read it and went on (or wait for more)
    const bool theyEndedHere = theirs.verdict.end != End::open && theirs.at == at;
    if (reason == "tls: too many records without data") {
        // Ours counts every record without data (KeyUpdates too); OpenSSL only empty ones.
        if (!theyTookIt || at < tls13::RecordReader::kMaxEmptyInARow) return false;
        for (std::size_t i = at - tls13::RecordReader::kMaxEmptyInARow; i < at; ++i)
            if (!ours.noData[i]) return false;
        return true;
    }
    if (reason == "tls: record overflow with its padding")
        // OpenSSL counts the content only, so it goes on to judge it: it may
        // take the record or end on it for what it says (a handshake
        // message it did not expect, a 33rd empty record, ...).
        return r.length > tls13::kTagSize + tls13::kMaxPlaintext + 1;
    if (reason == "tls: record inside a handshake message")
        // Ours refuses any other record between the pieces of a handshake
        // message (RFC 8446 section 5.1). OpenSSL refuses one only while the
        // message's 4-byte header is still in pieces; once its state machine
        // has the header it reads an alert there as anywhere (user_canceled
        // passed over, close_notify, a fatal alert received).
        return at > 0 && ours.noData[at - 1] &&
               !(theyEndedHere && theirs.verdict.error == "mixed handshake and non handshake data");
    if (reason == "tls: malformed KeyUpdate")
        // A header that ends its record OpenSSL looks at only once the next
        // record has come, and then fails on that one (or the record between).
        return theirs.verdict.end == End::open ? r.whole && at + 1 == records.size() : theirs.at == at + 1;
    // A length over 2^14 + 256 OpenSSL 3.0 refuses at the header too, with the
    // same alert: no rule.
    return false;
}

bool startsWith(const std::string& whole, const std::string& part) { return whole.compare(0, part.size(), part) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tlsid = net::tlsid;
    static constexpr const char* kSuites[] = {tlsid::kAes128GcmSha256.name, tlsid::kAes256GcmSha384.name,
                                              tlsid::kChacha20Poly1305Sha256.name, tlsid::kAes128GcmSha256.name};
    static constexpr tls13::Suite kOurSuites[] = {tls13::Suite::aes128Gcm, tls13::Suite::aes256Gcm,
                                                  tls13::Suite::chacha20Poly1305, tls13::Suite::aes128Gcm};
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Input in(bytes);
    const std::uint8_t mode = in.byte();
    const bool literal = (mode & 1) == 0;
    const int suite = literal ? 0 : (mode >> 1) & 3;

    OpenSslPair pair(kSuites[suite]);
    FUZZ_CHECK(pair.ok());
    std::string wire;
    std::vector<std::string> steps;  // the scenario's records, for reports
    if (!literal) {
        wire = opensslRecords(in, pair);
    } else if (mode & 2) {
        tls_records::Scenario scenario(pair.clientSecret());
        wire = scenario.build(in);
        steps = scenario.steps();
    } else {
        wire = literalRecords(in, pair.clientSecret());
    }
    const std::vector<Record> records = cutRecords(wire);
    const Theirs theirs = readTheirs(pair, wire, records);
    fuzz::Splitter pieces(bytes, 0x7265636f726473);
    const Ours ours = readOurs(wire, pair.clientSecret(), kOurSuites[suite], pieces);

    using Kind = tls13::RecordReader::Kind;
    const Kind kind = ours.end.kind;
    const End ourEnd = kind == Kind::fatal ? End::failed : kind == Kind::closeNotify ? End::closed : End::open;
    const std::size_t at = ours.noData.size();  // the record ours ended on
    const auto check = [&](bool ok, const char* what) {
        if (ok) return;
        for (std::size_t i = 0; i < steps.size() && i < 64; ++i)
            std::fprintf(stderr, "sealed %zu: %s\n", i, steps[i].c_str());
        describe(records, ours, ourEnd, theirs);
        fuzz::checkFailed(__FILE__, __LINE__, what);
    };
    const std::string_view reason = kind == Kind::fatal ? ours.end.reason : "";
    if (kind == Kind::fatal && explained(reason, at, records, ours, theirs)) {
        // What came before that record must agree; what OpenSSL makes of the rest is not ours to match.
        check(at < theirs.read.size() && theirs.read[at] == ours.plaintext.size() &&
                  startsWith(theirs.verdict.plaintext, ours.plaintext),
              "the same plaintext before the record ours ended on");
        return 0;
    }
    check(ourEnd == theirs.verdict.end, "the same end");
    check(ourEnd == End::open || at == theirs.at, "ended on the same record");
    check(ours.plaintext == theirs.verdict.plaintext, "the same plaintext");
    if (ourEnd != End::failed) return 0;
    // A peer's fatal alert is answered with none by either. Our decode_error
    // stands for OpenSSL's unexpected_message for a malformed alert and its
    // illegal_parameter for a KeyUpdate too long, each for OpenSSL's reason
    // for just that.
    const int ourAlert = ours.end.alert != 0 ? ours.end.alert : -1;
    const std::string& theirReason = theirs.verdict.error;
    const bool known =
        (reason == "tls: malformed alert" && theirs.verdict.alert == tls13::alert::kUnexpectedMessage &&
         theirReason == "invalid alert") ||
        (reason == "tls: malformed KeyUpdate" && theirs.verdict.alert == tls13::alert::kIllegalParameter &&
         theirReason == "excessive message size");
    check(ourAlert == theirs.verdict.alert || known, "the same alert");
    return 0;
}
