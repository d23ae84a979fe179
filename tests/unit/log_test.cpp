#include "net/base/log.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string lineAt(std::time_t when, std::string_view message) {
    std::string out(net::log::lineLength(message), '\0');
    out.resize(net::log::formatLine(when, message, out.data()));
    return out;
}

// Runs with TZ set, restoring it afterwards; localtime_r reads TZ through tzset.
class WithZone {
public:
    explicit WithZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~WithZone() {
        if (hadZone_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool hadZone_ = false;
};

TEST(Log, LineIsLocalDateTimeMessageAndOneLineFeed) {
    const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        const char* zone;
        const char* expected;
    } cases[] = {
        {"UTC0", "2023/11/14 22:13:20 Starting TLS server\n"},
        {"JST-9", "2023/11/15 07:13:20 Starting TLS server\n"},
        {"EST5", "2023/11/14 17:13:20 Starting TLS server\n"},
    };
    for (const Case& c : cases) {
        WithZone zone(c.zone);
        EXPECT_EQ(lineAt(when, "Starting TLS server"), c.expected) << c.zone;
    }
}

TEST(Log, FieldsArePaddedWithZeros) {
    WithZone zone("UTC0");
    EXPECT_EQ(lineAt(946782245, "x"), "2000/01/02 03:04:05 x\n");
    EXPECT_EQ(lineAt(0, ""), "1970/01/01 00:00:00 \n");
}

TEST(Log, FatalWritesItsLineAndExitsWithStatusOne) {
    EXPECT_EXIT(
        net::log::fatal("listen tcp :8080: bind: Address already in use"), ::testing::ExitedWithCode(1),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :8080: bind: Address already in use\n$");
}

TEST(Log, InfoEndsALineWithExactlyOneLineFeed) {
    testing::internal::CaptureStderr();
    net::log::info("with its own line feed\n");
    net::log::info("without");
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.substr(20, 23), "with its own line feed\n");
    EXPECT_EQ(written.substr(43 + 20), "without\n");
}

}  // namespace
