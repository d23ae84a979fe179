// The client of the differential HTTP/2 target (fuzz_http2_diff.cpp): a
// generator that turns the fuzz input into what a client could send, the
// connection preface and a sequence of frames, each step described in words
// for the reports.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/http2/frames.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/hpack_encoder.hpp"

namespace h2client {

using namespace h2frames;
using h2test::Fields;

struct Step {
    std::size_t offset;  // where its bytes start in the script
    std::string what;    // readable, for reports
};

struct Script {
    std::string bytes;
    std::vector<Step> steps;
};

inline std::string hex(std::string_view bytes, std::size_t max = 24) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    if (bytes.size() > max) out += "..";
    return out;
}

// A header field as text: short values in full, long ones by size.
inline std::string show(const Fields& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [n, v] = fields[i];
        std::size_t same = 1;  // a run of one field is shown once
        while (i + same < fields.size() && fields[i + same] == fields[i]) ++same;
        if (same > 2) {
            out += " " + std::to_string(same) + " x";
            i += same - 1;
        }
        out += " [";
        for (const char c : n.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? std::string(1, c) : "\\x" + hex({&c, 1});
        out += ": ";
        if (v.size() > 40) {
            out += std::to_string(v.size()) + " bytes";
        } else {
            for (const char c : v) out += (c >= 0x20 && c < 0x7f) ? std::string(1, c) : "\\x" + hex({&c, 1});
        }
        out += "]";
    }
    return out;
}

inline std::string flagNames(std::uint8_t type, std::uint8_t flags) {
    std::string out;
    auto add = [&](const char* name) {
        if (!out.empty()) out += '|';
        out += name;
    };
    if ((type == DATA || type == HEADERS) && (flags & END_STREAM)) add("END_STREAM");
    if ((type == SETTINGS || type == PING) && (flags & ACK)) add("ACK");
    if ((type == HEADERS || type == CONTINUATION || type == PUSH_PROMISE) && (flags & END_HEADERS)) add("END_HEADERS");
    if ((type == DATA || type == HEADERS || type == PUSH_PROMISE) && (flags & PADDED)) add("PADDED");
    if (type == HEADERS && (flags & PRIORITY_FLAG)) add("PRIORITY");
    if (out.empty() && flags) out = "0x" + hex({reinterpret_cast<const char*>(&flags), 1});
    return out.empty() ? "-" : out;
}

