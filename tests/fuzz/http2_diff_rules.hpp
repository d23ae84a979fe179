// Every intended difference between our HTTP/2 session and nghttp2's, as
// the differential target applies them. A rule recognises its case in the
// input (and in the shape of the difference), and then reconciles the two
// sets of decisions for what it explains; whatever no rule explains is a
// finding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "http2_diff_decisions.hpp"

// Comparing is not what is fuzzed: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace h2diff {

struct Rule {
    const char* name;
    const char* reason;
    // True when it recognised its case (after making the decisions it
    // explains agree).
    bool (*apply)(const Wire& wire, Decisions& ours, Decisions& theirs);
};

namespace rules {

// CONTINUATION frames ours takes in one header block.
inline constexpr int kOursContinuationLimit = 128;

// From `round` on, `a` keeps only what `b` did too.
inline bool keepCommon(Decisions& a, const Decisions& b, int round) {
    return keepShared(a, b, round, [](const Event&) { return true; });
}

// Events of `kind` that `more` has and `less` lacks, from `round` on, are
// dropped from `more`. True if there were any.
inline bool dropSurplus(Decisions& more, const Decisions& less, Kind kind, int round) {
    return keepShared(more, less, round, [&](const Event& e) { return e.kind == kind; });
}

// The read in which a client GOAWAY arrived; 0 if none did.
inline int clientGoAwayRound(const Wire& wire) {
    for (const WireFrame& f : wire.frames)
        if (f.type == h2frames::GOAWAY && f.whole && f.stream == 0 && f.length >= 8) return f.endRound;
    return 0;
}

inline const HeaderBlock* openAtEnd(const Wire& wire) {
    return !wire.blocks.empty() && wire.blocks.back().atEnd ? &wire.blocks.back() : nullptr;
}

// nghttp2 decodes a header block as it arrives: on the first bytes of a
// block that never completes it may reset the stream (a malformed field)
// or end the connection (COMPRESSION_ERROR), and it may do so at the end of
// any read inside the block. Ours decodes a block once it is whole.
inline void oneMoreStream(const Wire& wire, Decisions& ours, Decisions& theirs);

inline bool headerBlockCutShort(const Wire& wire, Decisions& ours, Decisions& theirs) {
    bool applied = false;
    bool freedEarly = false;  // nghttp2 closed a stream before ours could judge its block
    // The read in which ours takes a block up as a whole (or drops it).
    auto whole = [&](const HeaderBlock& b) {
        return b.complete      ? wire.frames[b.last].endRound
               : b.interrupted ? wire.frames[b.last + 1].headRound
                               : wire.rounds + 1;
    };
    // The read of nghttp2's last reset of each stream, as most blocks have none.
    std::unordered_map<std::uint32_t, int> lastReset;
    for (const Event& e : theirs.events)
        if (e.kind == Kind::reset) lastReset[e.stream] = e.round;
    for (const HeaderBlock& b : wire.blocks) {
        const auto found = lastReset.find(b.stream);
        if (found == lastReset.end()) continue;
        const int to = whole(b);
        // nghttp2 reset the stream for a malformed field it had decoded;
        // ours never judged the fields, as the block broke off, the input
        // ended, or ours ended the connection by the block's last frame
        // (the CONTINUATION limit, a compression error).
        const bool oursDecided =
            b.complete && std::any_of(ours.events.begin(), ours.events.end(), [&](const Event& e) {
                return (e.kind == Kind::answer || e.kind == Kind::reset) && e.stream == b.stream && e.round >= to;
            });
        const bool oursEndedFirst = ours.ended && ours.endRound <= wire.frames[b.last].endRound && !oursDecided;
        const bool oursJudged = b.complete && b.continuations <= kOursContinuationLimit && !oursEndedFirst;
        // nghttp2's reset cancelled the stream's answer (to an earlier
        // block: these may be trailers) and its credit, if those were still
        // waiting to go out.
        const int round = found->second;
        const bool early = round < to || !oursJudged;
        if (early)
            applied |= std::erase_if(ours.events, [&](const Event& e) {
                           return (e.kind == Kind::answer || e.kind == Kind::credit) && e.stream == b.stream &&
                                  e.round >= round && !theirs.has(e.kind, b.stream);
                       }) > 0;
        if (round < to) freedEarly = true;
        if (!oursJudged && !ours.has(Kind::reset, b.stream)) {
            theirs.erase(Kind::reset, b.stream);
            lastReset.erase(found);
            applied = true;
            // With that stream closed, nghttp2 had none open after a client
            // GOAWAY and ended; ours waited for the rest of the block.
            if (theirs.ended && !theirs.goAway() && theirs.endRound == round && clientGoAwayRound(wire) != 0) {
                if (b.atEnd && !ours.ended) {
                    theirs.ended = false;
                    theirs.endRound = -1;
                } else {
                    endWith(ours, theirs, round);
                }
            }
        }
    }
    for (const HeaderBlock& b : wire.blocks) {
        const int from = wire.frames[b.first].headRound;
        const int to = whole(b);
        // nghttp2 found the block broken before ours did: on a part of it,
        // or (bounding an integer before its last byte) before the frame
        // that broke the block off, which ours then reports instead.
        const Event* g = theirs.goAway();
        const Event* o = ours.goAway();
        // Once ours ends as nghttp2 did, the later blocks change nothing:
        // the loop stops there, as an input may carry thousands of blocks.
        if (g && g->value == 9 /* COMPRESSION_ERROR */ && g->round >= from && g->round <= to) {
            if ((!o || o->value == 9 || (b.interrupted && o->value == 1)) && endWith(ours, theirs, g->round)) {
                applied = true;
                break;
            }
            continue;
        }
        // Or after a rapid-reset GOAWAY both sent: nghttp2 goes on decoding
        // the blocks of that read as they arrive, and found this one broken
        // where ours, waiting for the rest, found nothing.
        if (!g || !o || g->value != 2 || !(*g == *o)) continue;
        const Event* t = nullptr;
        for (const Event& e : theirs.events)
            if (e.kind == Kind::goAway && &e != g) t = &e;
        const bool oursMore = std::any_of(ours.events.begin(), ours.events.end(),
                                          [&](const Event& e) { return e.kind == Kind::goAway && &e != o; });
        if (t && t->value == 9 && t->round >= from && t->round <= to && !oursMore && endWith(ours, theirs, t->round)) {
            applied = true;
            break;
        }
    }
    if (freedEarly) oneMoreStream(wire, ours, theirs);
    return applied;
}

// With a stream closed sooner nghttp2 had room for one more under the
// concurrency limit: a stream ours refused it served, and its GOAWAY may
// name that one. A frame the client sent on that stream after closing it
// is a STREAM_CLOSED error there; ours, having refused the stream, ignores
// frames on it.
inline void oneMoreStream(const Wire& wire, Decisions& ours, Decisions& theirs) {
    std::vector<std::uint32_t> served;
    for (const Event& r : std::vector<Event>(ours.events)) {
        if (r.kind != Kind::reset || r.value != 7 /* REFUSED_STREAM */) continue;
        if (std::any_of(theirs.events.begin(), theirs.events.end(), [&](const Event& e) { return e.same(r); }))
            continue;
        ours.erase(Kind::reset, r.stream);
        theirs.erase(Kind::answer, r.stream);
        theirs.erase(Kind::reset, r.stream);
        served.push_back(r.stream);
    }
    Event* o = nullptr;
    for (Event& e : ours.events)
        if (e.kind == Kind::goAway) o = &e;
    for (Event& e : theirs.events)
        if (o && e.kind == Kind::goAway && e.value == o->value && e.round == o->round && e.stream > o->stream)
            e.stream = o->stream;
    // nghttp2 stops at that frame's header; ours may find its own connection
    // error later in the same read (in that frame's header block, say).
    const Event* g = theirs.goAway();
    if (!g || g->value != 5 /* STREAM_CLOSED */ || (ours.goAway() && ours.goAway()->round < g->round)) return;
    for (const std::uint32_t stream : served) {
        bool closed = false;
        for (const WireFrame& f : wire.frames) {
            if (f.stream != stream || f.headRound > g->round) continue;
            if (closed && (f.endRound == -1 || f.endRound >= g->round)) {
                endWith(ours, theirs, g->round);
                return;
            }
            closed |= f.whole &&
                      (f.type == h2frames::RST_STREAM ||
                       ((f.type == h2frames::HEADERS || f.type == h2frames::DATA) && (f.flags & h2frames::END_STREAM)));
        }
    }
}

inline bool headersBeforeWhole(const Wire& wire, Decisions& ours, Decisions& theirs) {
    // With the stream open nghttp2 waits on after a client GOAWAY; ours,
    // with none open, ends.
    if (!ours.ended || ours.goAway() || clientGoAwayRound(wire) == 0) return false;
    if (theirs.ended && theirs.endRound <= ours.endRound) return false;
    for (const WireFrame& f : wire.frames) {
        if (f.type == h2frames::HEADERS && f.headRound == ours.endRound && f.endRound != f.headRound) {
            return endWith(theirs, ours, ours.endRound + 1);
        }
    }
    return false;
}

// Both sides refuse a frame that reads cut, for the same reason, but one
// on its first bytes and the other once more of it is in, or never, as the
// input ended or its session had stopped reading (after a client GOAWAY).
inline bool refusedInAnotherRead(const Wire& wire, Decisions& ours, Decisions& theirs) {
    const Event* o = ours.goAway();
    const Event* t = theirs.goAway();
    if (!o && !t) return false;
    if (o && t && (o->value != t->value || o->round == t->round)) return false;
    const Event* first = !t || (o && o->round < t->round) ? o : t;
    Decisions& refuser = first == o ? ours : theirs;
    Decisions& other = first == o ? theirs : ours;
    const Event* later = first == o ? t : o;
    const int early = first->round;
    if (other.ended && !later && other.endRound < early) return false;
    for (const WireFrame& f : wire.frames) {
        if (f.headRound > early || f.endRound == f.headRound) continue;
        // The other side's decision or stop came while the frame was not whole yet.
        const bool open = later ? f.endRound == -1 || later->round <= f.endRound
                                : f.endRound == -1 || (other.ended && other.endRound < f.endRound);
        if (open && (f.endRound == -1 || f.endRound >= early)) return endWith(other, refuser, early);
    }
    return false;
}

// nghttp2 counts a CONTINUATION frame once for every read its 9-byte header
// comes in, and fails the session (no GOAWAY) past 8 in a block; ours
// counts frames. The read in which nghttp2's count passed 8 where ours did
// not, or 0.
inline int continuationCountSplitByReads(const Wire& wire) {
    for (const HeaderBlock& b : wire.blocks) {
        int reads = 0;
        for (std::size_t i = b.first + 1; i <= b.last || (i < wire.frames.size() && i == b.last + 1 && !b.complete);
             ++i) {
            const WireFrame& f = wire.frames[i];
            // Ours counts the block's CONTINUATION frames only; nghttp2 also
            // the frame that breaks the block off.
            const int frames = static_cast<int>(i <= b.last ? i - b.first : b.continuations);
            for (int round = f.startRound; round <= f.headRound; ++round)
                if (++reads > 8 && frames <= 8) return round;
        }
        // A frame header the input cut short counts for every read it came in.
        if (b.atEnd && b.last + 1 == wire.frames.size() && wire.frames[b.last].whole && wire.tailStart != 0)
            for (int round = wire.tailStart; round <= wire.rounds; ++round)
                if (++reads > 8 && b.continuations <= 8) return round;
    }
    return 0;
}

// One side ended the connection with STREAM_CLOSED for a frame on a stream
// the client had closed (END_STREAM, RST_STREAM), where the other no longer
// knew of it: nghttp2 keeps closed streams while they and the open ones
// stay within its concurrency limit, ours the ids within 512 of the highest.
inline bool closedStreamRemembered(const Wire& wire, Decisions& ours, Decisions& theirs) {
    for (const bool oursRemembers : {false, true}) {
        Decisions& rememberer = oursRemembers ? ours : theirs;
        Decisions& other = oursRemembers ? theirs : ours;
        const Event* g = rememberer.goAway();
        if (!g || g->value != 5 /* STREAM_CLOSED */) continue;
        const Event* o = other.goAway();
        if (o && (o->round < g->round || (o->round == g->round && o->value == 5))) continue;
        std::vector<std::uint32_t> closedByClient;
        std::uint32_t highest = 0;
        for (const WireFrame& f : wire.frames) {
            if (f.headRound > g->round) break;
            const bool inRound = f.endRound == -1 || f.endRound >= g->round;
            const bool closed =
                std::find(closedByClient.begin(), closedByClient.end(), f.stream) != closedByClient.end();
            if (inRound && closed && f.stream != 0 && (oursRemembers || highest - f.stream >= 512))
                return endWith(other, rememberer, g->round);
            if (!f.whole) break;
            if (f.type == h2frames::HEADERS) highest = std::max(highest, f.stream);
            const bool ends =
                f.type == h2frames::RST_STREAM ||
                ((f.type == h2frames::HEADERS || f.type == h2frames::DATA) && (f.flags & h2frames::END_STREAM));
            if (ends && f.stream != 0) closedByClient.push_back(f.stream);
        }
    }
    return false;
}

// Whether a SETTINGS frame names one of the settings nghttp2 knows twice.
inline bool repeatsSetting(const WireFrame& f) {
    if (f.type != h2frames::SETTINGS || (f.flags & h2frames::ACK) || !f.whole || f.stream != 0) return false;
    std::uint32_t seen = 0;
    for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
        const unsigned id =
            static_cast<unsigned char>(f.payload[at]) << 8 | static_cast<unsigned char>(f.payload[at + 1]);
        if (id == 0 || id == 7 || id > 9) continue;
        if (seen & (1u << id)) return true;
        seen |= 1u << id;
    }
    return false;
}

}  // namespace rules

