// One input through both oracles of the differential HTTP/2 check (see
// http2_diff_divergences.hpp), and the form kept inputs take: the client's
// bytes and where its reads end, so that they replay without the fuzzer's
// generator (the unit tests replay them with g++).
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http2_diff_decisions.hpp"
#include "http2_diff_divergences.hpp"
#include "http2_diff_sessions.hpp"

namespace h2diff {

struct Outcome {
    std::vector<std::size_t> ends, frameEnds;
    Decisions oneRead, split, perFrame, theirs;
    bool selfAgrees = false;  // ours gave the same decisions in one read as in the cut reads
    Wire wire;                // as read in frameEnds
    Verdict verdict;          // ours against nghttp2, on frameEnds
    bool ok() const { return selfAgrees && verdict.agree; }
};

// Ours' decisions as the self-comparison reads them. Credit a stream is
// owed goes out at the end of the read that earned it, unless a later frame
// of the same read has the stream reset or the connection failed: a stream
// a run resets, or any stream once a run fails, has no credit decision that
// the reads may not change. Nothing else is left out.
inline std::vector<Event> selfView(const Decisions& d) {
    const Event* g = nullptr;
    for (const Event& e : d.events)
        if (e.kind == Kind::goAway && e.value != 0) g = &e;
    std::vector<Event> c = d.canonical();
    std::erase_if(c, [&](const Event& e) {
        return e.kind == Kind::credit && e.stream != 0 && (g || d.has(Kind::reset, e.stream));
    });
    return c;
}

inline Outcome check(std::string_view bytes, std::vector<std::size_t> ends) {
    Outcome o;
    if (ends.empty() || ends.back() != bytes.size()) ends.push_back(bytes.size());
    o.ends = std::move(ends);
    o.frameEnds = frameReads(bytes);
    o.oneRead = runOurs(bytes, {bytes.size()});
    o.split = runOurs(bytes, o.ends, false);
    o.selfAgrees = o.oneRead.ended == o.split.ended && selfView(o.oneRead) == selfView(o.split);
    o.perFrame = runOurs(bytes, o.frameEnds);
    o.theirs = runNghttp2(bytes, o.frameEnds);
    o.wire = readWire(bytes, o.frameEnds);
    o.verdict = compare(o.wire, o.perFrame, o.theirs);
    return o;
}

// A kept input: "h2diff reads E1 E2 ...\n" (the end offset of each read but
// the last), then the bytes.
inline constexpr std::string_view kKeptMagic = "h2diff reads";

inline std::string keep(std::string_view bytes, const std::vector<std::size_t>& ends) {
    std::string out(kKeptMagic);
    for (const std::size_t e : ends)
        if (e != bytes.size()) out += " " + std::to_string(e);
    out += "\n";
    out += bytes;
    return out;
}

struct Kept {
    std::string bytes;
    std::vector<std::size_t> ends;
};

inline std::optional<Kept> readKept(std::string_view file) {
    if (!file.starts_with(kKeptMagic)) return std::nullopt;
    const std::size_t newline = file.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    Kept k;
    k.bytes = file.substr(newline + 1);
    std::string_view line = file.substr(kKeptMagic.size(), newline - kKeptMagic.size());
    while (!line.empty()) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) break;
        std::size_t e = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), e);
        if (ec != std::errc() || e > k.bytes.size() || (!k.ends.empty() && e < k.ends.back())) return std::nullopt;
        k.ends.push_back(e);
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    return k;
}

}  // namespace h2diff
