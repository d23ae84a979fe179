/*
 * Turns a message into one timestamped line on standard error. Both entry points go through emit,
 * which builds the line in a buffer of its own and holds the lock only while writing, so threads'
 * lines do not mix. The fatal path then ends the process.
 */
#include "net/base/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace net::log {
namespace {

std::mutex writeLock;

// Writes the last two decimal digits, zero-padded and without a terminator: 7 gives "07", 2026
// gives "26".
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

void writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        // An interrupted call is tried again; a partial write goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report a failing log; drop the rest
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void emit(std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);  // exactly one line feed
    const std::time_t now = std::time(nullptr);             // taken before waiting for the lock
    // Holds messages of up to 235 bytes, since 20 + 235 + 1 = 256; longer ones go to the heap.
    char small[256];
    std::string large;
    char* line = small;
    if (lineLength(message) > sizeof small) {
        large.resize(lineLength(message));
        line = large.data();
    }
    const std::size_t size = formatLine(now, message, line);
    std::lock_guard guard(writeLock);
    writeAll(line, size);
}

}  // namespace

std::size_t formatLine(std::time_t when, std::string_view message, char* out) {
    // localtime_r honours TZ (tzset reads it); with no zone data it falls back to UTC.
    static const bool zoneLoaded = (::tzset(), true);
    (void)zoneLoaded;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    const int year = tm.tm_year + 1900;
    put2(out, year / 100);
    put2(out + 2, year % 100);
    out[4] = '/';
    put2(out + 5, tm.tm_mon + 1);
    out[7] = '/';
    put2(out + 8, tm.tm_mday);
    out[10] = ' ';
    put2(out + 11, tm.tm_hour);
    out[13] = ':';
    put2(out + 14, tm.tm_min);
    out[16] = ':';
    put2(out + 17, tm.tm_sec);
    out[19] = ' ';
    std::memcpy(out + 20, message.data(), message.size());
    out[20 + message.size()] = '\n';
    return lineLength(message);
}

void info(std::string_view message) { emit(message); }

void fatal(std::string_view message) {
    emit(message);
    // Skips exit handlers and static destructors, which other threads may still depend on.
    std::_Exit(1);
}

}  // namespace net::log
