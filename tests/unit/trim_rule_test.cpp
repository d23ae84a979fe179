/*
 * Replays scripts of accepts and looks against net::TrimRule and checks which looks make trimNow
 * say yes. Each row gets a new rule, but its steps share that one, so an answer depends on the
 * steps before it.
 */
#include "net/server/trim_rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One event the rule sees: an accept that made `open` connections, or a look
// with `open` connections; a look says whether it trims.
struct Step {
    enum Kind { accept, look } kind;
    std::size_t open;
    // Stays false for accepts, where it is not read, and for looks that must not trim.
    bool trims = false;
};

constexpr std::size_t kCrowd = 256;

TEST(TrimRule, TrimsOnceACrowdHasLeftHoweverItsLeavingFallsAcrossLooks) {
    using S = Step;
    // Exactly 256 gone is enough: in the last row 260 open falls to 4 and trims, while 200 falling
    // to 0 does not. After the pause at 300, a fall to 100 is 200 gone and too few; 40 makes it
    // 260.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a crowd gone between two looks", {{S::accept, 300}, {S::look, 300}, {S::look, 0, true}, {S::look, 0}}},
        {"a crowd leaving by fewer than 256 a look: trimmed from the look where 256 are gone, "
         "then at every look while the count falls",
         {{S::accept, 1000},
          {S::look, 800},
          {S::look, 600, true},
          {S::look, 400, true},
          {S::look, 200, true},
          {S::look, 0, true},
          {S::look, 0}}},
        {"a crowd that came and went between two looks", {{S::accept, 300}, {S::accept, 301}, {S::look, 1, true}}},
        {"a crowd that stays", {{S::accept, 1000}, {S::look, 1000}, {S::look, 990}, {S::look, 1000}}},
        {"a few coming and going",
         {{S::accept, 10}, {S::look, 8}, {S::accept, 12}, {S::look, 3}, {S::accept, 9}, {S::look, 0}, {S::look, 0}}},
        {"after a pause, leavers count from the last trim until they are a crowd",
         {{S::accept, 600}, {S::look, 300, true}, {S::look, 300}, {S::look, 100}, {S::look, 40, true}}},
        {"a new crowd after a trim",
         {{S::accept, 300}, {S::look, 0, true}, {S::accept, 200}, {S::look, 0}, {S::accept, 260}, {S::look, 4, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::TrimRule rule(kCrowd);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == Step::accept) {
                rule.opened(step.open);
            } else {
                // Asked just once per look, because the call changes later answers: in the pause
                // row 300 open trims the first time and not the second.
                EXPECT_EQ(rule.trimNow(step.open), step.trims) << "step " << i << ", " << step.open << " open";
            }
        }
    }
}

}  // namespace