inline const char* typeName(std::uint8_t type) {
    static constexpr const char* names[] = {"DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                            "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    return type < std::size(names) ? names[type] : "unknown";
}

// An HPACK integer with a prefix of `bits` bits under `first`.
inline std::string hpackInteger(std::uint8_t first, int bits, std::uint32_t value) {
    std::string out;
    const std::uint32_t max = (1u << bits) - 1;
    if (value < max) return std::string(1, static_cast<char>(first | value));
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

class Generator {
public:
    explicit Generator(FuzzedDataProvider& in) : in_(in) {}

    Script make() {
        start();
        while (in_.remaining_bytes() > 0 && script_.steps.size() < kMaxSteps && script_.bytes.size() < kMaxBytes) {
            if (!step()) break;
        }
        return std::move(script_);
    }

private:
    static constexpr std::size_t kMaxSteps = 48;
    static constexpr std::size_t kMaxBytes = 6 << 20;

    template <class T>
    T range(T lo, T hi) {
        return in_.ConsumeIntegralInRange<T>(lo, hi);
    }
    // True one time in `n`; false once the input is used up.
    bool chance(unsigned n) { return range<unsigned>(0, n - 1) == n - 1; }
    template <class T, std::size_t N>
    T pick(const T (&values)[N]) {
        return values[range<std::size_t>(0, N - 1)];
    }

    void add(std::string bytes, std::string what) {
        script_.steps.push_back({script_.bytes.size(), std::move(what)});
        script_.bytes += bytes;
    }

    static std::string describe(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length) {
        return std::string(typeName(type)) + " stream=" + std::to_string(stream) + " flags=" + flagNames(type, flags) +
               " length=" + std::to_string(length);
    }
    void addFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload,
                  std::string note = {}) {
        std::string what = describe(type, flags, stream, payload.size());
        if (!note.empty()) what += " " + note;
        add(frame(type, flags, stream, payload), std::move(what));
    }

    // -- Streams

    std::uint32_t nextNew() const { return highest_ == 0 ? 1 : highest_ >= 0x7ffffffd ? 0x7fffffff : highest_ + 2; }
    std::uint32_t lastUsed() const { return used_.empty() ? 1 : used_.back(); }
    std::uint32_t lowerUnused() const {
        for (std::uint32_t id = highest_ >= 2 ? highest_ - 2 : 0; id >= 1 && id + 600 > highest_; id -= 2)
            if (std::find(used_.begin(), used_.end(), id) == used_.end()) return id;
        return nextNew();
    }
    // A stream id for a frame: for HEADERS mostly a new one, else mostly
    // the latest; sometimes an old, a skipped, an even, an idle or 0 (most
    // of which end the connection, so not too often).
    std::uint32_t pickStream(bool forHeaders) {
        const unsigned r = range(0u, 63u);
        if (r < 40) return forHeaders ? nextNew() : lastUsed();
        if (r < 46) return used_.empty() ? 1 : used_[range<std::size_t>(0, used_.size() - 1)];
        if (r < 50) return forHeaders ? lastUsed() : nextNew();
        if (r < 54) return lowerUnused();
        if (r < 57) return std::min<std::uint32_t>(0x7fffffff, highest_ + 2 * range<std::uint32_t>(2, 300));
        if (r < 59) return highest_ + (highest_ & 1) + 2 * range(0u, 1u);  // even
        if (r < 61) return 0;
        return 0x7fffffff;
    }
    void opened(std::uint32_t id) {
        if (id == 0 || (id & 1) == 0) return;
        used_.push_back(id);
        highest_ = std::max(highest_, id);
    }

    // -- Header lists

    Fields request() {
        Fields f;
        auto base = [&](std::string method, std::string path, std::string scheme = "https") {
            f = {{":method", std::move(method)},
                 {":scheme", std::move(scheme)},
                 {":path", std::move(path)},
                 {":authority", "localhost"}};
        };
        switch (range(0, 13)) {
            case 0:
            case 1: base("GET", "/"); break;
            case 2:
                base("POST", "/upload");
                f.push_back({"content-length", std::to_string(range(0, 40))});
                break;
            case 3: base("HEAD", "/"); break;
            case 4: base("OPTIONS", "*"); break;
            case 5: base("GET", "*"); break;
            case 6: f = {{":method", "CONNECT"}, {":authority", "localhost:443"}}; break;
            case 7:
                base("CONNECT", "/");  // CONNECT with :scheme and :path: malformed
                break;
            case 8:
                base("CONNECT", "/chat");
                f.push_back({":protocol", "websocket"});
                break;
            case 9: f = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "localhost"}}; break;
            case 10: base("GET", "/a/../b/./c?x=1"); break;
            case 11: base("GET", "index.html", "http"); break;
            case 12: base("GET", "x", "foo"); break;
            default: base("PUT", "/p?q"); break;
        }
        if (chance(2)) f.push_back({"user-agent", "fuzz/1"});
        if (chance(3)) f.push_back({"accept", "*/*"});
        return f;
    }

    // Breaks or stretches a header list the ways clients get it wrong.
    void mutate(Fields& f) {
        const auto any = [&] { return range<std::size_t>(0, f.size() - 1); };
        switch (range(0, 17)) {
            case 0:
                if (!f.empty()) f.erase(f.begin() + static_cast<std::ptrdiff_t>(any()));
                break;
            case 1:
                if (!f.empty()) f.insert(f.begin() + static_cast<std::ptrdiff_t>(any()), f[any()]);
                break;
            case 2: f.push_back({pick({"User-Agent", "X-Upper", "aCcept"}), "x"}); break;
            case 3:
                f.push_back({pick({"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}),
                             pick({"close", "chunked", "h2c", "keep-alive"})});
                break;
            case 4:
                f.push_back({pick({"te", "TE"}), pick({"trailers", "gzip", "Trailers", "trailers, gzip", ""})});
                break;
            case 5:
                f.push_back({"content-length", pick({"0", "5", "abc", "-1", "", "01", "1 ", "99999999999999999999",
                                                     "18446744073709551616", "3"})});
                if (chance(4)) f.push_back({"content-length", "0"});
                break;
            case 6: f.push_back({pick({":path", ":method", ":authority", ":scheme"}), "/late"}); break;
            case 7: f.push_back({pick({":foo", ":status", ":"}), "200"}); break;
            case 8:
                for (auto& [n, v] : f)
                    if (!n.empty() && n[0] == ':' && chance(2)) v.clear();
                break;
            case 9:
                f.push_back({"x-value", pick({std::string("a\x01"
                                                          "b"),
                                              std::string(" lead"), std::string("trail "), std::string("a\rb"),
                                              std::string("\x7f"), std::string("obs\xff"), std::string("a\0b", 3),
                                              std::string("\t")})});
                break;
            case 10:
                f.push_back({pick({std::string("a b"), std::string(""), std::string("a:b"), std::string("\x80"),
                                   std::string("x\0", 2), std::string("{}")}),
                             "v"});
                break;
            case 11: {  // a long value: over the frame size, or over 64 KiB
                const std::size_t n = pick({100u, 3000u, 17000u, 40000u, 65537u, 70000u});
                f.push_back({"x-long", std::string(n, pick({'a', '~', '0'}))});
                break;
            }
            case 12:
                for (int i = range(1, 120); i > 0; --i) f.push_back({"x-n" + std::to_string(i % 7), std::to_string(i)});
                break;
            case 13: {  // the same large field again and again: sent by index, adding up past the list limit
                const std::string big(range<std::size_t>(2000, 3000), '~');
                for (int i = range(100, 400); i > 0; --i) f.push_back({"x-big", big});
                break;
            }
            case 14:
                for (auto& [n, v] : f)
                    if (n == ":authority" || n == "host") v = pick({"local host", "a@b", "[::1]:80", "\x01"});
                break;
            case 15:
                for (auto& [n, v] : f)
                    if (n == ":method") v = pick({"G T", "get", "", "GET\r"});
                break;
            case 16:
                for (auto& [n, v] : f)
                    if (n == ":path") v = pick({"/a b", "/\x01", "", "//x", "/\x7f"});
                break;
            default:
                for (auto& [n, v] : f)
                    if (n == ":scheme") v = pick({"1http", "", "HTTP", "ht tp"});
                break;
        }
    }

    // A header block for `fields`, now and then broken at the HPACK level.
    std::string block(const Fields& fields, std::string& note) {
        switch (range(0, 23)) {
            case 0:
                note = "(table size update first)";
                encoder_.changeTableSize(range(0, 4096));
                break;
            default: break;
        }
        std::string b = encoder_.encode(fields, chance(6) ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE);
        switch (range(0, 31)) {
            case 0:
                b += static_cast<char>(in_.ConsumeIntegral<std::uint8_t>());
                note += "(a stray byte after)";
                break;
            case 1:
                b.resize(b.size() - std::min<std::size_t>(b.size(), range(1, 3)));
                note += "(cut short)";
                break;
            case 2:
                b = hpackInteger(0x20, 5, pick({4097u, 65536u, 0xffffffffu})) + b;
                note += "(table size update over 4096)";
                break;
            case 3:
                b += hpackInteger(0x80, 7, pick({62u + 200u, 5000u, 0u}));
                note += "(index out of range)";
                break;
            case 4:
                b += hpackInteger(0x20, 5, 100);
                note += "(table size update after a field)";
                break;
            case 5:
                b.clear();
                note += "(empty block)";
                break;
            default: break;
        }
        return b;
    }

    // A HEADERS frame for `blockBytes` on `stream`, padded or with priority
    // now and then, split into CONTINUATION frames now and then.
    void headers(std::uint32_t stream, std::string blockBytes, bool endStream, std::string what) {
        std::uint8_t flags = endStream ? END_STREAM : 0;
        std::string prefix, suffix;
        if (chance(6)) {
            flags |= PADDED;
            const auto pad = range<std::uint8_t>(0, 40);
            prefix += static_cast<char>(chance(8) ? pad + range(1, 60) : pad);  // sometimes more than there is
            suffix.assign(pad, '\0');
        }
        if (chance(6)) {
            flags |= PRIORITY_FLAG;
            const std::uint32_t dependency = pick({0u, stream, lastUsed(), 0x80000000u | lastUsed(), nextNew()});
            prefix += be32(dependency) + static_cast<char>(in_.ConsumeIntegral<std::uint8_t>());
        }
        // Pieces of at most 16384 bytes; now and then CONTINUATION frames larger than that.
        const std::size_t wanted = chance(4) ? range<std::size_t>(2, 11) : 1;
        const std::size_t cap = chance(12) ? 20000 : 16384;
        std::vector<std::size_t> sizes;
        for (std::size_t left = blockBytes.size(); left > 0 || sizes.empty();) {
            const std::size_t capNow = sizes.empty() ? 16384 - prefix.size() - suffix.size() : cap;
            const std::size_t others = wanted > sizes.size() + 1 ? wanted - sizes.size() - 1 : 0;
            std::size_t n = std::min(left, capNow);
            if (others > 0) n = std::min(n, chance(2) ? left / (others + 1) : range<std::size_t>(0, n));
            sizes.push_back(n);
            left -= n;
        }
        const bool leaveOpen = sizes.size() > 1 && chance(12);    // no END_HEADERS at all
        const bool interleave = sizes.size() > 1 && chance(12);   // another frame inside the block
        const bool wrongStream = sizes.size() > 1 && chance(16);  // a CONTINUATION on another stream

        std::string bytes;
        std::string note = what;
        std::size_t at = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string_view piece = std::string_view(blockBytes).substr(at, sizes[i]);
            at += sizes[i];
            const bool last = i + 1 == sizes.size();
            const std::uint8_t end = last && !leaveOpen ? END_HEADERS : 0;
            if (i == 0) {
                const std::string payload = prefix + std::string(piece) + suffix;
                appendFrameHeader(bytes, payload.size(), HEADERS, flags | end, stream);
                bytes += payload;
                note = describe(HEADERS, flags | end, stream, payload.size()) + " " + note;
            } else {
                if (interleave && i == 1) {
                    bytes += frame(PING, 0, 0, "interlv!");
                    note += " +PING";
                }
                const std::uint32_t id = wrongStream && last ? stream + 2 : stream;
                appendFrameHeader(bytes, piece.size(), CONTINUATION, end, id);
                bytes += piece;
                note += " +CONTINUATION(" + std::to_string(piece.size()) + (end ? ",END_HEADERS" : "") +
                        (id != stream ? ",stream=" + std::to_string(id) : "") + ")";
            }
        }
        opened(stream);
        add(std::move(bytes), std::move(note));
    }

    // -- Steps

    void start() {
        const std::uint8_t mode = in_.ConsumeIntegral<std::uint8_t>();
        std::string preface(kPreface);
        const bool broken = mode == 0xff && chance(4);
        if (broken) preface[range<std::size_t>(0, preface.size() - 1)] ^= 0x20;
        add(preface, broken ? "preface, one byte wrong" : "preface");
        if (mode == 0xfe && chance(4)) return;  // no SETTINGS: the next frame must be refused
        settings(false);
        if (mode & 1) addFrame(SETTINGS, ACK, 0, {}, "(ours acknowledged at once)");
    }

    void settings(bool maybeBroken) {
        if (maybeBroken && chance(8)) {
            const bool payload = chance(3);
            addFrame(SETTINGS, ACK, 0, payload ? setting(3, 1) : "");
            return;
        }
        std::string entries;
        std::string note;
        const int count = maybeBroken && chance(24) ? 33 : chance(4) ? range(3, 6) : range(0, 2);
        for (int i = 0; i < count; ++i) {
            const std::uint16_t id = pick({std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{4},
                                           std::uint16_t{4}, std::uint16_t{5}, std::uint16_t{6}, std::uint16_t{8},
                                           std::uint16_t{9}, std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{0xff}});
            // Values in range mostly; out of range (a connection error) now and then.
            const bool bad = maybeBroken && chance(6);
            std::uint32_t value;
            switch (id) {
                case 1: value = pick({0u, 100u, 4096u, 65536u, 0xffffffffu}); break;
                case 2: value = bad ? 2u : pick({0u, 1u}); break;
                case 3: value = pick({0u, 1u, 100u, 0xffffffffu}); break;
                case 4: value = bad ? 0x80000000u : pick({0u, 1u, 65535u, 65536u, 1u << 20, 0x7fffffffu}); break;
                case 5: value = bad ? pick({16383u, 16777216u}) : pick({16384u, 16777215u}); break;
                case 6: value = pick({0u, 100u, 0xffffffffu}); break;
                case 8: value = bad ? 2u : pick({0u, 1u}); break;
                case 9: value = bad ? 2u : pick({0u, 1u}); break;
                default: value = in_.ConsumeIntegral<std::uint32_t>(); break;
            }
            entries += setting(id, value);
            note += " " + std::to_string(id) + "=" + std::to_string(value);
        }
        std::uint32_t stream = maybeBroken && chance(16) ? 1 : 0;
        if (maybeBroken && chance(16)) entries += std::string(2, '\0');  // not a multiple of 6
        addFrame(SETTINGS, 0, stream, entries, note.empty() ? "" : "[" + note.substr(1) + "]");
    }

    // What comes next, by weight: mostly requests and what goes with
    // them; frames that end the connection whatever they hold less often.
    enum class Next : std::uint8_t {
        request,
        trailers,
        data,
        settings,
        settingsAck,
        reset,
        ping,
        windowUpdate,
        priority,
        goAway,
        pushPromise,
        unknown,
        strayContinuation,
        nudge,
        requestBurst,
        rapidReset,
        flood,
        cut,
        windowThenSettings,
    };
    static constexpr std::pair<Next, unsigned> kWeights[] = {
        {Next::request, 12},
        {Next::trailers, 2},
        {Next::data, 6},
        {Next::settings, 2},
        {Next::settingsAck, 1},
        {Next::reset, 2},
        {Next::ping, 2},
        {Next::windowUpdate, 2},
        {Next::priority, 2},
        {Next::goAway, 1},
        {Next::pushPromise, 1},
        {Next::unknown, 2},
        {Next::strayContinuation, 1},
        {Next::nudge, 1},
        {Next::requestBurst, 1},
        {Next::rapidReset, 1},
        {Next::flood, 2},
        {Next::cut, 1},
        {Next::windowThenSettings, 1},
    };
    Next next() {
        unsigned total = 0;
        for (const auto& [_, w] : kWeights) total += w;
        unsigned r = range(0u, total - 1);
        for (const auto& [what, w] : kWeights) {
            if (r < w) return what;
            r -= w;
        }
        return Next::request;
    }

    bool step() {
        switch (next()) {
            case Next::request: {
                Fields f = request();
                for (int n = chance(2) ? range(1, 2) : 0; n > 0; --n) mutate(f);
                std::string note;
                const std::string b = block(f, note);
                headers(pickStream(true), b, !chance(3), note + show(f));
                return true;
            }
            case Next::trailers: {
                Fields f = {{"x-trailer", "1"}};
                if (chance(3)) mutate(f);
                if (chance(4)) f.push_back({":path", "/"});
                std::string note;
                const std::string b = block(f, note);
                headers(pickStream(false), b, !chance(4), "trailers " + note + show(f));
                return true;
            }
            case Next::data: data(); return true;
            case Next::settings: settings(true); return true;
            case Next::settingsAck: addFrame(SETTINGS, ACK, 0, {}); return true;
            case Next::reset: {
                const std::uint32_t code = pick({0u, 1u, 2u, 5u, 7u, 8u, 8u, 8u, 0xdu, 0x1234u});
                const bool bad = chance(16);
                addFrame(RST_STREAM, 0, pickStream(false), bad ? be32(code).substr(0, 3) : be32(code),
                         "code=" + std::to_string(code));
                return true;
            }
            case Next::ping: {
                const bool ack = chance(4);
                std::string payload = in_.ConsumeBytesAsString(8);
                payload.resize(chance(16) ? pick({0u, 7u, 9u}) : 8, 'p');
                addFrame(PING, ack ? ACK : 0, chance(16) ? 1 : 0, payload);
                return true;
            }
            case Next::windowUpdate: {
                const std::uint32_t stream = chance(2) ? 0 : pickStream(false);
                const std::uint32_t inc = chance(4) ? pick({0u, 0x7fffffffu, 0x80000001u, 0x7fffffffu - 65535u})
                                                    : pick({1u, 100u, 65535u, 1u << 20});
                addFrame(WINDOW_UPDATE, 0, stream, chance(16) ? be32(inc) + "x" : be32(inc),
                         "increment=" + std::to_string(inc));
                return true;
            }
            case Next::priority: {
                const std::uint32_t stream = pickStream(chance(2));
                const std::uint32_t dependency =
                    chance(6) ? stream : pick({0u, lastUsed(), 0x80000000u | lastUsed(), nextNew()});
                std::string payload = be32(dependency) + static_cast<char>(in_.ConsumeIntegral<std::uint8_t>());
                if (chance(8)) payload.resize(pick({4u, 6u}), '\0');
                addFrame(PRIORITY, 0, stream, payload, "dependency=" + std::to_string(dependency));
                return true;
            }
            case Next::goAway: {
                const std::uint32_t last = chance(4) ? pick({1u, 4u, highest_, 0x7fffffffu}) : 0;
                const std::uint32_t code = pick({0u, 0u, 1u, 2u, 0xbu, 0x77u});
                std::string payload = be32(last) + be32(code) + in_.ConsumeBytesAsString(range(0, 8));
                if (chance(16)) payload.resize(7);
                addFrame(GOAWAY, 0, chance(16) ? 1 : 0, payload,
                         "last=" + std::to_string(last) + " code=" + std::to_string(code));
                return true;
            }
            case Next::pushPromise: {
                const bool padded = chance(3);
                std::string payload = padded ? std::string(1, static_cast<char>(range(0, 8))) : "";
                payload += be32(pick({2u, 4u, 3u, 0u}));
                payload += encoder_.encode({{":method", "GET"}, {":path", "/"}});
                if (chance(4)) payload.resize(range<std::size_t>(0, 3));
                addFrame(PUSH_PROMISE, (padded ? PADDED : 0) | END_HEADERS, pickStream(false), payload);
                return true;
            }
            case Next::unknown: {
                const auto type = range<std::uint8_t>(10, 255);
                const std::size_t n = chance(16) ? 16385 : range<std::size_t>(0, 32);
                add(frame(type, in_.ConsumeIntegral<std::uint8_t>(), chance(2) ? 0 : pickStream(false),
                          std::string(n, 'u')),
                    "unknown type " + std::to_string(type) + " length=" + std::to_string(n));
                return true;
            }
            case Next::strayContinuation: {
                const bool end = chance(2);
                addFrame(CONTINUATION, end ? END_HEADERS : 0, pickStream(false), encoder_.encode({{"x-c", "1"}}),
                         "(no header block open)");
                return true;
            }
            case Next::nudge: nudgeLength(); return true;
            case Next::requestBurst: requestBurst(); return true;
            case Next::rapidReset: rapidReset(); return true;
            case Next::flood:  // megabytes: rare, to keep the runs fast
                if (chance(16))
                    dataFlood();
                else
                    upload();
                return true;
            case Next::cut: {  // the input stops inside the last frame
                const std::size_t cut = std::min(script_.bytes.size() - kPreface.size(), range<std::size_t>(1, 12));
                script_.bytes.resize(script_.bytes.size() - cut);
                script_.steps.push_back(
                    {script_.bytes.size(), "(input cut: last " + std::to_string(cut) + " bytes gone)"});
                return false;
            }
            case Next::windowThenSettings:  // DATA on a stream, then a SETTINGS that moves its window
                data();
                settings(true);
                return true;
        }
        return true;
    }

    void data() {
        const std::uint32_t stream = pickStream(false);
        std::size_t n;
        switch (range(0, 7)) {
            case 0: n = 0; break;
            case 1: n = 16384; break;
            case 2: n = 16385; break;
            case 3: n = range<std::size_t>(0, 40); break;
            default: n = range<std::size_t>(1, 16); break;
        }
        std::uint8_t flags = chance(2) ? END_STREAM : 0;
        std::string payload;
        std::string note;
        if (chance(4) && n < 16385) {
            flags |= PADDED;
            // Pad length: usual, exactly what the frame holds beyond it, or more.
            std::size_t pad = range<std::size_t>(0, 20);
            std::size_t body = n;
            std::uint8_t padByte;
            switch (range(0, 3)) {
                case 0:
                    body = 0;
                    padByte = static_cast<std::uint8_t>(pad);
                    break;  // padding = length - 1
                case 1: padByte = static_cast<std::uint8_t>(std::min<std::size_t>(255, body + pad + 1)); break;
                default: padByte = static_cast<std::uint8_t>(pad); break;
            }
            payload = std::string(1, static_cast<char>(padByte)) + std::string(body, 'd') + std::string(pad, '\0');
            note = "pad=" + std::to_string(padByte) + " data=" + std::to_string(body);
        } else {
            payload.assign(n, 'd');
        }
        addFrame(DATA, flags, stream, payload, note);
    }

    // A few full DATA frames on the latest stream: past half a window,
    // which earns the stream credit back (and past the window, which does not).
    void upload() {
        const std::uint32_t stream = lastUsed();
        const int n = range(2, 5);
        const std::string one = frame(DATA, 0, stream, std::string(16384, 'u'));
        std::string bytes;
        for (int i = 0; i < n; ++i) bytes += one;
        add(std::move(bytes), std::to_string(n) + " x DATA length=16384 stream=" + std::to_string(stream));
    }

    // The length field of the last frame written, a few bytes off.
    void nudgeLength() {
        if (script_.steps.size() < 2) return;
        Step& last = script_.steps.back();
        if (script_.bytes.size() - last.offset < 9) return;
        char* p = script_.bytes.data() + last.offset;
        const std::uint32_t length = net::http2::read24(p);
        const int delta = pick({-3, -2, -1, 1, 2, 3});
        const std::uint32_t now = static_cast<std::uint32_t>(static_cast<std::int64_t>(length) + delta) & 0xffffff;
        net::http2::put24(p, now);
        last.what += " (length field " + std::to_string(length) + " -> " + std::to_string(now) + ")";
    }

    // Many requests at once: past the concurrency limit when left open,
    // many stream errors when malformed.
    void requestBurst() {
        const int n = range(2, 300);
        const bool endStream = chance(2);
        const bool malformed = chance(3);
        Fields f = request();
        if (malformed) f.push_back({"connection", "close"});
        std::string bytes;
        const std::uint32_t first = nextNew();
        std::uint32_t id = first;
        int made = 0;
        for (; made < n && id <= 0x7ffffffd; ++made, id = nextNew()) {
            bytes += frame(HEADERS, END_HEADERS | (endStream ? END_STREAM : 0), id, encoder_.encode(f));
            opened(id);
        }
        if (made == 0) return;
        add(std::move(bytes), std::to_string(made) + " x HEADERS on streams " + std::to_string(first) + ".." +
                                  std::to_string(highest_) + (endStream ? " END_STREAM" : " open") +
                                  (malformed ? " malformed" : "") + show(f));
    }

    // Requests each cancelled right away by the client, beyond what
    // nghttp2 lets a client do in a burst.
    void rapidReset() {
        // Past nghttp2's burst of 1000 now and then; smaller bursts mostly.
        const int n = chance(4) ? range(1000, 1100) : range(10, 200);
        Fields f = request();
        std::string bytes;
        const std::uint32_t first = nextNew();
        std::uint32_t id = first;
        int made = 0;
        for (; made < n && id <= 0x7ffffffd; ++made, id = nextNew()) {
            bytes += frame(HEADERS, END_HEADERS, id, encoder_.encode(f));
            bytes += frame(RST_STREAM, 0, id, be32(8));
            opened(id);
        }
        if (made == 0) return;
        add(std::move(bytes), std::to_string(made) + " x (HEADERS, RST_STREAM CANCEL) on streams " +
                                  std::to_string(first) + ".." + std::to_string(highest_));
    }

    // Full DATA frames: past a stream's window, or the connection's.
    void dataFlood() {
        // Past the window of a stream whose SETTINGS are not acknowledged, of
        // one whose are, or of the connection.
        const int n = chance(16) ? range(256, 270) : chance(4) ? range(64, 70) : range(3, 6);
        const std::uint32_t stream = pickStream(false);
        const std::string one = frame(DATA, 0, stream, std::string(16384, 'f'));
        std::string bytes;
        bytes.reserve(one.size() * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) bytes += one;
        add(std::move(bytes), std::to_string(n) + " x DATA length=16384 stream=" + std::to_string(stream));
    }

    FuzzedDataProvider& in_;
    h2test::Encoder encoder_;
    Script script_;
    std::uint32_t highest_ = 0;
    std::vector<std::uint32_t> used_;
};

}  // namespace h2client
