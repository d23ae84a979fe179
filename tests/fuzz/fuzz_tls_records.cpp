// Our TLS 1.3 record reader against OpenSSL's own record layer. Each input
// makes one stream of client records, fed both to the server of an OpenSSL
// pair (tests/support/openssl_pair.hpp) and to a RecordReader holding the
// same client keys; the two must read the same plaintext and end the same
// way (waiting for more, closed, or failed with the same alert), but for
// the differences README lists ("Where our records differ from OpenSSL's").
//
// Byte 0: bit 0 picks how the stream is made, bits 1-2 the suite.
//   0: records of any content and header, sealed by LiteralSealer
//      (AES-128-GCM): what only a hostile peer sends;
//   1: OpenSSL's client writes them (data of any size, padding, fragment
//      sizes, KeyUpdates, close_notify), and then bytes of the stream may
//      be flipped, cut or added.
// Our reader gets the stream in pieces cut where the input says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "fuzz_support.hpp"
#include "net/base/invariant.hpp"
#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls_ids.hpp"
#include "tests/support/literal_sealer.hpp"
#include "tests/support/openssl_pair.hpp"

namespace {

namespace tls13 = net::tls13;
using testing_support::OpenSslPair;

class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::size_t u16() { return std::size_t{byte()} << 8 | byte(); }
    std::string take(std::size_t n) {
        const std::string out(bytes_.substr(0, n));
        bytes_.remove_prefix(out.size());
        return out;
    }

private:
    std::string_view bytes_;
};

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

struct Ours {
    std::string plaintext;
    tls13::RecordReader::Step end;  // the last step: incomplete, closeNotify or fatal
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
            taken += step.used;
        }
        received.erase(0, taken);
    }
    return ours;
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
    const std::string wire = literal ? literalRecords(in, pair.clientSecret()) : opensslRecords(in, pair);
    const OpenSslPair::Verdict theirs = pair.serverReads(wire);
    fuzz::Splitter pieces(bytes, 0x7265636f726473);
    const Ours ours = readOurs(wire, pair.clientSecret(), kOurSuites[suite], pieces);

    using Kind = tls13::RecordReader::Kind;
    using End = OpenSslPair::End;
    const Kind kind = ours.end.kind;
    // Our stricter limits (README): what came before must agree; what
    // OpenSSL makes of the rest is not ours to match.
    const std::string_view reason = kind == Kind::fatal ? ours.end.reason : "";
    const bool stricter = reason == "tls: too many records without data" ||
                          reason == "tls: record overflow with its padding" ||
                          // OpenSSL reads the body first; it may not have come.
                          (reason == "tls: record overflow at its header" &&
                           (theirs.end == End::open || theirs.alert == tls13::alert::kRecordOverflow));
    if (stricter) {
        FUZZ_CHECK(startsWith(theirs.plaintext, ours.plaintext));
        return 0;
    }
    FUZZ_CHECK(ours.plaintext == theirs.plaintext);
    const End ourEnd = kind == Kind::fatal ? End::failed : kind == Kind::closeNotify ? End::closed : End::open;
    FUZZ_CHECK(ourEnd == theirs.end);
    if (ourEnd != End::failed) return 0;
    // A peer's fatal alert is answered with none by either. Our decode_error
    // stands for OpenSSL's unexpected_message for a malformed alert and its
    // illegal_parameter for a KeyUpdate too long.
    const int ourAlert = ours.end.alert != 0 ? ours.end.alert : -1;
    const bool known = (reason == "tls: malformed alert" && theirs.alert == tls13::alert::kUnexpectedMessage) ||
                       (reason == "tls: malformed KeyUpdate" && theirs.alert == tls13::alert::kIllegalParameter);
    FUZZ_CHECK(ourAlert == theirs.alert || known);
    return 0;
}
