// The differential HTTP/2 check's kept inputs (tests/fuzz/regressions/
// http2_diff: client bytes and read ends), replayed on every build: ours must
// decide the same however the reads are cut, and as nghttp2 does but for the
// closed set of divergences; and every divergence must still be needed by a
// kept input, or it is excusing nothing and goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/fuzz/http2_diff_check.hpp"

namespace {

TEST(Http2Diff, KeptInputsAgreeAndEveryDivergenceIsNeeded) {
    std::set<h2diff::Divergence> needed;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TRIVANE_HTTP2_DIFF_KEPT)) {
        if (entry.path().extension() != ".h2") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto kept = h2diff::readKept(text.str());
        ASSERT_TRUE(kept) << entry.path().filename() << " is not a kept input";
        const h2diff::Outcome o = h2diff::check(kept->bytes, kept->ends);
        EXPECT_TRUE(o.selfAgrees) << entry.path().filename() << ": ours differs from ours when the reads are cut";
        EXPECT_TRUE(o.verdict.agree) << entry.path().filename() << ": ours and nghttp2 differ at read "
                                     << o.verdict.round;
        needed.insert(o.verdict.found.begin(), o.verdict.found.end());
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
    for (std::size_t i = 0; i < h2diff::kDivergences; ++i)
        EXPECT_TRUE(needed.count(static_cast<h2diff::Divergence>(i)))
            << "no kept input needs the divergence \"" << h2diff::name(static_cast<h2diff::Divergence>(i)) << "\"";
}

}  // namespace
