// The "Date" header value (IMF-fixdate), formatted at most once a second per thread.
#pragma once

#include <ctime>
#include <string_view>

namespace net {

// "Tue, 15 Dec 2026 04:08:01 GMT" for the current second.
std::string_view httpDate();

// The same for a given moment; exposed for tests.
std::string_view formatHttpDate(std::time_t when, char (&out)[29]);

}  // namespace net
