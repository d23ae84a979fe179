// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole by one write.
#pragma once

#include <ctime>
#include <string_view>

namespace net::log {

// Writes one line; a failure to write is ignored.
void info(std::string_view message);

// Writes one line, then ends the process at once with status 1 (no clean-up).
[[noreturn]] void fatal(std::string_view message);

// Formats a line for the given moment into `out` and returns its length.
// `out` must hold at least lineLength(message) bytes. Exposed for tests.
std::size_t formatLine(std::time_t when, std::string_view message, char* out);
constexpr std::size_t lineLength(std::string_view message) { return 20 + message.size() + 1; }

}  // namespace net::log
