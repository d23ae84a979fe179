// The input reader of fuzz_tls_records and its scenario stream: records
// aimed at the reader's edges, which random records seldom hit (the exact
// size limits, runs of records without data around the cap, KeyUpdates in
// pieces with records between them or with bad fields, non-zero bytes in
// the padding, records after a KeyUpdate under the old or the new keys).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/tls/tls13_reader.hpp"
#include "tests/support/literal_sealer.hpp"

namespace tls_records {

namespace tls13 = net::tls13;

using fuzz::Input;

// The largest inner plaintext (content, type, padding) and the largest
// record body; tags are 16 bytes.
inline constexpr std::size_t kMaxInner = tls13::kMaxPlaintext + 1;
inline constexpr std::size_t kMaxBody = tls13::kMaxRecord - tls13::kHeaderSize;
inline constexpr std::size_t kTag = tls13::kTagSize;

// Per step an op byte: its low 3 bits say what comes, the rest (and the
// bytes after it) how.
class Scenario {
public:
    explicit Scenario(const std::string& secret) : sealer_(secret) {}

    // The inner plaintext of each record sealed, in words, for reports
    // (bytes cut, added or flipped later are not in it).
    const std::vector<std::string>& steps() const { return steps_; }

    std::string build(Input& in) {
        for (int ops = 0; !in.empty() && ops < 32 && records_ < 400; ++ops) {
            const std::uint8_t op = in.byte();
            const unsigned how = op >> 3;
            switch (op & 7) {
                case 0: {  // data of any size and padding
                    const std::size_t size = in.u16() % (tls13::kMaxPlaintext + 1);
                    record(std::string(size, static_cast<char>('a' + how)) + char{23} + std::string(in.byte(), '\0'));
                    break;
                }
                case 1: sized(how, in); break;
                case 2: run(how, in); break;
                case 3: keyUpdate(how, in); break;
                case 4: {  // an alert of 0-3 bytes
                    const std::string body = in.take(how & 3);
                    record(body + char{21});
                    break;
                }
                case 5: {  // any inner type (20, 24, ... or 0, which reads as padding)
                    const auto type = static_cast<char>(in.byte());
                    record(in.take(how & 7) + type);
                    break;
                }
                case 6: {  // a non-zero byte somewhere in the padding behind the type
                    static constexpr char kTypes[] = {23, 21, 22, 23};
                    std::string inner = in.take(in.byte() % 8);
                    if ((how & 3) == 1 && inner.size() < 2) inner = "\x01\x5a";  // a user_canceled
                    inner += kTypes[how & 3];
                    std::string padding(in.byte() % 32 + 1, '\0');
                    const std::uint8_t b = in.byte();
                    padding[in.byte() % padding.size()] = static_cast<char>((how & 4) ? b | 1 : 1 + b % 0x13);
                    record(inner + padding);
                    break;
                }
                default: raw(how, in); break;
            }
        }
        return wire_;
    }

private:
    void record(const std::string& inner, std::uint8_t outer = tls13::kApplicationData) {
        wire_ += sealer_.seal(inner, outer);
        ++records_;
        std::string what = std::to_string(inner.size()) + ":";
        for (std::size_t i = 0; i < inner.size() && i < 8; ++i) {
            what += "0123456789abcdef"[static_cast<std::uint8_t>(inner[i]) >> 4];
            what += "0123456789abcdef"[inner[i] & 15];
        }
        steps_.push_back(what + (inner.size() > 8 ? "..." : ""));
    }

    // Records at and around the size limits: the largest inner plaintext,
    // the largest record, one byte over each, with a content that decides
    // whether OpenSSL (which counts the content only) takes it.
    void sized(unsigned how, Input& in) {
        static constexpr char kTypes[] = {23, 23, 21, 22};
        const char type = kTypes[in.byte() & 3];
        std::size_t inner = 0;
        std::size_t content = 0;
        switch (how & 7) {
            case 0: inner = kMaxInner, content = kMaxInner - 1; break;                   // content 2^14
            case 1: inner = kMaxInner + 1, content = kMaxInner - 1; break;               // one zero too many
            case 2: inner = kMaxInner + 1, content = kMaxInner; break;                   // content 2^14 + 1
            case 3: inner = kMaxBody - kTag, content = in.u16() % kMaxInner; break;      // the largest record
            case 4: inner = kMaxBody - kTag - 1, content = in.u16() % kMaxInner; break;  // one under it
            case 5: inner = kMaxBody - kTag + 1, content = in.u16() % kMaxInner; break;  // one over it
            case 6: inner = kMaxInner - 1, content = kMaxInner - 2; break;
            default: inner = kMaxBody - kTag, content = kMaxInner - 1; break;  // the largest record, all content
        }
        if (type == 21) content = std::min<std::size_t>(content, 2);
        if (type == 22) content = std::min<std::size_t>(content, 5);
        std::string bytes(content, 'm');
        if (type == 22 && content == 5) bytes = testing_support::keyUpdateMessage(0);
        if (type == 21 && content == 2) bytes = "\x01\x5a";
        record(bytes + type + std::string(inner - content - 1, '\0'));
        // A KeyUpdate read in such a record moves the keys on.
        if (type == 22 && content == 5) sealer_.update();
    }

