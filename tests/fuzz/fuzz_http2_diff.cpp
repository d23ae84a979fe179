// Our HTTP/2 session against nghttp2's server session, on the same bytes.
//
// The fuzz input drives a generator that writes what a client could send:
// the connection preface and a sequence of frames (requests well-formed and
// malformed, encoded by nghttp2's HPACK encoder, padded, with priority,
// split into CONTINUATION frames; DATA, RST_STREAM, PING, SETTINGS,
// WINDOW_UPDATE, PRIORITY, GOAWAY, PUSH_PROMISE and unknown frames; stream
// ids rising, repeated, backwards, even or idle; lengths a little wrong).
// Both sessions get the bytes in the same reads and send after each, as the
// connection does. What each sent is read as decisions: which streams got an
// answer, which an RST_STREAM with which code, the GOAWAY frames (code and
// last-stream-id), WINDOW_UPDATE credit, acknowledgements, and whether the
// connection ends. A difference that no rule in http2_diff_rules.hpp
// explains stops the run, printing the frames and both decision sets.
//
// At exit the target prints which decisions the run reached and how often
// each rule fired, so a run shows what it covered.
//
// Protocol errors are logged to stderr; run with -close_fd_mask=2 (findings
// are printed to stdout).
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http2_diff_decisions.hpp"
#include "http2_diff_rules.hpp"
#include "net/http/http2/http2.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/hpack_encoder.hpp"

namespace {

using namespace h2frames;
using h2diff::Decisions;
using h2diff::Event;
using h2diff::Kind;
using h2test::Fields;

// ---------------------------------------------------------------------------
// The client: a generator of frames

struct Step {
    std::size_t offset;  // where its bytes start in the script
    std::string what;    // readable, for reports
};

struct Script {
    std::string bytes;
    std::vector<Step> steps;
};

std::string hex(std::string_view bytes, std::size_t max = 24) {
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
std::string show(const Fields& fields) {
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

std::string flagNames(std::uint8_t type, std::uint8_t flags) {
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

const char* typeName(std::uint8_t type) {
    static constexpr const char* names[] = {"DATA",         "HEADERS", "PRIORITY", "RST_STREAM",   "SETTINGS",
                                            "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    return type < std::size(names) ? names[type] : "unknown";
}

// An HPACK integer with a prefix of `bits` bits under `first`.
std::string hpackInteger(std::uint8_t first, int bits, std::uint32_t value) {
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
            f = {{":method", std::move(method)}, {":scheme", std::move(scheme)}, {":path", std::move(path)},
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
            case 9:
                f = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "localhost"}};
                break;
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
            case 0: note = "(table size update first)"; encoder_.changeTableSize(range(0, 4096)); break;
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
            case 5: b.clear(); note += "(empty block)"; break;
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
        request, trailers, data, settings, settingsAck, reset, ping, windowUpdate, priority, goAway,
        pushPromise, unknown, strayContinuation, nudge, requestBurst, rapidReset, flood, cut, windowThenSettings,
    };
    static constexpr std::pair<Next, unsigned> kWeights[] = {
        {Next::request, 12},         {Next::trailers, 2},     {Next::data, 6},          {Next::settings, 2},
        {Next::settingsAck, 1},      {Next::reset, 2},        {Next::ping, 2},          {Next::windowUpdate, 2},
        {Next::priority, 2},         {Next::goAway, 1},       {Next::pushPromise, 1},   {Next::unknown, 2},
        {Next::strayContinuation, 1}, {Next::nudge, 1},       {Next::requestBurst, 1},  {Next::rapidReset, 1},
        {Next::flood, 2},            {Next::cut, 1},          {Next::windowThenSettings, 1},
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
                if (chance(16)) dataFlood();
                else upload();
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
                case 0: body = 0; padByte = static_cast<std::uint8_t>(pad); break;  // padding = length - 1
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

// ---------------------------------------------------------------------------
// Reads: how the bytes reach the servers

std::vector<std::size_t> cutIntoReads(const Script& script, std::uint8_t mode, std::string_view seed) {
    std::vector<std::size_t> ends;
    const std::size_t size = script.bytes.size();
    fuzz::Splitter splitter(seed, 0x5eed);
    switch (mode % 4) {
        case 0: break;  // one read
        case 1:         // one read per step
            for (std::size_t i = 1; i < script.steps.size(); ++i)
                if (script.steps[i].offset > 0 && script.steps[i].offset < size) ends.push_back(script.steps[i].offset);
            break;
        case 2:  // pieces of any size (the first few thousand; then the rest at once)
            for (std::size_t at = 0; at < size && ends.size() < 2000;) {
                at += splitter.pieceLength(size - at);
                if (at < size) ends.push_back(at);
            }
            break;
        default:  // reads that end between steps, a few steps each
            for (std::size_t i = 1; i < script.steps.size(); ++i)
                if ((splitter.next() & 3) == 0 && script.steps[i].offset < size) ends.push_back(script.steps[i].offset);
            break;
    }
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    ends.push_back(size);
    return ends;
}

// ---------------------------------------------------------------------------
// The two servers

Decisions runOurs(std::string_view bytes, const std::vector<std::size_t>& ends) {
    Decisions d;
    net::http2::Session session(fuzz::router(), "fuzz");
    std::string out;
    session.send(out);
    h2diff::readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const fuzz::ExactCopy piece(bytes.substr(at, ends[i] - at));
        at = ends[i];
        const bool open = session.receive(piece.view());
        out.clear();
        session.send(out);
        h2diff::readDecisions(out, static_cast<int>(i + 1), d);
        if (!open || !session.alive()) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    return d;
}

// nghttp2 as a server answering every request at the end of its header
// block, with ours' settings.
class Nghttp2Server {
public:
    explicit Nghttp2Server(std::string_view oursFirst) {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrame);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
        // H2DIFF_VERBOSE=1 shows why nghttp2 refused what it did, when looking into a finding.
        if (verbose()) nghttp2_session_callbacks_set_error_callback2(callbacks, &onError);
        nghttp2_option* option;
        nghttp2_option_new(&option);
        nghttp2_option_set_max_reserved_remote_streams(option, 0);
        if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) std::abort();
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        // The same SETTINGS and connection window as ours sends first.
        std::vector<h2frames::Frame> frames;
        h2frames::parseFrames(oursFirst, frames);
        for (const h2frames::Frame& f : frames) {
            if (f.type == SETTINGS && !(f.flags & ACK)) {
                std::vector<nghttp2_settings_entry> entries;
                for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
                    entries.push_back({static_cast<std::int32_t>(static_cast<unsigned char>(f.payload[at]) << 8 |
                                                                 static_cast<unsigned char>(f.payload[at + 1])),
                                       f.word(at + 2)});
                if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0)
                    std::abort();
            } else if (f.type == WINDOW_UPDATE && f.stream == 0) {
                if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                          static_cast<std::int32_t>(65535 + f.word(0))) != 0)
                    std::abort();
            }
        }
    }
    ~Nghttp2Server() { nghttp2_session_del(session_); }
    Nghttp2Server(const Nghttp2Server&) = delete;
    Nghttp2Server& operator=(const Nghttp2Server&) = delete;

