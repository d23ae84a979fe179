// The two oracles of the differential HTTP/2 check, and the closed set of
// ways our session may rightly differ from nghttp2's.
//
// Ours against ours: the same bytes in one read and in the reads the fuzzer
// cut (anywhere, inside frames and header blocks), sending once they are
// all in, must give the same decisions. No exceptions: a difference is our
// fault.
//
// Ours against nghttp2: on one read per frame (a header block in one read),
// both send after each read, so their decisions line up read by read. The
// first read where they differ must be one of the divergences below, each
// recognised by a pure matcher that reads both decision lists and the
// frames; everything before that read has been compared in full. A
// divergence on one stream takes that stream out of the comparison from then
// on; one on the connection ends the comparison at its read. Each
// divergence is shown, with both sides' decisions, by a row of the table in
// tests/unit/http2_nghttp2_policy_test.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "http2_diff_decisions.hpp"
#include "net/http/http2/limits.hpp"

#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace h2diff {

enum class Divergence : std::uint8_t {
    // The connection:
    // A client GOAWAY naming 2^31-1: ours takes it as a graceful shutdown, nghttp2 ends with PROTOCOL_ERROR.
    goAwayMaxStream,
    // Past 100 stream errors ours ends with ENHANCE_YOUR_CALM; nghttp2 has no such budget.
    streamErrorBudget,
    // A header field over 64 KiB: ours takes it (up to the list limit), nghttp2 ends with COMPRESSION_ERROR.
    longField,
    // A connection error on a request block: ours' GOAWAY names the last stream whose block it processed,
    // nghttp2's the stream of the block it failed on.
    goAwayLastStream,
    // SETTINGS_NO_RFC7540_PRIORITIES given two values: ours ends with PROTOCOL_ERROR, nghttp2 takes the last.
    noPrioritiesChanged,
    // HEADERS on a lower stream id the client never used: ours ends with PROTOCOL_ERROR, nghttp2 ignores
    // it (decoding its header block all the same, so a broken block ends with COMPRESSION_ERROR).
    skippedStreamId,
    // A SETTINGS frame of several values: ours takes them in order (RFC 9113 6.5.3) and ends at the
    // first it cannot take; nghttp2 checks every value's range first, then takes the last of each setting.
    settingsInOrder,
    // A header block longer on the wire than the header list limit and a frame: ours ends with
    // ENHANCE_YOUR_CALM; nghttp2 has no such limit.
    blockOverLimit,
    // A frame on a stream the client had ended or reset: ours remembers the stream for longer and ends
    // with STREAM_CLOSED on the frame's header; nghttp2 has forgotten it and lets the frame pass (or
    // judges its payload, padding or header block first).
    closedStreamRemembered,
    // A frame on a stream the client had ended, after the client's stream ids jumped 512 or more past
    // it: ours remembers the last 256 stream ids, no longer knows the stream and lets the frame pass;
    // nghttp2 remembers closed streams by count and ends with STREAM_CLOSED.
    closedStreamForgotten,
    // A CONTINUATION frame over SETTINGS_MAX_FRAME_SIZE: ours ends with FRAME_SIZE_ERROR, nghttp2 checks
    // the size of a HEADERS frame only and reads on.
    oversizeContinuation,
    // The stream:
    // A CONNECT request with a content-length: ours holds its DATA to it, nghttp2 does not.
    connectLength,
    // A header list over ours' limit: ours stops looking at its fields and answers 431 (or resets
    // trailers), and cuts off a client that keeps sending them; nghttp2 has no limit and judges every field.
    oversizeList,
};
inline constexpr std::size_t kDivergences = 13;

