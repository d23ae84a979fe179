/*
 * Formats the HTTP date and keeps the current second's text in thread-local storage, so no lock is
 * needed.
 */
#include "net/http/date_cache.hpp"

#include <cstdio>

namespace net {

std::string_view formatHttpDate(std::time_t when, char (&out)[29]) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[64];
    // The text is 29 characters long, so the terminator lands in text[29] and is not copied to
    // `out`.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], (tm.tm_year + 1900) % 10000, tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (std::size_t i = 0; i < sizeof out; ++i) out[i] = text[i];
    return {out, sizeof out};
}

std::string_view httpDate() {
    thread_local std::time_t cachedAt = -1;
    thread_local char cached[29];
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        formatHttpDate(now, cached);
        cachedAt = now;
    }
    // The view points into this thread's buffer, which a call in a later second overwrites.
    return {cached, sizeof cached};
}

}  // namespace net
