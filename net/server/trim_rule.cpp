/*
 * Says yes once a whole crowd has left, then on each call while the count keeps falling.
 */
#include "net/server/trim_rule.hpp"

namespace net {

bool TrimRule::trimNow(std::size_t open) {
    const bool crowdLeft = highWater_ >= open + crowd_;
    crowdLeaving_ = crowdLeft || (crowdLeaving_ && open < openAtTrim_);
    if (!crowdLeaving_) return false;
    highWater_ = open;
    openAtTrim_ = open;
    return true;
}

}  // namespace net