    // False when the session failed (it sends no GOAWAY then).
    bool receive(std::string_view bytes) {
        const auto n =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (n < 0 && verbose()) std::printf("  nghttp2 failed: %s\n", nghttp2_strerror(static_cast<int>(n)));
        return n >= 0;
    }
    void send(std::string& out) {
        for (;;) {
            const std::uint8_t* data;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) return;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
    bool alive() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

    // Streams whose request was a CONNECT with a content-length, which nghttp2 does not hold it to.
    std::vector<std::uint32_t> connectWithLength() const {
        std::vector<std::uint32_t> streams;
        for (const auto& [stream, seen] : requestFields_)
            if (seen == (kConnect | kLength)) streams.push_back(stream);
        return streams;
    }

private:
    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        static constexpr char status[] = ":status", ok[] = "200", length[] = "content-length", zero[] = "0";
        nghttp2_nv answer[] = {
            {(std::uint8_t*)status, (std::uint8_t*)ok, sizeof status - 1, sizeof ok - 1, NGHTTP2_NV_FLAG_NONE},
            {(std::uint8_t*)length, (std::uint8_t*)zero, sizeof length - 1, sizeof zero - 1, NGHTTP2_NV_FLAG_NONE},
        };
        nghttp2_submit_response(session, frame->hd.stream_id, answer, std::size(answer), nullptr);
        return 0;
    }

    static bool verbose() {
        static const bool on = std::getenv("H2DIFF_VERBOSE") != nullptr;
        return on;
    }
    static int onError(nghttp2_session*, int code, const char* message, std::size_t length, void*) {
        std::printf("  nghttp2: %.*s (%s)\n", static_cast<int>(length), message, nghttp2_strerror(code));
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                        const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        std::uint8_t& seen = static_cast<Nghttp2Server*>(self)->requestFields_[static_cast<std::uint32_t>(frame->hd.stream_id)];
        if (n == ":method" && v == "CONNECT") seen |= kConnect;
        if (n == "content-length") seen |= kLength;
        return 0;
    }

    static constexpr std::uint8_t kConnect = 1, kLength = 2;
    nghttp2_session* session_ = nullptr;
    std::map<std::uint32_t, std::uint8_t> requestFields_;
};

