// Our HTTP/2 session against itself and against nghttp2's server session.
//
// The fuzz input drives a generator (http2_diff_generator.hpp) that writes
// what a client could send: the connection preface and a sequence of frames
// (requests well-formed and malformed, encoded by nghttp2's HPACK encoder,
// padded, with priority, split into CONTINUATION frames; DATA, RST_STREAM,
// PING, SETTINGS, WINDOW_UPDATE, PRIORITY, GOAWAY, PUSH_PROMISE and unknown
// frames; stream ids rising, repeated, backwards, even or idle; lengths a
// little wrong), and cuts it into reads. The two oracles are in
// http2_diff_divergences.hpp: ours must decide the same in one read, in the
// cut reads and in one read per frame; ours must decide as nghttp2 does, read
// per frame, but for the closed set of divergences there. A failure stops
// the run, printing the frames and the decisions.
//
// An input that starts with "h2diff reads" is a kept one (client bytes and
// read ends, see http2_diff_check.hpp) and is checked as it is. H2DIFF_KEEP=FILE
// writes a generated input in that form, to keep as a regression.
//
// At exit the target prints which decisions the run reached and how often
// each divergence explained a difference (http2_diff_report.hpp).
//
// Protocol errors are logged to stderr; run with -close_fd_mask=2 (findings
// are printed to stdout).
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "http2_diff_decisions.hpp"
#include "http2_diff_generator.hpp"
#include "http2_diff_report.hpp"
#include "http2_diff_check.hpp"
#include "net/http/http2/session.hpp"
#include "tests/support/h2_frames.hpp"

namespace {

using namespace h2frames;
using h2client::Generator;
using h2client::Script;
using h2report::listKinds;
using h2report::print;
using h2report::report;
using h2report::Tally;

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

// How often each decision and each rule came up, printed at exit.
Tally tally;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<h2client::Step> steps;
    if (const auto kept = h2diff::readKept(input)) {
        bytes = kept->bytes;
        ends = kept->ends;
    } else {
        FuzzedDataProvider in(data, size);
        const std::uint8_t readMode = in.ConsumeIntegral<std::uint8_t>();
        Script script = Generator(in).make();
        ends = cutIntoReads(script, readMode, input);
        bytes = std::move(script.bytes);
        steps = std::move(script.steps);
    }

    // H2DIFF_DUMP=FILE keeps the bytes the client sent, for a look with other
    // tools; H2DIFF_KEEP=FILE the bytes and the reads, to keep the input.
    for (const char* variable : {"H2DIFF_DUMP", "H2DIFF_KEEP"}) {
        if (const char* path = std::getenv(variable)) {
            const std::string out = variable[6] == 'D' ? bytes : h2diff::keep(bytes, ends);
            if (std::FILE* f = std::fopen(path, "wb")) {
                std::fwrite(out.data(), 1, out.size(), f);
                std::fclose(f);
            }
        }
    }

    const h2diff::Outcome o = h2diff::check(bytes, ends);
    ++tally.runs;
    tally.count(o.perFrame, 0);
    tally.count(o.theirs, 1);
    if (!o.verdict.found.empty()) {
        ++tally.differed;
        for (const h2diff::Divergence d : std::set<h2diff::Divergence>(o.verdict.found.begin(), o.verdict.found.end()))
            ++tally.divergences[static_cast<std::size_t>(d)];
    }
    listKinds(data, size, o.perFrame, o.theirs, o.verdict.found);
    if (o.ok()) return 0;
    report(steps, o);
    __builtin_trap();
}