    // A run of records without data, long enough to reach the cap of 32 and
    // one past it, then perhaps data that ends the run.
    void run(unsigned how, Input& in) {
        const std::uint8_t b = in.byte();
        const unsigned count = (b & 0x80) ? b % 48 : 30 + b % 5;
        for (unsigned i = 0; i < count; ++i) {
            switch (how & 3) {
                case 0: record(std::string(1, char{23})); break;
                case 1: record(std::string(1, char{23}) + std::string(1 + i % 3, '\0')); break;
                case 2: keyUpdateRecord(0); break;
                default:
                    if (i % 2) {
                        keyUpdateRecord(0);
                    } else {
                        record(std::string(1, char{23}));
                    }
                    break;
            }
        }
        if (how & 4) record("data" + std::string(1, char{23}));
    }

    void keyUpdateRecord(std::uint8_t request) {
        record(testing_support::keyUpdateMessage(request) + char{22});
        sealer_.update();
    }

    // A KeyUpdate with any request_update and length, whole or in pieces
    // with a record of another kind between two of them, followed by
    // records under the new keys or (a client that did not move on) the
    // old ones.
    void keyUpdate(unsigned how, Input& in) {
        static constexpr std::uint8_t kRequests[] = {0, 1, 2, 255};
        const std::uint8_t b = in.byte();
        std::string message{24, 0, 0, 1, static_cast<char>(kRequests[b & 3])};
        switch ((b >> 2) & 3) {
            case 1: message = std::string{24, 0, 0, 0}; break;
            case 2: message = std::string{24, 0, 0, 2, static_cast<char>(kRequests[b & 3]), 0}; break;
            case 3: message = std::string{24, 0, 0, 1, static_cast<char>(in.byte())}; break;
            default: break;
        }
        const unsigned pieces = 1 + ((b >> 4) & 3);
        const unsigned between =
            1 + in.byte() % (pieces > 1 ? pieces - 1 : 1);  // the interloper goes before this piece
        std::size_t at = 0;
        for (unsigned piece = 0; piece < pieces && at < message.size(); ++piece) {
            if (piece == between && pieces > 1) interloper(how & 7);
            const std::size_t left = message.size() - at;
            const std::size_t n = piece + 1 == pieces ? left : std::min(left, std::size_t{1} + in.byte() % 4);
            record(message.substr(at, n) + char{22});
            at += n;
        }
        if (pieces == 1 && (how & 7) != 0) interloper(how & 7);  // after a whole KeyUpdate: must be read under new keys
        if (!(b & 0x40)) sealer_.update();
        if (b & 0x80) record("after" + std::string(1, char{23}));
    }

    void interloper(unsigned kind) {
        switch (kind) {
            case 1: record(std::string(1, char{23})); break;
            case 2: record("x" + std::string(1, char{23})); break;
            case 3: record(std::string{1, 90, 21}); break;  // user_canceled
            case 4: record(std::string{1, 0, 21}); break;   // close_notify
            case 5: record(std::string{2, 40, 21}); break;  // a fatal alert
            case 6: record(std::string{1, 90, 0, 21}); break;
            case 7: record(std::string{1, 20}); break;  // inner type 20, a cipher change
            default: break;
        }
    }

    // Bytes that are not a whole record: the stream cut, the input's own
    // bytes, a header whose body never comes, a flipped bit.
    void raw(unsigned how, Input& in) {
        switch (how & 3) {
            case 0: wire_.resize(wire_.size() - std::min(wire_.size(), in.u16() % 64)); break;
            case 1: wire_ += in.take(in.byte()); break;
            case 2: {
                const std::size_t length = in.u16();
                wire_ += std::string{23, 3, 3, static_cast<char>(length >> 8), static_cast<char>(length)};
                wire_ += std::string(std::min<std::size_t>(length, in.u16()), 'z');
                break;
            }
            default:
                if (!wire_.empty()) {
                    const std::size_t at = in.u16() % wire_.size();
                    wire_[at] = static_cast<char>(wire_[at] ^ (in.byte() | 1));
                }
                break;
        }
    }

    testing_support::LiteralSealer sealer_;
    std::string wire_;
    std::vector<std::string> steps_;  // each record sealed: inner size and first bytes
    int records_ = 0;
};

}  // namespace tls_records
