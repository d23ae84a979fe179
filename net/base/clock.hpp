// The one clock of the server layer: deadlines and rates are steady time.
#pragma once

#include <chrono>

namespace net {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

}  // namespace net