inline const char* name(Divergence d) {
    switch (d) {
        case Divergence::goAwayMaxStream: return "client GOAWAY naming 2^31-1";
        case Divergence::streamErrorBudget: return "stream-error budget";
        case Divergence::longField: return "header field over 64 KiB";
        case Divergence::goAwayLastStream: return "GOAWAY naming the stream of the failed block";
        case Divergence::noPrioritiesChanged: return "SETTINGS_NO_RFC7540_PRIORITIES changed";
        case Divergence::skippedStreamId: return "HEADERS on a skipped stream id";
        case Divergence::settingsInOrder: return "SETTINGS values taken in order";
        case Divergence::blockOverLimit: return "a header block over its limit on the wire";
        case Divergence::closedStreamRemembered: return "a closed stream remembered";
        case Divergence::closedStreamForgotten: return "a closed stream forgotten after a jump in stream ids";
        case Divergence::oversizeList: return "a header list over the limit";
        case Divergence::oversizeContinuation: return "CONTINUATION over the frame size";
        case Divergence::connectLength: return "CONNECT held to its content-length";
    }
    return "?";
}

// What a matcher found: the divergence, and the stream it is confined to
// (0: the connection).
struct Found {
    Divergence kind;
    std::uint32_t stream = 0;
};

// What a matcher is shown: the frames, both sides' decisions, and the
// first read where they differ.
struct Difference {
    const Wire& wire;
    const Decisions& ours;
    const Decisions& theirs;
    int round;

    // The frames read in `round` (whole ones).
    template <class F>
    bool anyFrame(F f) const {
        return std::any_of(wire.frames.begin(), wire.frames.end(),
                           [&](const WireFrame& w) { return w.whole && w.endRound == round && f(w); });
    }
    // Ours ended the connection in this read with `code`; nghttp2 did not
    // send that code here (it ended otherwise, or went on).
    bool oursAloneEndedWith(std::uint32_t code) const {
        const Event* o = ours.goAwayIn(round);
        const Event* t = theirs.goAwayIn(round);
        return o && o->value == code && ours.endedIn(round) && !(t && t->value == code);
    }
    // Only `who` ended the connection in this read; the other did not.
    bool onlyEnded(const Decisions& who) const {
        const Decisions& other = &who == &ours ? theirs : ours;
        return who.endedIn(round) && !other.endedIn(round);
    }
};

