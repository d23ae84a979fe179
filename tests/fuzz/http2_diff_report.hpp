// What the differential HTTP/2 target (fuzz_http2_diff.cpp) prints: a
// difference between ours and ours, or one between ours and nghttp2 that no
// divergence explains, with the frames that led to it; at exit how often
// each decision and each divergence came up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "http2_diff_decisions.hpp"
#include "http2_diff_generator.hpp"
#include "http2_diff_check.hpp"

namespace h2report {

using h2client::flagNames;
using h2client::hex;
using h2client::Script;
using h2client::Step;
using h2client::typeName;
using h2diff::Decisions;
using h2diff::Event;
using h2diff::Kind;

inline std::string codeName(std::uint32_t code) {
    // The position in this table is the error code, so entries must keep their order: 0 gives
    // NO_ERROR, 9 gives COMPRESSION_ERROR, 13 gives HTTP_1_1_REQUIRED.
    static constexpr const char* names[] = {"NO_ERROR",
                                            "PROTOCOL_ERROR",
                                            "INTERNAL_ERROR",
                                            "FLOW_CONTROL_ERROR",
                                            "SETTINGS_TIMEOUT",
                                            "STREAM_CLOSED",
                                            "FRAME_SIZE_ERROR",
                                            "REFUSED_STREAM",
                                            "CANCEL",
                                            "COMPRESSION_ERROR",
                                            "CONNECT_ERROR",
                                            "ENHANCE_YOUR_CALM",
                                            "INADEQUATE_SECURITY",
                                            "HTTP_1_1_REQUIRED"};
    return code < std::size(names) ? names[code] : "0x" + std::to_string(code);
}

inline std::string show(const Event& e) {
    // What `value` means depends on the kind: an error code for a reset or a GOAWAY, the window
    // increment for a credit. For a GOAWAY `stream` is the last-stream-id. With no default label,
    // compilers that check switches can point out a new Kind not handled here.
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

// `from`: the first read shown (earlier ones are the same on both sides).
inline void print(const char* who, const Decisions& d, int from = 0) {
    // The temporary string lives until the printf call returns, so its c_str() stays valid for it.
    std::printf("  %s%s:\n", who, from > 0 ? (", from read " + std::to_string(from)).c_str() : "");
    // A run of events alike but for the stream, in one read, on one line.
    for (std::size_t i = 0; i < d.events.size();) {
        const Event& e = d.events[i];
        if (e.round < from) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // Only answers and resets form runs; for the other kinds j stays at i + 1. The value is
        // compared too, so resets with different error codes get separate lines, and the equal
        // round keeps a run within one read.
        while (j < d.events.size() && d.events[j].kind == e.kind && d.events[j].value == e.value &&
               d.events[j].round == e.round && (e.kind == Kind::answer || e.kind == Kind::reset))
            ++j;
        // Runs of up to three are listed one by one. Answers to 1, 3, 5 and 7 in one read become
        // "answer 1 .. 7 (4 streams)"; the two ids are those of the first and last event, in the
        // order of the events.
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
    // The end is printed whatever `from` is, even if it came in an earlier read than the events
    // shown.
    if (d.ended)
        std::printf("    [read %d] connection ends\n", d.endRound);
    else
        std::printf("    connection stays open\n");
}

inline void printWire(const h2diff::Wire& wire) {
    // Runs of frames alike but for their payload bytes are shown once.
    std::size_t shown = 0;
    for (std::size_t i = 0; i < wire.frames.size();) {
        // Long inputs lose their middle: after 59 lines only the last 20 frames follow. With 1000
        // frames that all differ, i is 59 here, 921 are reported as not shown and i becomes 980.
        // As `shown` goes on rising past 60, this happens at most once, and the size test keeps
        // the subtractions from wrapping.
        if (++shown == 60 && wire.frames.size() - i > 20) {
            std::printf("  ... (%zu frames not shown)\n", wire.frames.size() - 20 - i);
            i = wire.frames.size() - 20;
        }
        const h2diff::WireFrame& f = wire.frames[i];
        std::size_t j = i + 1;
        // A frame joins a run only if it is whole, so one that was cut off starts its own line and
        // its mark is not lost.
        while (j < wire.frames.size() && wire.frames[j].type == f.type && wire.frames[j].stream == f.stream &&
               wire.frames[j].flags == f.flags && wire.frames[j].length == f.length && wire.frames[j].whole)
            ++j;
        // With i = 4 and j = 9 this gives " (x5 through #8)". The read and payload printed below
        // are those of the run's first frame.
        const std::string many =
            j - i > 1 ? " (x" + std::to_string(j - i) + " through #" + std::to_string(j - 1) + ")" : "";
        std::printf("  #%zu %s stream=%u flags=%s length=%u%s%s read %d %s\n", i, typeName(f.type), f.stream,
                    flagNames(f.type, f.flags).c_str(), f.length, f.whole ? "" : " (cut off)", many.c_str(),
                    f.headRound, hex(f.payload).c_str());
        i = j;
    }
}

// A failed check: which oracle, the client's frames, the decisions.
inline void report(const std::vector<Step>& steps, const h2diff::Outcome& o) {
    // The last cut is also the total size. back() on an empty vector is undefined, hence the test
    // for an input without reads.
    std::printf("\n==== %s ====\nwhat the client sent (%zu bytes):\n",
                o.selfAgrees ? "ours and nghttp2 differ" : "ours differs from ours when the reads are cut otherwise",
                o.ends.empty() ? 0 : o.ends.back());
    for (const Step& s : steps) std::printf("  @%zu %s\n", s.offset, s.what.c_str());
    // The two runs of ours cut the input differently, so their read numbers do not line up and
    // both are printed from the start.
    if (!o.selfAgrees) {
        std::printf("reads cut at:");
        for (const std::size_t e : o.ends) std::printf(" %zu", e);
        std::printf("\n");
        print("ours, one read", o.oneRead);
        print("ours, reads cut as above (sending after the last)", o.split);
    } else {
        std::printf("frames, one read each (a header block in one):\n");
        printWire(o.wire);
        std::printf("first difference no divergence explains: read %d", o.verdict.round);
        for (const h2diff::Divergence d : o.verdict.found) std::printf(" (after: %s)", h2diff::name(d));
        std::printf("\n");
        // Both sides start at the read of the verdict, which leaves out the earlier reads.
        print("ours", o.perFrame, o.verdict.round);
        print("nghttp2", o.theirs, o.verdict.round);
    }
    // Output still in the buffer would be lost if the process aborts after the report.
    std::fflush(stdout);
}

// How often each decision and each rule came up, printed at exit.
struct Tally {
    std::map<std::string, std::array<unsigned long, 2>> decisions;  // ours, nghttp2
    // Indexed by the numeric value of a Divergence. The methods here only print this array and the
    // two counters below; whoever holds the Tally has to raise them.
    std::array<unsigned long, h2diff::kDivergences> divergences{};
    unsigned long runs = 0, differed = 0;

    // The kinds of decision a session made, by name.
    static std::set<std::string> kinds(const Decisions& d) {
        // A set, so that count() adds one per session however often a decision came up: 50 resets
        // with CANCEL still count once.
        std::set<std::string> seen;
        for (const Event& e : d.events) {
            switch (e.kind) {
                case Kind::answer: seen.insert("answer"); break;
                case Kind::reset: seen.insert("RST_STREAM " + codeName(e.value)); break;
                case Kind::goAway: seen.insert("GOAWAY " + codeName(e.value)); break;
                // Stream 0 stands for the connection's own window.
                case Kind::credit: seen.insert(e.stream ? "WINDOW_UPDATE stream" : "WINDOW_UPDATE connection"); break;
                case Kind::settingsAck: seen.insert("SETTINGS ACK"); break;
                case Kind::pingAck: seen.insert("PING ACK"); break;
            }
        }
        if (d.ended) seen.insert(d.goAway() ? "ends after GOAWAY" : "ends without GOAWAY");
        return seen;
    }
    void count(const Decisions& d, int side) {
        // `side` is 0 for ours and 1 for nghttp2 and is not checked. A name met for the first time
        // starts with both counts at zero.
        for (const std::string& name : kinds(d)) ++decisions[name][side];
    }

    // Printing happens on destruction, so a copy of a Tally would print a table of its own.
    ~Tally() {
        std::printf("\n== http2_diff: %lu inputs, %lu with differences from nghttp2 the divergences explain\n", runs,
                    differed);
        std::printf("%-36s %12s %12s\n", "inputs where a session sent/did", "ours", "nghttp2");
        for (const auto& [name, n] : decisions) std::printf("%-36s %12lu %12lu\n", name.c_str(), n[0], n[1]);
        std::printf("%-60s %10s\n", "divergence", "inputs");
        // The cast needs the Divergence values to run from 0 to kDivergences - 1 without gaps.
        for (std::size_t i = 0; i < divergences.size(); ++i)
            std::printf("%-60s %10lu\n", h2diff::name(static_cast<h2diff::Divergence>(i)), divergences[i]);
        std::fflush(stdout);
    }
};

// H2DIFF_KINDS=1 lists, for each input, the FNV-1a hash of its bytes and
// what it led to: decision kinds and divergences. For picking seeds that
// cover them.
inline void listKinds(const std::uint8_t* data, std::size_t size, const Decisions& ours, const Decisions& theirs,
                      const std::vector<h2diff::Divergence>& fired) {
    // Read once, on the first call. Being set is enough: H2DIFF_KINDS=0 turns the listing on as
    // well.
    static const bool on = std::getenv("H2DIFF_KINDS") != nullptr;
    if (!on) return;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. An empty input keeps the starting value.
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    std::set<std::string> all = Tally::kinds(ours);
    // The prefix keeps nghttp2's decisions apart from ours of the same name, which the set would
    // otherwise merge.
    for (const std::string& k : Tally::kinds(theirs)) all.insert("nghttp2 " + k);
    for (const h2diff::Divergence d : fired) all.insert(std::string("divergence ") + h2diff::name(d));
    std::printf("kinds %016llx", static_cast<unsigned long long>(h));
    // The set is sorted, so the same decisions and divergences give the same text after the hash,
    // whatever order they came in.
    for (const std::string& k : all) std::printf("|%s", k.c_str());
    std::printf("\n");
}

}  // namespace h2report
