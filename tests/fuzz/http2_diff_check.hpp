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

// Ours' decisions as the self-comparison reads them. A stream's credit is
// by design a decision of the read: it goes out at the end of the read
// that earned it, and is dropped if a later frame of that read ends the
// stream (the client's END_STREAM or RST_STREAM, our reset, a connection
// error), so where the reads end decides whether it goes out. The
// connection's credit goes out as it is earned, and stays compared, as does
// everything else.
inline std::vector<Event> selfView(const Decisions& d) {
    std::vector<Event> c = d.canonical();
    std::erase_if(c, [&](const Event& e) { return e.kind == Kind::credit && e.stream != 0; });
    return c;
}

inline Outcome check(std::string_view bytes, std::vector<std::size_t> ends) {
    Outcome o;
    if (ends.empty() || ends.back() != bytes.size()) ends.push_back(bytes.size());
    o.ends = std::move(ends);
    o.oneRead = runOurs(bytes, {bytes.size()});
    o.split = runOurs(bytes, o.ends, false);
    o.selfAgrees = o.oneRead.ended == o.split.ended && selfView(o.oneRead) == selfView(o.split);
    // Against nghttp2 only whole frames outside header blocks: what the
    // input ends in (part of a frame, a block without its end) each side may
    // judge as far as it has it, or wait for the rest.
    o.frameEnds = frameReads(bytes);
    const std::string_view whole = bytes.substr(0, o.frameEnds.empty() ? 0 : o.frameEnds.back());
    o.perFrame = runOurs(whole, o.frameEnds);
    o.theirs = runNghttp2(whole, o.frameEnds);
    o.wire = readWire(whole, o.frameEnds);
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