namespace match {

inline constexpr std::uint32_t kProtocolError = 1, kStreamClosed = 5, kFrameSizeError = 6, kRefusedStream = 7,
                               kCompressionError = 9, kEnhanceYourCalm = 11;
// The header list limit ours announces (SETTINGS_MAX_HEADER_LIST_SIZE).
inline constexpr std::size_t kHeaderListLimit = (1u << 20) + 4096;
// SETTINGS_MAX_FRAME_SIZE: ours announces none, so the protocol's default.
inline constexpr std::uint32_t kDefaultFrameSize = 16384;
// The burst of stream errors ours allows, as the session documents it: not
// read from the code under test, so that a change to it is seen.
inline constexpr long kStreamErrorBudget = 100;
// Likewise the burst of oversize header lists.
inline constexpr std::size_t kOversizeListBurst = 4;

inline std::optional<Found> goAwayMaxStream(const Difference& d) {
    // Ours goes on, or ends as it does once no stream is open: no GOAWAY of its own.
    const Event* t = d.theirs.goAwayIn(d.round);
    if (!t || t->value != kProtocolError || !d.theirs.endedIn(d.round) || d.ours.goAwayIn(d.round)) return {};
    const bool maxStream = d.anyFrame([](const WireFrame& f) {
        return f.type == h2frames::GOAWAY && f.stream == 0 && f.payload.size() >= 8 &&
               (h2frames::read32(f.payload) & 0x7fffffff) == 0x7fffffff;
    });
    return maxStream ? std::optional<Found>(Found{Divergence::goAwayMaxStream}) : std::nullopt;
}

// Ours' budget is counted, not assumed: its GOAWAY must come with exactly
// the stream error past the burst (a reset nghttp2 made too).
inline std::optional<Found> streamErrorBudget(const Difference& d) {
    const Event* o = d.ours.goAwayIn(d.round);
    if (!o || o->value != kEnhanceYourCalm || !d.onlyEnded(d.ours)) return {};
    const auto errors = std::count_if(d.ours.events.begin(), d.ours.events.end(), [&](const Event& e) {
        return e.kind == Kind::reset && e.value != kRefusedStream && e.round <= d.round;
    });
    if (errors != kStreamErrorBudget + 1) return {};
    const Event& last = *std::find_if(d.ours.events.rbegin(), d.ours.events.rend(),
                                      [](const Event& e) { return e.kind == Kind::reset && e.value != kRefusedStream; });
    if (last.round != d.round) return {};
    const bool theirsToo = std::any_of(d.theirs.events.begin(), d.theirs.events.end(),
                                       [&](const Event& e) { return e.same(last) && e.round == d.round; });
    return theirsToo ? std::optional<Found>(Found{Divergence::streamErrorBudget}) : std::nullopt;
}

inline std::optional<Found> longField(const Difference& d) {
    // nghttp2 stops at the long string, wherever ours stops.
    const Event* t = d.theirs.goAwayIn(d.round);
    if (!t || t->value != kCompressionError || !d.theirs.endedIn(d.round)) return {};
    const Event* o = d.ours.goAwayIn(d.round);
    if (o && o->value == kCompressionError) return {};
    for (const HeaderBlock& b : d.wire.blocks)
        if (b.longestString > 65536 && d.wire.frames[b.last].endRound == d.round) return Found{Divergence::longField};
    return {};
}

inline std::optional<Found> goAwayLastStream(const Difference& d) {
    const Event* o = d.ours.goAwayIn(d.round);
    const Event* t = d.theirs.goAwayIn(d.round);
    if (!o || !t || o->value != t->value || o->value == 0 || o->stream >= t->stream) return {};
    if (!d.ours.endedIn(d.round) || !d.theirs.endedIn(d.round)) return {};
    const bool blockOfThat =
        d.anyFrame([&](const WireFrame& f) { return f.type == h2frames::HEADERS && f.stream == t->stream; });
    return blockOfThat ? std::optional<Found>(Found{Divergence::goAwayLastStream}) : std::nullopt;
}

// The values a SETTINGS frame gives SETTINGS_NO_RFC7540_PRIORITIES (9).
inline std::vector<std::uint32_t> noPriorities(const WireFrame& f) {
    std::vector<std::uint32_t> values;
    if (f.type != h2frames::SETTINGS || (f.flags & h2frames::ACK)) return values;
    for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
        if (f.payload[at] == 0 && f.payload[at + 1] == 9) values.push_back(h2frames::read32(f.payload, at + 2));
    return values;
}

inline std::optional<Found> noPrioritiesChanged(const Difference& d) {
    const Event* o = d.ours.goAwayIn(d.round);
    if (!o || o->value != kProtocolError || !d.onlyEnded(d.ours)) return {};
    std::vector<std::uint32_t> given;
    for (const WireFrame& f : d.wire.frames) {
        if (!f.whole || f.endRound > d.round) break;
        for (const std::uint32_t v : noPriorities(f)) given.push_back(v);
    }
    const bool changed = std::adjacent_find(given.begin(), given.end(), std::not_equal_to<>()) != given.end();
    return changed && d.anyFrame([](const WireFrame& f) { return !noPriorities(f).empty(); })
               ? std::optional<Found>(Found{Divergence::noPrioritiesChanged})
               : std::nullopt;
}

inline std::optional<Found> skippedStreamId(const Difference& d) {
    const Event* o = d.ours.goAwayIn(d.round);
    if (!o || o->value != kProtocolError || !d.ours.endedIn(d.round)) return {};
    const Event* t = d.theirs.goAwayIn(d.round);
    if (d.theirs.endedIn(d.round) && !(t && t->value == kCompressionError)) return {};
    std::uint32_t highest = 0;
    std::set<std::uint32_t> used;
    for (const WireFrame& f : d.wire.frames) {
        if (!f.whole || f.endRound > d.round) break;
        if (f.type != h2frames::HEADERS) continue;
        if (f.endRound == d.round && (f.stream & 1) && f.stream < highest && !used.count(f.stream))
            return Found{Divergence::skippedStreamId};
        highest = std::max(highest, f.stream);
        used.insert(f.stream);
    }
    return {};
}

inline bool severalSettings(const WireFrame& f) {
    return f.type == h2frames::SETTINGS && !(f.flags & h2frames::ACK) && f.payload.size() >= 12;
}

inline std::optional<Found> settingsInOrder(const Difference& d) {
    const Event* o = d.ours.goAwayIn(d.round);
    if (!o || o->value == 0 || !d.ours.endedIn(d.round)) return {};
    const Event* t = d.theirs.goAwayIn(d.round);
    if (t && t->value == o->value && d.theirs.endedIn(d.round)) return {};
    return d.anyFrame(severalSettings) ? std::optional<Found>(Found{Divergence::settingsInOrder}) : std::nullopt;
}

inline std::optional<Found> blockOverLimit(const Difference& d) {
    if (!d.oursAloneEndedWith(kEnhanceYourCalm)) return {};
    for (const HeaderBlock& b : d.wire.blocks) {
        std::size_t bytes = 0;
        for (std::size_t i = b.first; i <= b.last; ++i) bytes += d.wire.frames[i].length;
        if (bytes > kHeaderListLimit && d.wire.frames[b.last].endRound == d.round)
            return Found{Divergence::blockOverLimit};
    }
    return {};
}

inline std::optional<Found> closedStreamRemembered(const Difference& d) {
    if (!d.oursAloneEndedWith(kStreamClosed)) return {};
    // A frame of this read on a stream the client ended or reset in an earlier read.
    std::set<std::uint32_t> ended;
    for (const WireFrame& f : d.wire.frames) {
        if (!f.whole || f.endRound > d.round) break;
        if (f.endRound == d.round && f.stream != 0 && ended.count(f.stream)) return Found{Divergence::closedStreamRemembered};
        const bool endsStream = (f.type == h2frames::HEADERS || f.type == h2frames::DATA) && (f.flags & h2frames::END_STREAM);
        if (endsStream || f.type == h2frames::RST_STREAM) ended.insert(f.stream);
    }
    return {};
}

inline std::optional<Found> closedStreamForgotten(const Difference& d) {
    if (!d.onlyEnded(d.theirs)) return {};
    const Event* t = d.theirs.goAwayIn(d.round);
    if (!t || t->value != kStreamClosed) return {};
    // A frame of this read on a stream the client ended in an earlier read,
    // 512 or more below the highest stream id the client had used by then.
    std::set<std::uint32_t> ended;
    std::uint32_t highest = 0;
    for (const WireFrame& f : d.wire.frames) {
        if (!f.whole || f.endRound > d.round) break;
        if (f.endRound == d.round && f.stream != 0 && ended.count(f.stream) && highest - f.stream >= 512)
            return Found{Divergence::closedStreamForgotten};
        const bool endsStream = (f.type == h2frames::HEADERS || f.type == h2frames::DATA) && (f.flags & h2frames::END_STREAM);
        if (endsStream || f.type == h2frames::RST_STREAM) ended.insert(f.stream);
        if (f.type == h2frames::HEADERS) highest = std::max(highest, f.stream);
    }
    return {};
}

inline std::optional<Found> oversizeContinuation(const Difference& d) {
    if (!d.oursAloneEndedWith(kFrameSizeError)) return {};
    const bool oversize = d.anyFrame([](const WireFrame& f) {
        return f.type == h2frames::CONTINUATION && f.length > kDefaultFrameSize;
    });
    return oversize ? std::optional<Found>(Found{Divergence::oversizeContinuation}) : std::nullopt;
}

inline std::optional<Found> connectLength(const Difference& d) {
    for (const Event& e : d.ours.events) {
        if (e.round != d.round || e.kind != Kind::reset || e.value != kProtocolError) continue;
        const auto& streams = d.theirs.connectWithLength;
        if (std::find(streams.begin(), streams.end(), e.stream) == streams.end()) continue;
        if (d.theirs.has(Kind::reset, e.stream)) continue;
        return Found{Divergence::connectLength, e.stream};
    }
    return {};
}

// The decisions of one read on one stream, credit aside.
inline std::vector<Event> onStream(const Decisions& side, int round, std::uint32_t stream) {
    std::vector<Event> e;
    for (Event ev : side.events)
        if (ev.round == round && ev.stream == stream && ev.kind != Kind::credit && ev.kind != Kind::goAway) {
            ev.round = 0;
            e.push_back(ev);
        }
    return e;
}

inline std::optional<Found> oversizeList(const Difference& d) {
    const auto& lists = d.theirs.oversizeLists;
    if (lists.empty()) return {};
    // The connection: ours cut off a client past its burst of oversize lists.
    const Event* o = d.ours.goAwayIn(d.round);
    if (o && o->value == kEnhanceYourCalm && d.onlyEnded(d.ours) &&
        lists.size() > kOversizeListBurst)
        return Found{Divergence::oversizeList};
    for (const std::uint32_t s : lists)
        if (onStream(d.ours, d.round, s) != onStream(d.theirs, d.round, s)) return Found{Divergence::oversizeList, s};
    return {};
}

}  // namespace match