Decisions runNghttp2(std::string_view bytes, const std::vector<std::size_t>& ends, std::string_view oursFirst) {
    Decisions d;
    Nghttp2Server server(oursFirst);
    std::string out;
    server.send(out);
    h2diff::readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const bool open = server.receive(bytes.substr(at, ends[i] - at));
        at = ends[i];
        out.clear();
        server.send(out);
        h2diff::readDecisions(out, static_cast<int>(i + 1), d);
        if (!open || !server.alive()) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    d.connectWithLength = server.connectWithLength();
    return d;
}

// ---------------------------------------------------------------------------
// Reports

std::string codeName(std::uint32_t code) {
    static constexpr const char* names[] = {"NO_ERROR",         "PROTOCOL_ERROR",     "INTERNAL_ERROR",
                                            "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
                                            "FRAME_SIZE_ERROR", "REFUSED_STREAM",     "CANCEL",
                                            "COMPRESSION_ERROR", "CONNECT_ERROR",     "ENHANCE_YOUR_CALM",
                                            "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
    return code < std::size(names) ? names[code] : "0x" + std::to_string(code);
}

std::string show(const Event& e) {
    switch (e.kind) {
        case Kind::answer: return "answer " + std::to_string(e.stream);
        case Kind::reset: return "RST_STREAM " + std::to_string(e.stream) + " " + codeName(e.value);
        case Kind::goAway: return "GOAWAY last=" + std::to_string(e.stream) + " " + codeName(e.value);
        case Kind::credit: return "WINDOW_UPDATE " + std::to_string(e.stream) + " +" + std::to_string(e.value);
        case Kind::settingsAck: return "SETTINGS ACK";
        case Kind::pingAck: return "PING ACK";
    }
    return "?";
}

void print(const char* who, const Decisions& d) {
    std::printf("  %s:\n", who);
    // A run of events alike but for the stream, in one read, on one line.
    for (std::size_t i = 0; i < d.events.size();) {
        const Event& e = d.events[i];
        std::size_t j = i + 1;
        while (j < d.events.size() && d.events[j].kind == e.kind && d.events[j].value == e.value &&
               d.events[j].round == e.round && (e.kind == Kind::answer || e.kind == Kind::reset))
            ++j;
        if (j - i > 3) {
            const std::string streams = std::to_string(e.stream) + " .. " + std::to_string(d.events[j - 1].stream) +
                                        " (" + std::to_string(j - i) + " streams)";
            std::printf("    [read %d] %s %s\n", e.round, e.kind == Kind::answer ? "answer" : "RST_STREAM",
                        (e.kind == Kind::answer ? streams : streams + " " + codeName(e.value)).c_str());
        } else {
            for (std::size_t k = i; k < j; ++k)
                std::printf("    [read %d] %s\n", d.events[k].round, show(d.events[k]).c_str());
        }
        i = j;
    }
    if (d.ended) std::printf("    [read %d] connection ends\n", d.endRound);
    else std::printf("    connection stays open\n");
}

void report(const Script& script, const std::vector<std::size_t>& ends, const h2diff::Wire& wire,
            const Decisions& ours, const Decisions& theirs) {
    std::printf("\n==== HTTP/2 sessions differ ====\nwhat the client sent (%zu bytes):\n", script.bytes.size());
    for (const Step& s : script.steps) std::printf("  @%zu %s\n", s.offset, s.what.c_str());
    std::printf("reads end at:");
    for (const std::size_t e : ends) std::printf(" %zu", e);
    std::printf("\nframes as the servers read them:\n");
    // Runs of frames alike but for their payload bytes are shown once.
    std::size_t shown = 0;
    for (std::size_t i = 0; i < wire.frames.size();) {
        if (++shown == 60 && wire.frames.size() - i > 20) {
            std::printf("  ... (%zu frames not shown)\n", wire.frames.size() - 20 - i);
            i = wire.frames.size() - 20;
        }
        const h2diff::WireFrame& f = wire.frames[i];
        std::size_t j = i + 1;
        while (j < wire.frames.size() && wire.frames[j].type == f.type && wire.frames[j].stream == f.stream &&
               wire.frames[j].flags == f.flags && wire.frames[j].length == f.length && wire.frames[j].whole)
            ++j;
        const std::string many =
            j - i > 1 ? " (x" + std::to_string(j - i) + " through #" + std::to_string(j - 1) + ")" : "";
        std::printf("  #%zu %s stream=%u flags=%s length=%u%s%s read %d %s\n", i, typeName(f.type), f.stream,
                    flagNames(f.type, f.flags).c_str(), f.length, f.whole ? "" : " (cut off)", many.c_str(),
                    f.headRound, hex(f.payload).c_str());
        i = j;
    }
    print("ours", ours);
    print("nghttp2", theirs);
    std::fflush(stdout);
}

// How often each decision and each rule came up, printed at exit.
struct Tally {
    std::map<std::string, std::array<unsigned long, 2>> decisions;  // ours, nghttp2
    std::array<unsigned long, std::size(h2diff::kRules)> rules{};
    unsigned long runs = 0, differed = 0;

    // The kinds of decision a session made, by name.
    static std::set<std::string> kinds(const Decisions& d) {
        std::set<std::string> seen;
        for (const Event& e : d.events) {
            switch (e.kind) {
                case Kind::answer: seen.insert("answer"); break;
                case Kind::reset: seen.insert("RST_STREAM " + codeName(e.value)); break;
                case Kind::goAway: seen.insert("GOAWAY " + codeName(e.value)); break;
                case Kind::credit: seen.insert(e.stream ? "WINDOW_UPDATE stream" : "WINDOW_UPDATE connection"); break;
                case Kind::settingsAck: seen.insert("SETTINGS ACK"); break;
                case Kind::pingAck: seen.insert("PING ACK"); break;
            }
        }
        if (d.ended) seen.insert(d.goAway() ? "ends after GOAWAY" : "ends without GOAWAY");
        return seen;
    }
    void count(const Decisions& d, int side) {
        for (const std::string& name : kinds(d)) ++decisions[name][side];
    }

    ~Tally() {
        std::printf("\n== http2_diff: %lu inputs, %lu with differences the rules explain\n", runs, differed);
        std::printf("%-36s %12s %12s\n", "inputs where a session sent/did", "ours", "nghttp2");
        for (const auto& [name, n] : decisions) std::printf("%-36s %12lu %12lu\n", name.c_str(), n[0], n[1]);
        std::printf("%-80s %10s\n", "rule", "fired");
        for (std::size_t i = 0; i < rules.size(); ++i) std::printf("%-80s %10lu\n", h2diff::kRules[i].name, rules[i]);
        std::fflush(stdout);
    }
};

Tally tally;


// H2DIFF_KINDS=1 lists, for each input, the FNV-1a hash of its bytes and
// what it led to: decision kinds and rules. For picking seeds that cover them.
void listKinds(const std::uint8_t* data, std::size_t size, const Decisions& ours, const Decisions& theirs,
               const std::vector<std::size_t>& fired) {
    static const bool on = std::getenv("H2DIFF_KINDS") != nullptr;
    if (!on) return;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    std::set<std::string> all = Tally::kinds(ours);
    for (const std::string& k : Tally::kinds(theirs)) all.insert("nghttp2 " + k);
    for (const std::size_t i : fired) all.insert(std::string("rule ") + h2diff::kRules[i].name);
    std::printf("kinds %016llx", static_cast<unsigned long long>(h));
    for (const std::string& k : all) std::printf("|%s", k.c_str());
    std::printf("\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t readMode = in.ConsumeIntegral<std::uint8_t>();
    const Script script = Generator(in).make();
    const std::vector<std::size_t> ends =
        cutIntoReads(script, readMode, std::string_view(reinterpret_cast<const char*>(data), size));

    // H2DIFF_DUMP=FILE keeps the bytes the client sent, for a look with other tools.
    if (const char* dump = std::getenv("H2DIFF_DUMP")) {
        if (std::FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(script.bytes.data(), 1, script.bytes.size(), f);
            std::fclose(f);
        }
    }

    // What ours sends before reading anything sets up nghttp2 the same way.
    std::string oursFirst;
    {
        net::http2::Session first(fuzz::router(), "fuzz");
        first.send(oursFirst);
    }
    Decisions ours = runOurs(script.bytes, ends);
    Decisions theirs = runNghttp2(script.bytes, ends, oursFirst);
    ++tally.runs;
    tally.count(ours, 0);
    tally.count(theirs, 1);
    if (ours.sameAs(theirs)) return listKinds(data, size, ours, theirs, {}), 0;

    const h2diff::Wire wire = h2diff::readWire(script.bytes, ends);
    Decisions oursSeen = ours, theirsSeen = theirs;
    std::vector<std::size_t> fired;
    for (std::size_t i = 0; i < std::size(h2diff::kRules); ++i)
        if (h2diff::kRules[i].apply(wire, oursSeen, theirsSeen)) fired.push_back(i);
    if (oursSeen.sameAs(theirsSeen)) {
        ++tally.differed;
        for (const std::size_t i : fired) ++tally.rules[i];
        listKinds(data, size, ours, theirs, fired);
        return 0;
    }
    report(script, ends, wire, ours, theirs);
    if (!fired.empty()) {
        std::printf("rules that applied but did not explain all of it:");
        for (const std::size_t i : fired) std::printf(" %s", h2diff::kRules[i].name);
        std::printf("\n");
        print("ours, after the rules", oursSeen);
        print("nghttp2, after the rules", theirsSeen);
    }
    std::fflush(stdout);
    __builtin_trap();
}
