#include "net/http/http1/http1.hpp"

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using net::Request;
using net::Response;
using net::TargetForm;
using net::http1::AnswerShape;
using net::http1::BodySkipper;
using net::http1::findHeadEnd;
using net::http1::kMaxHeadBytes;
using net::http1::leadingEmptyLines;
using net::http1::parseHead;
using net::http1::Refusal;
using net::http1::RequestHead;

constexpr std::string_view kNextRequest = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

// ---------------------------------------------------------------------------
// Finding the head

TEST(FindHeadEnd, StopsAfterTheFirstBlankLine) {
    struct Case {
        std::string_view name;
        std::string_view data;
        std::size_t end;  // 0: incomplete
    };
    const Case cases[] = {
        {"crlf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
        {"bare lf", "GET / HTTP/1.1\nHost: a\n\n", 24},
        {"lf then crlf", "GET / HTTP/1.1\nHost: a\n\r\n", 25},
        {"crlf then lf", "GET / HTTP/1.1\r\nHost: a\r\n\n", 26},
        {"body bytes after the head are not part of it", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody\r\n\r\n", 27},
        {"only the first of two pipelined heads", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 18},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"cr of the blank line only", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
        {"request line only", "GET / HTTP/1.1", 0},
        {"cr cr is not a blank line", "GET / HTTP/1.1\r\n\r\r\nHost: a\r\n", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        std::size_t scanned = 0;
        EXPECT_EQ(findHeadEnd(c.data, scanned), c.end) << c.name;
    }
}

TEST(LeadingEmptyLines, CountsOnlyCompleteEmptyLines) {
    struct Case {
        std::string_view data;
        std::size_t count;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", 0},
        {"\r\nGET", 2},
        {"\n\r\n\nGET", 4},
        {"\r\n\r\n", 4},
        {"\r", 0},
        {"\r\r\nGET", 0},
        {"\n\rGET", 1},
        {"", 0},
        {" \r\nGET", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(leadingEmptyLines(c.data), c.count) << testing::PrintToString(c.data);
}

// ---------------------------------------------------------------------------
// Checking the head

TEST(ParseHead, Refusals) {
    struct Case {
        std::string_view name;
        std::string head;
        Refusal want;
    };
    const Case cases[] = {
        // Host
        {"no host in 1.1", "GET / HTTP/1.1\r\n\r\n", Refusal::missingHost},
        {"no host in 1.1 with absolute form", "GET http://a/ HTTP/1.1\r\n\r\n", Refusal::missingHost},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::tooManyHosts},
        {"two identical hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Refusal::tooManyHosts},
        {"two hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::tooManyHosts},
        {"space in host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::malformedHost},
        {"slash in host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::malformedHost},
        {"at in host", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", Refusal::malformedHost},
        {"tab in host", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", Refusal::malformedHost},
        {"non-ascii host", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", Refusal::malformedHost},
        {"malformed host in 1.0", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", Refusal::malformedHost},

        // Header lines
        {"bad name character", "GET / HTTP/1.1\r\nHost: a\r\nX(y): 1\r\n\r\n", Refusal::badRequest},
        {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n", Refusal::badRequest},
        {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", Refusal::badRequest},
        {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Refusal::badRequest},
        {"tab before colon", "GET / HTTP/1.1\r\nHost: a\r\nX\t: 1\r\n\r\n", Refusal::badRequest},
        {"control in value",
         "GET / HTTP/1.1\r\nHost: a\r\nX: 1\x01"
         "2\r\n\r\n",
         Refusal::badRequest},
        {"nul in value",
         "GET / HTTP/1.1\r\nHost: a\r\nX: 1\0"
         "2\r\n\r\n"s,
         Refusal::badRequest},
        {"del in value", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\x7f\r\n\r\n", Refusal::badRequest},
        {"obs-fold with space", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", Refusal::badRequest},
        {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\t2\r\n\r\n", Refusal::badRequest},
        {"folded first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Refusal::badRequest},
        {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", Refusal::badRequest},
        {"bare cr in value", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r2\r\n\r\n", Refusal::badRequest},
        {"bare cr ending a field", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", Refusal::badRequest},
        {"bare cr in request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},

        // Content-Length
        {"conflicting lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         Refusal::badRequest},
        {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", Refusal::badRequest},
        {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", Refusal::badRequest},
        {"non-numeric length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n", Refusal::badRequest},
        {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n", Refusal::badRequest},
        {"fractional length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1.5\r\n\r\n", Refusal::badRequest},
        {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", Refusal::badRequest},
        {"inner blank in length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", Refusal::badRequest},
        {"length past 64 bits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
         Refusal::badRequest},

        // Version
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::unsupportedVersion},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", Refusal::unsupportedVersion},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", Refusal::unsupportedVersion},
        {"HTTP/3.0 without host", "GET / HTTP/3.0\r\n\r\n", Refusal::unsupportedVersion},
        {"HTTP/x.y", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"HTTP/1", "GET / HTTP/1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"HTTP/1.", "GET / HTTP/1.\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"lower-case name", "GET / http/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"no version", "GET /\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"empty version", "GET / \r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"trailing blank after version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", Refusal::badRequest},

        // Request line
        {"method only", "GET\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"double blank", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"bad method character", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"authority target without CONNECT", "GET a:443 HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},
        {"non-ascii target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::badRequest},

        // Transfer-Encoding
        {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::unknownTransferCoding},
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         Refusal::unknownTransferCoding},
        {"identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
         Refusal::unknownTransferCoding},
        {"chunked twice in one field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         Refusal::unknownTransferCoding},
        {"chunked in two fields",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Refusal::unknownTransferCoding},
        {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", Refusal::unknownTransferCoding},
        {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Refusal::badRequest},
        {"gzip in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::badRequest},

        // Expect
        {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", Refusal::expectationFailed},
        {"100-continue among others", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue, x\r\n\r\n",
         Refusal::expectationFailed},
        {"unknown expectation in 1.0", "GET / HTTP/1.0\r\nExpect: x\r\n\r\n", Refusal::expectationFailed},
    };
    for (const Case& c : cases) {
        RequestHead head;
        EXPECT_EQ(parseHead(c.head, head), c.want) << c.name;
    }
}

TEST(ParseHead, RefusalRepliesAreCompleteAndClose) {
    struct Case {
        Refusal refusal;
        std::string_view statusLine;
        std::string_view text;  // in the body
    };
    const Case cases[] = {
        {Refusal::headTooLarge, "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {Refusal::badRequest, "HTTP/1.1 400 Bad Request", ""},
        {Refusal::missingHost, "HTTP/1.1 400 Bad Request", "missing required Host header"},
        {Refusal::malformedHost, "HTTP/1.1 400 Bad Request", "malformed Host header"},
        {Refusal::tooManyHosts, "HTTP/1.1 400 Bad Request", ""},
        {Refusal::unsupportedVersion, "HTTP/1.1 505 HTTP Version Not Supported", "unsupported protocol version"},
        {Refusal::unknownTransferCoding, "HTTP/1.1 501 Not Implemented", ""},
        {Refusal::expectationFailed, "HTTP/1.1 417 Expectation Failed", ""},
    };
    for (const Case& c : cases) {
        const std::string reply(net::http1::refusalReply(c.refusal));
        SCOPED_TRACE(reply);
        const std::size_t headEnd = reply.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        const std::string head = reply.substr(0, headEnd + 2);
        const std::string body = reply.substr(headEnd + 4);
        EXPECT_TRUE(head.starts_with(std::string(c.statusLine) + "\r\n"));
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nContent-Type: text/plain"), std::string::npos);
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_FALSE(body.empty());
        EXPECT_NE(body.find(c.text), std::string::npos);
    }
}

TEST(ParseHead, Targets) {
    struct Case {
        std::string_view method;
        std::string_view target;
        TargetForm form;
        std::string_view path;
        std::string_view query;
        bool hasQuery;
        std::string_view authority;
    };
    const Case cases[] = {
        {"GET", "/", TargetForm::origin, "/", "", false, "host"},
        {"GET", "/p?q", TargetForm::origin, "/p", "q", true, "host"},
        {"GET", "/p?", TargetForm::origin, "/p", "", true, "host"},
        {"GET", "/p?a=1?b", TargetForm::origin, "/p", "a=1?b", true, "host"},
        {"GET", "/a/../b?x", TargetForm::origin, "/a/../b", "x", true, "host"},  // cleaned by the router
        {"GET", "http://h/p?q", TargetForm::absolute, "/p", "q", true, "h"},
        {"GET", "http://h:8080/p", TargetForm::absolute, "/p", "", false, "h:8080"},
        {"GET", "http://h", TargetForm::absolute, "/", "", false, "h"},
        {"GET", "http://h?q", TargetForm::absolute, "/", "q", true, "h"},
        {"OPTIONS", "*", TargetForm::asterisk, "*", "", false, "host"},
        {"CONNECT", "host:443", TargetForm::authority, "", "", false, "host:443"},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string(c.method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: host\r\n\r\n";
        RequestHead head;
        ASSERT_EQ(parseHead(text, head), Refusal::none) << c.target;
        const Request& r = head.request;
        EXPECT_EQ(r.method, c.method) << c.target;
        EXPECT_EQ(r.form, c.form) << c.target;
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
        EXPECT_EQ(r.hasQuery, c.hasQuery) << c.target;
        EXPECT_EQ(r.authority, c.authority) << c.target;
    }
}

TEST(ParseHead, FramingAndConnection) {
    struct Case {
        std::string_view name;
        std::string_view head;
        int minorVersion;
        bool keepAlive;
        bool chunked;
        std::uint64_t contentLength;
        bool closeAfterAnswer;
        bool expectContinue;
    };
    const Case cases[] = {
        {"1.1 keeps alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, true, false, 0, false, false},
        {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1, false, false, 0, false, false},
        {"1.1 close in a list", "GET / HTTP/1.1\r\nHost: a\r\nConnection: te, Close\r\n\r\n", 1, false, false, 0, false,
         false},
        {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, false, false, 0, false, false},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, true, false, 0, false, false},
        {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", 0, false, false, 0,
         false, false},
        {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 42\r\n\r\n", 1, true, false, 42, false, false},
        {"length repeated", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n", 1, true,
         false, 7, false, false},
        {"length with blanks around", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:  \t9 \r\n\r\n", 1, true, false, 9,
         false, false},
        {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 1, true, true, 0, false, false},
        {"chunked wins over length, then close",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 1, true, true, 0,
         true, false},
        {"chunked wins over a later length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 1, true, true, 0,
         true, false},
        {"100-continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", 1, true,
         false, 1, false, true},
        {"100-continue ignored in 1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 0,
         false, false, 1, false, false},
        {"bare lf lines", "POST / HTTP/1.1\nHost: a\nContent-Length: 3\nConnection: close\n\n", 1, false, false, 3,
         false, false},
    };
    for (const Case& c : cases) {
        RequestHead head;
        ASSERT_EQ(parseHead(c.head, head), Refusal::none) << c.name;
        EXPECT_EQ(head.minorVersion, c.minorVersion) << c.name;
        EXPECT_EQ(head.keepAlive, c.keepAlive) << c.name;
        EXPECT_EQ(head.chunked, c.chunked) << c.name;
        EXPECT_EQ(head.contentLength, c.contentLength) << c.name;
        EXPECT_EQ(head.closeAfterAnswer, c.closeAfterAnswer) << c.name;
        EXPECT_EQ(head.expectContinue, c.expectContinue) << c.name;
    }
}

TEST(ParseHead, FieldValuesAndHosts) {
    struct Case {
        std::string_view name;
        std::string_view head;
        std::string_view authority;
    };
    const Case cases[] = {
        {"blanks around the value", "GET / HTTP/1.1\r\nHost: \t a.example \t\r\n\r\n", "a.example"},
        {"host name case kept, field name case ignored", "GET / HTTP/1.1\r\nhOST: A.Example\r\n\r\n", "A.Example"},
        {"port", "GET / HTTP/1.1\r\nHost: a:8443\r\n\r\n", "a:8443"},
        {"ipv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "[::1]:8443"},
        {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"1.0 without host", "GET / HTTP/1.0\r\n\r\n", ""},
        {"obs-text in another field", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9\r\n\r\n", "a"},
        {"tab inside another field", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\t2\r\n\r\n", "a"},
        {"colon in another field's value", "GET / HTTP/1.1\r\nHost: a\r\nX: a:b:c\r\n\r\n", "a"},
        {"absolute form names the authority", "GET http://b/ HTTP/1.1\r\nHost: a\r\n\r\n", "b"},
    };
    for (const Case& c : cases) {
        RequestHead head;
        ASSERT_EQ(parseHead(c.head, head), Refusal::none) << c.name;
        EXPECT_EQ(head.request.authority, c.authority) << c.name;
    }
}

// A connection parses every request into the same RequestHead.
TEST(ParseHead, NothingCarriesOverToTheNextRequest) {
    RequestHead head;
    ASSERT_EQ(parseHead("POST /a?b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                        "Expect: 100-continue\r\nConnection: close\r\n\r\n",
                        head),
              Refusal::none);
    ASSERT_EQ(parseHead("GET / HTTP/1.1\r\nHost: a\r\n\r\n", head), Refusal::none);
    EXPECT_EQ(head.request.method, "GET");
    EXPECT_FALSE(head.request.hasQuery);
    EXPECT_TRUE(head.keepAlive);
    EXPECT_FALSE(head.chunked);
    EXPECT_EQ(head.contentLength, 0u);
    EXPECT_FALSE(head.closeAfterAnswer);
    EXPECT_FALSE(head.expectContinue);
}

// ---------------------------------------------------------------------------
// Skipping bodies

RequestHead bodyHead(bool chunked, std::uint64_t contentLength) {
    RequestHead head;
    head.chunked = chunked;
    head.contentLength = contentLength;
    return head;
}

struct BodyCase {
    std::string_view name;
    RequestHead head;
    std::string body;
};

const BodyCase kBodies[] = {
    {"no body", bodyHead(false, 0), ""},
    {"length", bodyHead(false, 5), "hello"},
    {"length holding a request", bodyHead(false, 10), "GET / \r\n\r\n"},
    {"one chunk", bodyHead(true, 0), "5\r\nhello\r\n0\r\n\r\n"},
    {"no chunks", bodyHead(true, 0), "0\r\n\r\n"},
    {"hex sizes", bodyHead(true, 0),
     "A\r\n0123456789\r\na\r\n0123456789\r\n1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n"},
    {"leading zeros", bodyHead(true, 0), "005\r\nhello\r\n000\r\n\r\n"},
    {"data that looks like framing", bodyHead(true, 0), "7\r\n0\r\n\r\nab\r\n0\r\n\r\n"},
    {"extensions", bodyHead(true, 0), "5;name=value;q=\"a b\"\r\nhello\r\n0 ;last\r\n\r\n"},
    {"trailers", bodyHead(true, 0), "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n"},
    {"lf only", bodyHead(true, 0), "5\nhello\n0\n\n"},
    {"lf only with extension and trailer", bodyHead(true, 0), "5;x\nhello\n0\nX: 1\n\n"},
    {"mixed line endings", bodyHead(true, 0), "5\r\nhello\n0\nX: 1\r\n\r\n"},
    {"length ignored when chunked", bodyHead(true, 100), "1\r\nx\r\n0\r\n\r\n"},
};

TEST(BodySkipper, ConsumesExactlyTheBodyAtEverySplit) {
    for (const BodyCase& c : kBodies) {
        const std::string data = c.body + std::string(kNextRequest);
        for (std::size_t split = 0; split <= data.size(); ++split) {
            BodySkipper skipper;
            skipper.start(c.head);
            const BodySkipper::Step first = skipper.consume(std::string_view(data).substr(0, split));
            ASSERT_FALSE(first.malformed) << c.name << " split at " << split;
            std::size_t consumed = first.consumed;
            bool done = first.done;
            if (!done) {
                const BodySkipper::Step second = skipper.consume(std::string_view(data).substr(consumed));
                ASSERT_FALSE(second.malformed) << c.name << " split at " << split;
                consumed += second.consumed;
                done = second.done;
            }
            EXPECT_TRUE(done) << c.name << " split at " << split;
            EXPECT_TRUE(skipper.done()) << c.name << " split at " << split;
            EXPECT_EQ(consumed, c.body.size()) << c.name << " split at " << split;
        }
    }
}

TEST(BodySkipper, ConsumesExactlyTheBodyOneByteAtATime) {
    for (const BodyCase& c : kBodies) {
        const std::string data = c.body + std::string(kNextRequest);
        BodySkipper skipper;
        skipper.start(c.head);
        std::size_t at = 0;
        while (!skipper.done() && at < data.size()) {
            const BodySkipper::Step step = skipper.consume(std::string_view(data).substr(at, 1));
            ASSERT_FALSE(step.malformed) << c.name << " at " << at;
            at += step.consumed;
            EXPECT_EQ(step.done, skipper.done()) << c.name;
        }
        EXPECT_TRUE(skipper.done()) << c.name;
        EXPECT_EQ(at, c.body.size()) << c.name;
    }
}

TEST(BodySkipper, IncompleteBodiesWaitForMore) {
    const BodyCase cases[] = {
        {"short length", bodyHead(false, 6), "hello"},
        {"fifteen hex digits", bodyHead(true, 0), "fffffffffffffff\r\n"},
        {"no last chunk", bodyHead(true, 0), "5\r\nhello\r\n"},
        {"no end of trailers", bodyHead(true, 0), "0\r\nX: 1\r\n"},
    };
    for (const BodyCase& c : cases) {
        BodySkipper skipper;
        skipper.start(c.head);
        const BodySkipper::Step step = skipper.consume(c.body);
        EXPECT_FALSE(step.malformed) << c.name;
        EXPECT_FALSE(step.done) << c.name;
        EXPECT_EQ(step.consumed, c.body.size()) << c.name;
    }
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(BodySkipper, MalformedChunkedFraming) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"non-hex size", "g\r\n"},
        {"empty size line", "\r\n"},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n"},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
        {"blank before size", " 5\r\nhello\r\n0\r\n\r\n"},
        {"blank inside size", "5 6\r\nhello\r\n0\r\n\r\n"},
        {"blank after size without extension", "5 \r\nhello\r\n0\r\n\r\n"},
        {"sixteen hex digits", "1000000000000000\r\n"},
        {"sixteen digits even as zeros", "0000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"cr without lf after size", "5\rhello\r\n0\r\n\r\n"},
        {"control in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n"},
        {"data longer than size", "5\r\nhello!\r\n0\r\n\r\n"},
        {"cr without lf after data", "5\r\nhello\rX0\r\n\r\n"},
        {"cr without lf ending trailers", "0\r\n\rX"},
        {"endless extension", "5;" + std::string(1 << 20, 'x') + "\r\nhello\r\n0\r\n\r\n"},
        {"endless trailers", "0\r\n" + repeat("X-Pad: 0123456789\r\n", kMaxHeadBytes / 10) + "\r\n"},
    };
    for (const auto& [name, body] : cases) {
        BodySkipper whole;
        whole.start(bodyHead(true, 0));
        const BodySkipper::Step step = whole.consume(body);
        EXPECT_TRUE(step.malformed) << name;
        EXPECT_FALSE(step.done) << name;
        if (body.size() > 100) continue;
        BodySkipper bytewise;
        bytewise.start(bodyHead(true, 0));
        bool malformed = false;
        for (std::size_t at = 0; at < body.size() && !malformed && !bytewise.done(); ++at)
            malformed = bytewise.consume(std::string_view(body).substr(at, 1)).malformed;
        EXPECT_TRUE(malformed) << name << " one byte at a time";
    }
}

// A skipper is reused for every request on a connection.
TEST(BodySkipper, StartForgetsThePreviousBody) {
    BodySkipper skipper;
    skipper.start(bodyHead(true, 0));
    ASSERT_FALSE(skipper.consume("ab").done);  // halfway through a chunk size
    skipper.start(bodyHead(true, 0));
    const BodySkipper::Step step = skipper.consume("1\r\nx\r\n0\r\n\r\n");
    EXPECT_TRUE(step.done);
    EXPECT_EQ(step.consumed, 11u);

    skipper.start(bodyHead(false, 0));
    EXPECT_TRUE(skipper.done());
    EXPECT_EQ(skipper.consume(kNextRequest).consumed, 0u);
}

// ---------------------------------------------------------------------------
// Answers

Response answer(int status, std::string location = "", bool close = false) {
    Response r;
    r.status = status;
    r.location = std::move(location);
    r.closeConnection = close;
    return r;
}

TEST(AppendAnswer, Shapes) {
    const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
    struct Case {
        std::string_view name;
        Response response;
        AnswerShape shape;
        std::string_view want;  // "<date>" stands for the Date value
    };
    const Case cases[] = {
        {"plain", {}, {}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"head", {}, {.headRequest = true}, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
        {"close",
         {},
         {.close = true},
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"keep-alive",
         {},
         {.keepAliveHeader = true},
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"close wins over keep-alive",
         {},
         {.close = true, .keepAliveHeader = true},
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"head and close",
         {},
         {.headRequest = true, .close = true},
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
        {"redirect",
         answer(301, "/a/b?q"),
         {},
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?q\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"bad request",
         answer(400, "", true),
         {.close = true},
         "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"not found", answer(404), {}, "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Answers to pipelined requests are appended behind each other.
        std::string out = "earlier";
        net::http1::appendAnswer(c.response, c.shape, out);
        ASSERT_TRUE(out.starts_with("earlier")) << c.name;
        out.erase(0, 7);

        const std::size_t at = out.find("Date: ");
        ASSERT_NE(at, std::string::npos) << c.name;
        const std::size_t end = out.find("\r\n", at);
        const std::string value = out.substr(at + 6, end - at - 6);
        EXPECT_TRUE(std::regex_match(value, date)) << c.name << ": " << value;
        out.replace(at + 6, value.size(), "<date>");
        EXPECT_EQ(out, c.want) << c.name;
    }
}

}  // namespace
