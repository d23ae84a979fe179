// When handing freed heap memory back to the system is worth a malloc_trim:
// after a crowd of connections has left, however its leaving falls across the
// looks that ask.
#pragma once

#include <cstddef>

namespace net {

class TrimRule {
public:
    // `crowd`: how many connections must have left since the last trim.
    explicit TrimRule(std::size_t crowd) : crowd_(crowd) {}

    // A connection was accepted; `open` are open now, it included.
    void opened(std::size_t open) {
        if (open > highWater_) highWater_ = open;
    }

    // Asked at a steady pace with the connections open now: whether to trim.
    // Yes once a crowd has left since the last trim, and then at every later
    // look while the count keeps falling, so the last of a crowd that leaves
    // slowly are handed back too.
    bool trimNow(std::size_t open);

private:
    std::size_t crowd_;
    std::size_t highWater_ = 0;   // most connections open at once since the last trim
    std::size_t openAtTrim_ = 0;  // connections open at the last trim
    bool crowdLeaving_ = false;   // the last look trimmed for a crowd that was leaving
};

}  // namespace net
