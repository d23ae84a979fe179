// What the differential HTTP/2 check compares: the decisions a server
// session made, read from the frames it sent, and the input as both
// sessions split it into frames. The matchers in
// http2_diff_divergences.hpp read these. Built by the fuzz target (clang)
// and by the unit tests' replay of the kept inputs (g++).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/h2_frames.hpp"

// Comparing is not what is fuzzed: no coverage feedback from it.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace h2diff {

// ---------------------------------------------------------------------------
// Decisions

enum class Kind : std::uint8_t { answer, reset, goAway, credit, settingsAck, pingAck };

struct Event {
    Kind kind;
    std::uint32_t stream;  // GOAWAY: its last-stream-id
    std::uint32_t value;   // RST_STREAM and GOAWAY: the error code; WINDOW_UPDATE: the increment
    int round;             // the read after which it went out; 0 before the first

    bool same(const Event& o) const { return kind == o.kind && stream == o.stream && value == o.value; }
    bool operator==(const Event& o) const { return same(o) && round == o.round; }
    bool before(const Event& o) const {
        if (kind != o.kind) return kind < o.kind;
        if (stream != o.stream) return stream < o.stream;
        return value < o.value;
    }
};

struct Decisions {
    std::vector<Event> events;  // in the order sent
    bool ended = false;         // the server closes the connection
    int endRound = -1;
    // nghttp2's only: streams whose request was a CONNECT with a content-length,
    std::vector<std::uint32_t> connectWithLength;
    // and streams with a header list (request or trailers) over ours' limit.
    std::vector<std::uint32_t> oversizeLists;

    // The decisions, rounds aside, are the same. WINDOW_UPDATE frames count
    // by stream only: when and in what steps credit goes back is each
    // side's policy (nghttp2 keeps one connection WINDOW_UPDATE queued at
    // a time and tops it up once sent; ours writes one whenever half the
    // window is used), whether a stream gets any is not.
    bool sameAs(const Decisions& o) const { return ended == o.ended && canonical() == o.canonical(); }

    // Those of one read (all of them: -1), in that form.
    std::vector<Event> canonical(int round = -1) const {
        std::vector<Event> c;
        for (Event e : events) {
            if (round >= 0 && e.round != round) continue;
            e.round = 0;
            if (e.kind == Kind::credit) {
                e.value = 0;
                if (std::any_of(c.begin(), c.end(), [&](const Event& o) { return o.same(e); })) continue;
            }
            c.push_back(e);
        }
        std::sort(c.begin(), c.end(), [](const Event& a, const Event& b) { return a.before(b); });
        return c;
    }
    const Event* firstOf(Kind kind) const {
        for (const Event& e : events)
            if (e.kind == kind) return &e;
        return nullptr;
    }
    const Event* goAway() const { return firstOf(Kind::goAway); }
    // The GOAWAY sent after `round`'s read, if any.
    const Event* goAwayIn(int round) const {
        for (const Event& e : events)
            if (e.kind == Kind::goAway && e.round == round) return &e;
        return nullptr;
    }
    bool has(Kind kind, std::uint32_t stream) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const Event& e) { return e.kind == kind && e.stream == stream; });
    }
    std::size_t count(Kind kind) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    bool endedIn(int round) const { return ended && endRound == round; }
};

// The server's frames since `from` as decisions of `round`: answers (a
// HEADERS frame), RST_STREAM, GOAWAY, WINDOW_UPDATE and acknowledgements.
// Its own SETTINGS and CONTINUATION frames say nothing more.
inline void readDecisions(std::string_view out, int round, Decisions& d) {
    std::vector<h2frames::Frame> frames;
    h2frames::parseFrames(out, frames);
    for (const h2frames::Frame& f : frames) {
        switch (f.type) {
            case h2frames::HEADERS: d.events.push_back({Kind::answer, f.stream, 0, round}); break;
            case h2frames::RST_STREAM:
                d.events.push_back({Kind::reset, f.stream, f.payload.size() >= 4 ? f.word(0) : ~0u, round});
                break;
            case h2frames::GOAWAY:
                d.events.push_back({Kind::goAway, f.payload.size() >= 8 ? f.word(0) & 0x7fffffff : ~0u,
                                    f.payload.size() >= 8 ? f.word(4) : ~0u, round});
                break;
            case h2frames::WINDOW_UPDATE:
                d.events.push_back({Kind::credit, f.stream, f.payload.size() >= 4 ? f.word(0) : ~0u, round});
                break;
            case h2frames::SETTINGS:
                if (f.flags & h2frames::ACK) d.events.push_back({Kind::settingsAck, 0, 0, round});
                break;
            case h2frames::PING:
                if (f.flags & h2frames::ACK) d.events.push_back({Kind::pingAck, 0, 0, round});
                break;
            default: break;
        }
    }
}

// ---------------------------------------------------------------------------
// The input as frames

struct WireFrame {
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string_view payload;  // as much of it as arrived
    bool whole;                // all of the payload arrived
    int startRound;            // the read that brought its first byte
    int headRound;             // the read that completed its 9-byte header
    int endRound;              // the read that completed it; -1 if it never did
};