inline constexpr Rule kRules[] = {
    // First: where ours ended the connection sooner, the rules after it see the end.
    {"a setting repeated in one SETTINGS frame",
     "values are processed in the order they appear, so an invalid one is an error even if a valid one follows; "
     "nghttp2 keeps only the last value of each setting it knows",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         bool applied = false;
         for (const WireFrame& f : wire.frames) {
             if (!rules::repeatsSetting(f)) continue;
             // An earlier value of a setting ended the connection, or
             // moved a stream's window out of range, where the last did not.
             const Event* g = ours.goAway();
             if (g && g->round == f.endRound && (g->value == 1 || g->value == 3) &&
                 (!theirs.goAway() || theirs.goAway()->round >= g->round)) {
                 return endWith(theirs, ours, g->round);
             }
             const auto before = ours.events.size();
             std::erase_if(ours.events, [&](const Event& e) {
                 return e.kind == Kind::reset && e.value == 3 && e.round == f.endRound &&
                        !theirs.has(Kind::reset, e.stream);
             });
             applied |= ours.events.size() != before;
         }
         return applied;
     }},
    {"HEADERS on a skipped stream id",
     "a new stream's id must be above every id the client used (RFC 9113 5.1.1): ours ends the connection with "
     "PROTOCOL_ERROR for HEADERS on a lower id never used, nghttp2 ignores the frame",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         // The connection error's GOAWAY: a rapid-reset one may have gone before it.
         const Event* g = nullptr;
         for (const Event& e : ours.events)
             if (e.kind == Kind::goAway) g = &e;
         if (!g || g->value != 1) return false;
         std::vector<std::uint32_t> seen;
         std::uint32_t highest = 0;
         for (const WireFrame& f : wire.frames) {
             if (f.type != h2frames::HEADERS || f.headRound > g->round) continue;
             const bool skipped =
                 (f.stream & 1) && f.stream < highest && std::find(seen.begin(), seen.end(), f.stream) == seen.end();
             if (skipped && (f.endRound == -1 || f.endRound >= g->round)) {
                 endWith(theirs, ours, g->round);
                 // What ours queued in that read goes out before its GOAWAY;
                 // nghttp2 drops it on the connection error it found later.
                 keepShared(ours, theirs, g->round, [](const Event& e) { return e.kind != Kind::goAway; });
                 return true;
             }
             seen.push_back(f.stream);
             highest = std::max(highest, f.stream);
         }
         return false;
     }},
    {"INITIAL_WINDOW_SIZE past a stream's maximum window",
     "a SETTINGS_INITIAL_WINDOW_SIZE that takes a stream's window past 2^31-1 is a connection error (RFC 9113 "
     "6.9.2); nghttp2 resets the stream",
     [](const Wire&, Decisions& ours, Decisions& theirs) {
         const Event* g = ours.goAway();
         if (!g || g->value != 3) return false;
         const bool reset = std::any_of(theirs.events.begin(), theirs.events.end(), [&](const Event& e) {
             return e.kind == Kind::reset && e.value == 3 && e.round == g->round;
         });
         return reset && endWith(theirs, ours, g->round);
     }},
    {"a budget of stream errors",
     "after about 100 stream errors in a burst ours ends the connection with ENHANCE_YOUR_CALM; nghttp2 has no such "
     "limit (and where it found a connection error later in the same read, it dropped the resets it had queued)",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const Event* g = ours.goAway();
         const Event* t = theirs.goAway();
         if (!g || g->value != 0xb || (t && t->round < g->round)) return false;
         const int round = g->round;
         // The requests that could have used the budget up (an earlier rule
         // may have taken ours' resets out already).
         const auto requests = std::count_if(wire.frames.begin(), wire.frames.end(), [&](const WireFrame& f) {
             return f.type == h2frames::HEADERS && f.headRound <= round;
         });
         if (requests < 100) return false;
         if (t && t->round == round)
             keepShared(ours, theirs, round, [](const Event& e) { return e.kind != Kind::goAway; });
         return endWith(theirs, ours, round);
     }},
    // Before the header-block rules: a stream nghttp2 reset for flow control is not
    // one whose block it judged early.
    {"credit counted when written",
     "ours gives credit back each time half a window has come in, and counts it at once, even within one read "
     "(the WINDOW_UPDATE, one per stream, goes out at the end of the read); nghttp2 keeps one queued per stream, "
     "so data past the window the client could know of in one read is a FLOW_CONTROL_ERROR there (RFC 9113 lets "
     "a receiver refuse it or not)",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         auto creditsIn = [&](std::uint32_t stream, int round) {
             return std::count_if(ours.events.begin(), ours.events.end(), [&](const Event& e) {
                 return e.kind == Kind::credit && e.stream == stream && e.round == round;
             });
         };
         if (const Event* g = theirs.goAway(); g && g->value == 3 && !ours.goAway() && creditsIn(0, g->round) >= 1)
             return endWith(ours, theirs, g->round);
         bool applied = false;
         for (const Event& r : std::vector<Event>(theirs.events)) {
             if (r.kind != Kind::reset || r.value != 3) continue;
             // Ours' WINDOW_UPDATE shows it; unless ours ended the connection, or
             // either side ended the stream, in that read, which drops the credit
             // still to be sent.
             const bool creditDropped =
                 (ours.ended && ours.endRound == r.round) ||
                 std::any_of(ours.events.begin(), ours.events.end(),
                             [&](const Event& e) {
                                 return e.kind == Kind::reset && e.stream == r.stream && e.round == r.round;
                             }) ||
                 std::any_of(wire.frames.begin(), wire.frames.end(), [&](const WireFrame& f) {
                     const bool ends =
                         f.type == h2frames::RST_STREAM || ((f.type == h2frames::HEADERS || f.type == h2frames::DATA) &&
                                                            (f.flags & h2frames::END_STREAM));
                     return ends && f.whole && f.stream == r.stream && f.endRound == r.round;
                 });
             if (creditsIn(r.stream, r.round) == 0 && !creditDropped) continue;
             const bool oursToo = std::any_of(ours.events.begin(), ours.events.end(), [&](const Event& e) {
                 return e.kind == Kind::reset && e.stream == r.stream && e.value == 3;
             });
             if (oursToo) continue;
             // The stream stays open for ours: what became of it later is
             // ours alone (a reset for its trailers, say).
             theirs.erase(Kind::reset, r.stream);
             std::erase_if(ours.events, [&](const Event& e) {
                 return e.stream == r.stream && e.round >= r.round &&
                        (e.kind == Kind::reset ||
                         ((e.kind == Kind::credit || e.kind == Kind::answer) && !theirs.has(e.kind, e.stream)));
             });
             rules::oneMoreStream(wire, ours, theirs);
             applied = true;
             // A later frame on that stream that ours found a connection
             // error (nghttp2 drops frames on a stream it reset) ends both.
             const Event* g = ours.goAway();
             if (g && g->round > r.round &&
                 std::any_of(wire.frames.begin(), wire.frames.end(),
                             [&](const WireFrame& f) { return f.stream == r.stream && f.endRound == g->round; }))
                 endWith(theirs, ours, g->round);
         }
         // With that stream closed, nghttp2 had none open after a client
         // GOAWAY and ended; ours still served it.
         const int goAwayRound = rules::clientGoAwayRound(wire);
         if (applied && theirs.ended && !theirs.goAway() && goAwayRound != 0 && goAwayRound <= theirs.endRound)
             endWith(ours, theirs, theirs.endRound);
         return applied;
     }},
    {"header block decoded as it arrives",
     "nghttp2 decodes a block as it arrives, ours once it is whole: nghttp2 may reset a stream or find a "
     "COMPRESSION_ERROR on the first part of a block that never completes, or before the read that completes it",
     rules::headerBlockCutShort},
    {"stream open before its HEADERS frame is whole",
     "nghttp2 opens a stream on the HEADERS frame header, ours once the frame is whole: after a client GOAWAY with "
     "no stream open, a read that ends inside a HEADERS frame ends our session and not nghttp2's",
     rules::headersBeforeWhole},
    {"a frame refused in another read",
     "a frame that reads cut is refused by one side on its first bytes, by the other once more of it is in (nghttp2 "
     "checks HEADERS once its priority fields are in, ours a padded PUSH_PROMISE on its pad length)",
     rules::refusedInAnotherRead},
    {"frames still queued after a client GOAWAY",
     "once a client GOAWAY arrived and no stream is open nghttp2 sends nothing more (for RST_STREAM frames: none "
     "after the last stream closes), ours still sends the acknowledgements and RST_STREAM frames made before",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const int round = rules::clientGoAwayRound(wire);
         if (round == 0) return false;
         bool applied = false;
         for (const Kind kind : {Kind::settingsAck, Kind::pingAck, Kind::reset})
             applied |= rules::dropSurplus(ours, theirs, kind, round);
         return applied;
     }},
    {"CONTINUATION over the frame size",
     "any frame over SETTINGS_MAX_FRAME_SIZE is a FRAME_SIZE_ERROR; nghttp2 checks a HEADERS frame's size but not "
     "that of its CONTINUATION frames",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const Event* g = ours.goAway();
         if (!g || g->value != 6 /* FRAME_SIZE_ERROR */) return false;
         for (const HeaderBlock& b : wire.blocks) {
             if (!b.oversizeContinuation) continue;
             for (std::size_t i = b.first + 1; i <= b.last; ++i) {
                 if (wire.frames[i].length > 16384 && wire.frames[i].headRound == g->round) {
                     return endWith(theirs, ours, g->round);
                 }
             }
         }
         return false;
     }},
    {"CONTINUATION limit counted per read",
     "nghttp2 counts a CONTINUATION frame once for each read its frame header spans, and counts the frame that "
     "breaks a block off too, so a block of at most 8 CONTINUATION frames can end its session without a GOAWAY; "
     "ours counts the block's frames",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const int round = rules::continuationCountSplitByReads(wire);
         // nghttp2 failed without a GOAWAY of its own (but a rapid-reset one).
         const bool goAway = std::any_of(theirs.events.begin(), theirs.events.end(), [&](const Event& e) {
             return e.kind == Kind::goAway && e.value != 2 /* INTERNAL_ERROR */;
         });
         if (round == 0 || !theirs.ended || theirs.endRound != round || goAway) return false;
         // nghttp2 fails at once and still sends what it had queued; ours
         // may end the connection in that read too, with a GOAWAY.
         if (!endWith(ours, theirs, round)) return false;
         rules::keepCommon(theirs, ours, round);
         return true;
     }},
    {"HEADERS with two faults",
     "a padded or prioritised HEADERS frame on a closed stream with bad padding or a dependency on itself: nghttp2 "
     "checks padding and priority first (PROTOCOL_ERROR), ours the stream first (STREAM_CLOSED); either is right",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const Event* o = ours.goAway();
         const Event* t = theirs.goAway();
         if (!o || !t || o->round != t->round || o->value != 5 /* STREAM_CLOSED */ || t->value != 1) return false;
         for (const WireFrame& f : wire.frames) {
             if (f.type == h2frames::HEADERS && (f.flags & (h2frames::PADDED | h2frames::PRIORITY_FLAG)) &&
                 f.headRound <= o->round && (f.endRound == -1 || f.endRound >= o->round)) {
                 return endWith(ours, theirs, o->round);
             }
         }
         return false;
     }},
    {"the read of a rapid-reset GOAWAY",
     "after its rapid-reset GOAWAY nghttp2 still opens the new streams of the same read, above the last-stream-id "
     "it just named, until the GOAWAY is sent; ours opens none after writing it, so frames on those streams fare "
     "differently (nghttp2 remembers them as closed); and the limit moves by 33 when the clock ticks a second "
     "during one run",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const Event* t = theirs.goAway();
         const Event* o = ours.goAway();
         // A second that ticked during one run let that side take 33 more
         // resets, past the end of the input.
         for (const bool oursMissed : {true, false}) {
             const Event* g = oursMissed ? t : o;
             const Event* missing = oursMissed ? o : t;
             if (!g || g->value != 2) continue;
             int resets = 0;
             for (const WireFrame& f : wire.frames) resets += f.type == h2frames::RST_STREAM;
             if (resets > 1000 + 2 * 33) continue;
             Decisions& sent = oursMissed ? theirs : ours;
             Decisions& other = oursMissed ? ours : theirs;
             // Or the side with tokens left went on in that read to a connection
             // error on a stream above the GOAWAY's last-stream-id, which the
             // side that went away no longer opens: from that read on, nothing
             // compares.
             if (missing && missing->round == g->round && missing->value != 2) {
                 const int round = g->round;
                 const std::uint32_t last = g->stream;
                 const bool above = std::any_of(wire.frames.begin(), wire.frames.end(), [&](const WireFrame& f) {
                     return f.stream > last && f.headRound <= round && (f.endRound == -1 || f.endRound >= round);
                 });
                 if (!above) continue;
                 keepShared(sent, other, round, [](const Event&) { return true; });
                 keepShared(other, sent, round, [](const Event&) { return true; });
                 sent.ended = other.ended;
                 sent.endRound = other.endRound;
                 return true;
             }
             if (missing && missing->round <= g->round) continue;
             std::erase_if(sent.events, [](const Event& e) { return e.kind == Kind::goAway && e.value == 2; });
             if (sent.ended && !sent.goAway()) {
                 sent.ended = other.ended;
                 sent.endRound = other.endRound;
             }
             return true;
         }
         if (!t || !o || o->round != t->round) return false;
         // A connection error later in the read dropped the rapid-reset
         // GOAWAY on both sides; the one that went out names what each
         // side opened: nghttp2 more.
         if (t->value != 2 && o->value != 2) {
             int resets = 0;
             for (const WireFrame& f : wire.frames)
                 if (f.type == h2frames::RST_STREAM && f.endRound != -1 && f.endRound <= t->round) ++resets;
             if (resets < 1000) return false;
             if (o->value == t->value && o->stream < t->stream) {
                 for (Event& e : theirs.events)
                     if (e.kind == Kind::goAway && e.round == o->round) e.stream = o->stream;
                 return true;
             }
             // Or nghttp2's error was a frame on a stream only it had opened.
             if (t->value == 5 /* STREAM_CLOSED */)
                 for (const WireFrame& f : wire.frames)
                     if (f.stream > o->stream && f.type != h2frames::HEADERS && f.headRound <= t->round &&
                         (f.endRound == -1 || f.endRound >= t->round))
                         return endWith(ours, theirs, t->round);
             return false;
         }
         if (t->value != 2 /* INTERNAL_ERROR */) return false;
         // Ours wrote the same GOAWAY, unless a connection error later in the
         // read dropped it, and nghttp2 met a connection error there too.
         const auto theirsInRound = std::count_if(theirs.events.begin(), theirs.events.end(), [&](const Event& e) {
             return e.kind == Kind::goAway && e.round == t->round;
         });
         if (o->value != 2 && theirsInRound < 2) return false;
         // What the rest of that read did counts where both did it; from
         // the next read on nghttp2 has sent its GOAWAY too.
         const int round = t->round;
         // Both refill the bucket by the clock, 33 a second: a second that
         // ticks during one run and not the other moves the limit by 33
         // streams (66 ids).
         const std::uint32_t apart = o->stream > t->stream ? o->stream - t->stream : t->stream - o->stream;
         if (o->value == 2 && apart != 0 && apart % 66 == 0) {
             const std::uint32_t from = t->stream;
             for (Event& e : theirs.events)
                 if (e.kind == Kind::goAway && e.stream == from) e.stream = o->stream;
             t = theirs.goAway();
         }
         const std::uint32_t last = t->stream;
         // What the rest of that read did counts where both did it; from
         // the next read on nghttp2 has sent its GOAWAY too.
         auto inRound = [&](const Event& e) { return e.round == round; };
         keepShared(ours, theirs, round, inRound);
         keepShared(theirs, ours, round, inRound);
         std::erase_if(theirs.events, [&](const Event& e) { return e.kind == Kind::goAway && e.round == round; });
         for (const Event& e : ours.events)
             if (e.kind == Kind::goAway && e.round == round) theirs.events.push_back(e);
         std::stable_sort(theirs.events.begin(), theirs.events.end(),
                          [](const Event& a, const Event& b) { return a.round < b.round; });
         if (theirs.ended && theirs.endRound == round && !(ours.ended && ours.endRound == round)) {
             // nghttp2 ended the connection over a stream ours never opened;
             // what ours did in later reads has nothing to compare with.
             std::erase_if(ours.events, [&](const Event& e) { return e.round > round; });
             ours.ended = true;
             ours.endRound = round;
         }
         // In a later read, a frame on a stream nghttp2 opened and ours did
         // not: closed for nghttp2, never seen for ours.
         for (const Event& e : std::vector<Event>(theirs.events)) {
             if (e.kind != Kind::goAway || e.value != 5 /* STREAM_CLOSED */ || e.round <= round) continue;
             for (const WireFrame& f : wire.frames)
                 if (f.stream > last && f.headRound <= e.round && (f.endRound == -1 || f.endRound >= e.round))
                     return endWith(ours, theirs, e.round), true;
         }
         return true;
     }},
    {"a second GOAWAY",
     "a GOAWAY's last-stream-id must not rise (RFC 9113, 6.8), nghttp2's second GOAWAY (a connection error after "
     "its rapid-reset GOAWAY) can name a higher one; and ours drops a GOAWAY made earlier in the read of a "
     "connection error, nghttp2 sends both",
     [](const Wire&, Decisions& ours, Decisions& theirs) {
         if (theirs.count(Kind::goAway) < 2) return false;
         bool applied = false;
         std::uint32_t lowest = ~0u;
         const Event* last = nullptr;
         for (Event& e : theirs.events) {
             if (e.kind != Kind::goAway) continue;
             if (e.stream > lowest) {
                 e.stream = lowest;
                 applied = true;
             }
             lowest = std::min(lowest, e.stream);
             last = &e;
         }
         const int round = last->round;
         const std::uint32_t code = last->value;
         const std::size_t before = theirs.events.size();
         std::erase_if(theirs.events, [&](const Event& e) {
             return e.kind == Kind::goAway && e.round == round && (e.value != code || &e != last) &&
                    !std::any_of(ours.events.begin(), ours.events.end(), [&](const Event& o) { return o.same(e); });
         });
         return applied || theirs.events.size() != before;
     }},
    {"closed streams remembered",
     "a frame on a stream the client closed is a STREAM_CLOSED error (RFC 9113 5.1) for whichever side still "
     "knows the stream: nghttp2 keeps closed streams within its concurrency limit less the open ones, ours the "
     "ids within 512 of the highest",
     rules::closedStreamRemembered},
    {"output kept before a connection error",
     "ours sends the answers, RST_STREAM and WINDOW_UPDATE frames a read made before a connection error, then the "
     "GOAWAY, whose last-stream-id names only streams whose request block was processed; nghttp2 drops them and "
     "names the last stream it began",
     [](const Wire&, Decisions& ours, Decisions& theirs) {
         const Event* o = nullptr;
         const Event* t = nullptr;
         for (const Event& e : ours.events)
             if (e.kind == Kind::goAway) o = &e;
         for (const Event& e : theirs.events)
             if (e.kind == Kind::goAway) t = &e;
         if (!o || !t || o->round != t->round || o->value != t->value || o->value == 0) return false;
         const int round = o->round;
         const std::uint32_t last = o->stream, theirsLast = t->stream;
         bool applied = false, decidedAbove = false;
         for (const Event& e : ours.events)
             decidedAbove |= (e.kind == Kind::answer || (e.kind == Kind::reset && e.value != 7 /* REFUSED_STREAM */)) &&
                             e.stream > last && e.round <= round;
         // The GOAWAY first, so that keeping what both did keeps it.
         if (last < theirsLast && !decidedAbove) {
             for (Event& e : ours.events)
                 if (e.kind == Kind::goAway && e.stream == last && e.round == round) e.stream = theirsLast;
             applied = true;
         }
         return rules::keepCommon(ours, theirs, round) || applied;
     }},
    {"header fields over 64 KiB",
     "ours takes names and values of any length up to its header list limit; nghttp2 refuses one over 64 KiB "
     "with COMPRESSION_ERROR",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const Event* g = theirs.goAway();
         if (!g || g->value != 9) return false;
         for (const HeaderBlock& b : wire.blocks)
             if (b.longestString > 65536 && wire.frames[b.first].headRound <= g->round)
                 return endWith(ours, theirs, g->round);
         return false;
     }},
    {"nghttp2's CONTINUATION limit",
     "nghttp2 fails the session (no GOAWAY) past 8 CONTINUATION frames in a block; ours takes up to 128, as a "
     "header list of the 1 MiB it announces needs 65 frames of 16 KiB",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         const bool goAway = std::any_of(theirs.events.begin(), theirs.events.end(), [&](const Event& e) {
             return e.kind == Kind::goAway && e.value != 2 /* INTERNAL_ERROR: a rapid-reset GOAWAY */;
         });
         if (!theirs.ended || goAway) return false;
         for (const HeaderBlock& b : wire.blocks)
             if (b.continuations > 8 && wire.frames[b.first].headRound <= theirs.endRound) {
                 if (!endWith(ours, theirs, theirs.endRound)) return false;
                 rules::keepCommon(theirs, ours, theirs.endRound);
                 return true;
             }
         return false;
     }},
    {"content-length on a CONNECT request",
     "a request whose content-length differs from the length of its DATA is malformed (RFC 9113 8.1.1), a CONNECT "
     "request too; nghttp2 does not hold a CONNECT request to its content-length",
     [](const Wire&, Decisions& ours, Decisions& theirs) {
         bool applied = false;
         for (const std::uint32_t stream : theirs.connectWithLength) {
             const bool oursReset = std::any_of(ours.events.begin(), ours.events.end(), [&](const Event& e) {
                 return e.kind == Kind::reset && e.stream == stream && e.value == 1 /* PROTOCOL_ERROR */;
             });
             if (!oursReset || theirs.has(Kind::reset, stream)) continue;
             ours.erase(Kind::reset, stream);
             if (!ours.has(Kind::answer, stream)) theirs.erase(Kind::answer, stream);
             applied = true;
         }
         return applied;
     }},
    // Needing no rule: a header list over the advertised
    // SETTINGS_MAX_HEADER_LIST_SIZE answered 431 (an answer either way), and
    // a 3 s limit on a request's header block and body (time, not bytes).
    {"an answer that carries a table size update outlives its stream's reset",
     "after the client lowers SETTINGS_HEADER_TABLE_SIZE, the next answer tells its decoder of the new size; ours "
     "sends that answer even when its stream is reset before it goes out, since the client's next header block "
     "needs the update; nghttp2 drops it and loses the update",
     [](const Wire& wire, Decisions& ours, Decisions& theirs) {
         // One such answer at most per SETTINGS frame that changes the table size.
         int changes = 0;
         for (const WireFrame& f : wire.frames) {
             if (f.type != h2frames::SETTINGS || (f.flags & h2frames::ACK) || !f.whole) continue;
             for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
                 if (f.payload[at] == 0 && f.payload[at + 1] == 1) ++changes;
         }
         bool applied = false;
         for (const Event& e : std::vector<Event>(ours.events)) {
             if (changes == 0) break;
             if (e.kind != Kind::answer || theirs.has(Kind::answer, e.stream)) continue;
             const bool resetByClient = std::any_of(wire.frames.begin(), wire.frames.end(), [&](const WireFrame& f) {
                 return f.type == h2frames::RST_STREAM && f.stream == e.stream;
             });
             if (!resetByClient && !ours.has(Kind::reset, e.stream)) continue;
             ours.erase(Kind::answer, e.stream);
             --changes;
             applied = true;
         }
         return applied;
     }},
};

}  // namespace h2diff

#pragma clang attribute pop