using Matcher = std::optional<Found> (*)(const Difference&);
inline constexpr std::array<Matcher, kDivergences> kMatchers = {
    match::goAwayMaxStream,
    match::streamErrorBudget,
    match::longField,
    match::goAwayLastStream,
    match::noPrioritiesChanged,
    match::skippedStreamId,
    match::settingsInOrder,
    match::blockOverLimit,
    match::closedStreamRemembered,
    match::closedStreamForgotten,
    match::oversizeContinuation,
    match::connectLength,
    match::oversizeList,
};

// The verdict on ours against nghttp2.
struct Verdict {
    bool agree = true;
    int round = -1;                  // where an unexplained difference is, if one is
    std::vector<Divergence> found;   // the divergences that explained the rest
};

// The one place differences are reconciled: read by read, the decisions of
// the streams no divergence took out must be the same (WINDOW_UPDATE frames
// by stream: how credit is cut into frames is each side's policy), and so
// must whether the connection ends there.
inline Verdict compare(const Wire& wire, const Decisions& ours, const Decisions& theirs) {
    Verdict v;
    std::set<std::uint32_t> apart;  // streams a divergence took out
    auto kept = [&](const Decisions& d, int round) {
        std::vector<Event> c = d.canonical(round);
        std::erase_if(c, [&](const Event& e) {
            return e.kind != Kind::goAway && e.kind != Kind::settingsAck && e.kind != Kind::pingAck &&
                   apart.count(e.stream);
        });
        return c;
    };
    const int last = std::max(ours.ended ? ours.endRound : wire.rounds, theirs.ended ? theirs.endRound : wire.rounds);
    for (int round = 0; round <= last;) {
        if (kept(ours, round) == kept(theirs, round) && ours.endedIn(round) == theirs.endedIn(round)) {
            if (ours.endedIn(round)) break;
            ++round;
            continue;
        }
        const Difference d{wire, ours, theirs, round};
        std::optional<Found> found;
        for (const Matcher m : kMatchers)
            if ((found = m(d))) break;
        if (!found) {
            v.agree = false;
            v.round = round;
            return v;
        }
        v.found.push_back(found->kind);
        if (found->stream == 0) {
            // The connection ends here on one side at least, and what each
            // sent in this read on streams other than those of its own
            // frames is still held to agreement.
            auto others = [&](const Decisions& side) {
                std::vector<Event> c = kept(side, round);
                std::erase_if(c, [&](const Event& e) {
                    return e.kind == Kind::goAway || d.anyFrame([&](const WireFrame& f) { return f.stream == e.stream; });
                });
                return c;
            };
            if (others(ours) != others(theirs)) {
                v.agree = false;
                v.round = round;
            }
            break;
        }
        // And the same read again, without that stream.
        if (!apart.insert(found->stream).second) {
            v.agree = false;
            v.round = round;
            return v;
        }
    }
    return v;
}

}  // namespace h2diff

#ifdef __clang__
#pragma clang attribute pop
#endif