// A header block: a HEADERS frame and the CONTINUATION frames that follow it.
struct HeaderBlock {
    std::uint32_t stream;
    std::size_t first;         // index of the HEADERS frame
    std::size_t last;          // index of its last frame that belongs to it
    bool complete = false;     // END_HEADERS arrived
    bool atEnd = false;        // the input stops inside it
    bool interrupted = false;  // another frame came before END_HEADERS
    int continuations = 0;
    bool oversizeContinuation = false;  // a CONTINUATION over 16384 bytes
    std::size_t longestString = 0;      // the longest string literal in its HPACK bytes
};

struct Wire {
    bool preface = false;  // the input starts with the whole connection preface
    std::vector<WireFrame> frames;
    std::vector<HeaderBlock> blocks;
    int rounds = 0;
    int tailStart = 0;  // the read that began a frame header the input then cut short; 0 if none

    const HeaderBlock* blockAt(std::size_t frame) const {
        for (const HeaderBlock& b : blocks)
            if (frame >= b.first && frame <= b.last) return &b;
        return nullptr;
    }
};

// The longest string literal in an HPACK block, read as far as it goes.
inline std::size_t longestString(std::string_view block) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const auto* end = p + block.size();
    auto integer = [&](int prefix, std::uint64_t& v) {
        const unsigned mask = (1u << prefix) - 1;
        v = *p++ & mask;
        if (v < mask) return true;
        for (int shift = 0; p < end && shift < 35; shift += 7) {
            const unsigned b = *p++;
            v += std::uint64_t{b & 0x7f} << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    std::size_t longest = 0;
    auto string = [&] {
        std::uint64_t n;
        if (p == end || !integer(7, n)) return false;
        longest = std::max<std::size_t>(longest, n);
        if (n > static_cast<std::uint64_t>(end - p)) return false;
        p += n;
        return true;
    };
    while (p < end) {
        const unsigned b = *p;
        std::uint64_t index;
        if (b & 0x80) {
            if (!integer(7, index)) break;
        } else if ((b & 0xe0) == 0x20) {
            if (!integer(5, index)) break;
        } else {
            if (!integer((b & 0xc0) == 0x40 ? 6 : 4, index)) break;
            if (index == 0 && !string()) break;
            if (!string()) break;
        }
    }
    return longest;
}

// Splits the input into frames as a server reads it; `readEnds` holds the
// end offset of each read, in order.
inline Wire readWire(std::string_view input, const std::vector<std::size_t>& readEnds) {
    Wire w;
    w.rounds = static_cast<int>(readEnds.size());
    auto roundOf = [&](std::size_t lastByte) {  // 1-based read holding that byte
        return static_cast<int>(std::upper_bound(readEnds.begin(), readEnds.end(), lastByte) - readEnds.begin()) + 1;
    };
    if (!input.starts_with(h2frames::kPreface)) return w;
    w.preface = true;
    std::size_t at = h2frames::kPreface.size();
    while (input.size() - at >= net::http2::kFrameHeaderSize) {
        const net::http2::FrameHeader h = net::http2::parseFrameHeader(input.data() + at);
        WireFrame f;
        f.length = h.length;
        f.type = h.type;
        f.flags = h.flags;
        f.stream = h.stream;
        f.payload = input.substr(at + 9, f.length);
        f.whole = f.payload.size() == f.length;
        f.startRound = roundOf(at);
        f.headRound = roundOf(at + 8);
        f.endRound = f.whole ? roundOf(at + 8 + f.length) : -1;
        w.frames.push_back(f);
        at += 9 + f.payload.size();
    }
    if (at < input.size()) w.tailStart = roundOf(at);

    for (std::size_t i = 0; i < w.frames.size(); ++i) {
        const WireFrame& f = w.frames[i];
        if (f.type != h2frames::HEADERS) continue;
        HeaderBlock b;
        b.stream = f.stream;
        b.first = b.last = i;
        // The block's own bytes: without pad length, priority and padding.
        std::string_view fragment = f.payload;
        std::size_t padding = 0;
        if ((f.flags & h2frames::PADDED) && !fragment.empty()) {
            padding = static_cast<unsigned char>(fragment[0]);
            fragment.remove_prefix(1);
        }
        if (f.flags & h2frames::PRIORITY_FLAG) fragment.remove_prefix(std::min<std::size_t>(5, fragment.size()));
        fragment.remove_suffix(std::min(padding, fragment.size()));
        std::string bytes(fragment);
        b.complete = f.whole && (f.flags & h2frames::END_HEADERS);
        b.atEnd = !f.whole;
        for (std::size_t j = i + 1; !b.complete && !b.atEnd && j <= w.frames.size(); ++j) {
            if (j == w.frames.size()) {
                b.atEnd = true;
                break;
            }
            const WireFrame& c = w.frames[j];
            if (c.type != h2frames::CONTINUATION || c.stream != b.stream) {
                b.interrupted = true;
                break;
            }
            b.last = j;
            ++b.continuations;
            b.oversizeContinuation |= c.length > 16384;
            bytes += c.payload;
            b.complete = c.whole && (c.flags & h2frames::END_HEADERS);
            b.atEnd = !c.whole;
        }
        b.longestString = longestString(bytes);
        w.blocks.push_back(b);
    }
    return w;
}

}  // namespace h2diff

#ifdef __clang__
#pragma clang attribute pop
#endif
