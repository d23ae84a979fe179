#include "net/http/router.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using net::Request;
using net::Response;
using net::Router;
using net::TargetForm;

// Handlers are plain function pointers, so they report through a global.
int servedBy = 0;  // 0: no handler ran

template <int Id>
void recordingHandler(Response& response, const Request&) {
    servedBy = Id;
    response.status = 200;
}

Request originRequest(std::string_view method, std::string_view path, std::string_view query = {},
                      bool hasQuery = false) {
    Request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.hasQuery = hasQuery;
    r.authority = "host";
    return r;
}

class RouterTest : public testing::Test {
protected:
    void SetUp() override {
        servedBy = 0;
        router.handle("/", recordingHandler<1>);
    }

    Response serve(const Request& request) {
        Response response;
        router.serve(response, request);
        return response;
    }

    Router router;
};

struct Redirect {
    std::string_view path;
    std::string_view cleaned;
};

const Redirect kRedirects[] = {
    {"/a/../b", "/b"},
    {"/a/./b", "/a/b"},
    {"//a//b", "/a/b"},
    {"/a/b/..", "/a"},
    {"/a/../", "/"},
    {"/a//", "/a/"},
    {"/..", "/"},
    {"/.", "/"},
    {"//", "/"},
    {"/../../a", "/a"},
    {"/a/b/../../..", "/"},
    {"/a/./", "/a/"},
    {"/./a/", "/a/"},
    {"/a/b/c/../../d", "/a/d"},
    {"/a/.../b", ""},  // "..." is a name, not a dot segment
};

TEST_F(RouterTest, NonCanonicalPathsRedirectWithoutRunningTheHandler) {
    for (const Redirect& c : kRedirects) {
        if (c.cleaned.empty()) continue;
        for (const bool hasQuery : {false, true}) {
            for (const std::string_view query : {"", "x=1&y=/../"}) {
                if (!hasQuery && !query.empty()) continue;
                servedBy = 0;
                const Response response = serve(originRequest("GET", c.path, query, hasQuery));
                std::string want(c.cleaned);
                if (hasQuery) want += "?" + std::string(query);
                SCOPED_TRACE(std::string(c.path) + (hasQuery ? "?" + std::string(query) : ""));
                EXPECT_EQ(response.status, 301);
                EXPECT_EQ(response.location, want);
                EXPECT_FALSE(response.closeConnection);
                EXPECT_EQ(servedBy, 0);
            }
        }
    }
}

TEST_F(RouterTest, CanonicalPathsReachTheHandler) {
    for (const std::string_view path : {"/", "/a", "/a/b/", "/a.b/c..d/.x", "/..a/b.", "/a/.../b"}) {
        servedBy = 0;
        const Response response = serve(originRequest("GET", path, "q", true));
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_TRUE(response.location.empty()) << path;
        EXPECT_EQ(servedBy, 1) << path;
        EXPECT_EQ(net::cleanPath(path), "") << path;
    }
}

TEST(CleanPath, ResolvesAndIsCanonicalAfterwards) {
    for (const Redirect& c : kRedirects) {
        EXPECT_EQ(net::cleanPath(c.path), c.cleaned) << c.path;
        // A redirect must never lead to another one.
        if (!c.cleaned.empty()) {
            EXPECT_EQ(net::cleanPath(c.cleaned), "") << c.path;
        }
    }
}

TEST_F(RouterTest, AsteriskTarget) {
    struct Case {
        std::string_view method;
        int status;
        bool close;
    };
    const Case cases[] = {
        {"OPTIONS", 200, false},
        {"GET", 400, true},
        {"POST", 400, true},
        {"options", 400, true},  // methods are case-sensitive
    };
    for (const Case& c : cases) {
        servedBy = 0;
        Request request = originRequest(c.method, "*");
        request.form = TargetForm::asterisk;
        const Response response = serve(request);
        EXPECT_EQ(response.status, c.status) << c.method;
        EXPECT_EQ(response.closeConnection, c.close) << c.method;
        EXPECT_TRUE(response.location.empty()) << c.method;
        EXPECT_EQ(servedBy, 0) << c.method;
    }
}

TEST_F(RouterTest, ConnectRedirectsToRoot) {
    Request request = originRequest("CONNECT", "");
    request.form = TargetForm::authority;
    request.authority = "host:443";
    const Response response = serve(request);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.location, "/");
    EXPECT_EQ(servedBy, 0);
}

TEST_F(RouterTest, AbsoluteFormIsRoutedByItsPath) {
    Request request = originRequest("GET", "/a/../b");
    request.form = TargetForm::absolute;
    EXPECT_EQ(serve(request).location, "/b");
    request.path = "/b";
    EXPECT_EQ(serve(request).status, 200);
    EXPECT_EQ(servedBy, 1);
}

TEST(RouterPatterns, LongestMatchWins) {
    Router router;
    // Longer patterns both before and after shorter ones, so neither the
    // first nor the last match is the winner by accident.
    router.handle("/a/b/", recordingHandler<4>);
    router.handle("/a/", recordingHandler<3>);
    router.handle("/a", recordingHandler<2>);
    router.handle("/c", recordingHandler<5>);
    router.handle("/x/", recordingHandler<6>);
    router.handle("/x/y/", recordingHandler<7>);
    struct Case {
        std::string_view path;
        int handler;  // 0: none, answered 404
    };
    const Case cases[] = {
        {"/a", 2},  {"/a/", 3}, {"/a/x", 3}, {"/a/b", 3}, {"/a/b/", 4}, {"/a/b/c", 4}, {"/c", 5},
        {"/c/", 0}, {"/cd", 0}, {"/", 0},    {"/ab", 0},  {"/x/z", 6},  {"/x/y/z", 7},
    };
    for (const Case& c : cases) {
        servedBy = 0;
        Response response;
        router.serve(response, originRequest("GET", c.path));
        EXPECT_EQ(servedBy, c.handler) << c.path;
        EXPECT_EQ(response.status, c.handler ? 200 : 404) << c.path;
    }
}

}  // namespace
