// The HTTP/1 request reader as a connection drives it: leading empty lines
// dropped while nothing is scanned, findHeadEnd with `scanned` kept between
// reads, parseHead on the delimited head, BodySkipper on what follows, for
// as many pipelined requests as the input holds. Each accepted request is
// routed (one route, "/") and its answer rendered, which must be one
// well-formed response head whatever the request held.
//
// The same input is read three ways - all at once, in pieces cut by a
// generator seeded from the input, and (for short inputs) one byte at a
// time - and the three transcripts must agree: how bytes arrive must not
// change what a request means or where the next one starts.
//
// The server's own http1::Session reads the same pieces, out of a buffer
// overwritten after each call as the connection's is, and writes its output
// whenever it holds requests back. What it sends must be what the reader
// above answers, up to the first answer that closes the connection (with
// the dates and the 100-continue interim answers, which depend on how the
// bytes arrive, left out).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/http/http1/http1.hpp"
#include "net/http/http1/session.hpp"
#include "net/http/router.hpp"

namespace {

using net::TargetForm;
using net::http1::BodySkipper;
using net::http1::Refusal;
using net::http1::RequestHead;

// The first blank line's end, by the definition: a LF followed by LF or CRLF.
std::size_t referenceHeadEnd(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

void checkLeadingEmptyLines(std::string_view data, std::size_t n) {
    FUZZ_CHECK(n <= data.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') continue;
        FUZZ_CHECK(data[i] == '\r' && i + 1 < n && data[i + 1] == '\n');
        ++i;
    }
    const std::string_view rest = data.substr(n);
    FUZZ_CHECK(!rest.starts_with('\n') && !rest.starts_with("\r\n"));
}

bool within(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool hostChars(std::string_view s) {
    for (const unsigned char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// What an accepted head must look like, whatever the input.
void checkAcceptedHead(std::string_view head, const RequestHead& h) {
    const net::Request& r = h.request;
    FUZZ_CHECK(!r.method.empty() && within(r.method, head));
    FUZZ_CHECK(h.minorVersion == 0 || h.minorVersion == 1);
    FUZZ_CHECK(within(r.query, head));
    FUZZ_CHECK(r.hasQuery || r.query.empty());
    FUZZ_CHECK(within(r.authority, head));
    switch (r.form) {
        case TargetForm::origin:
        case TargetForm::absolute:
            FUZZ_CHECK(r.path.starts_with('/'));
            FUZZ_CHECK(r.path == "/" || within(r.path, head));
            FUZZ_CHECK(r.path.find('?') == std::string_view::npos);
            break;
        case TargetForm::asterisk: FUZZ_CHECK(r.path == "*" && !r.hasQuery); break;
        case TargetForm::authority: FUZZ_CHECK(r.method == "CONNECT" && r.path.empty() && !r.hasQuery); break;
    }
    if (r.form == TargetForm::origin || r.form == TargetForm::asterisk) FUZZ_CHECK(hostChars(r.authority));
    if (h.chunked) {
        FUZZ_CHECK(h.minorVersion == 1);
        FUZZ_CHECK(h.contentLength == 0);
    }
    if (h.closeAfterAnswer) FUZZ_CHECK(h.chunked);
    if (h.expectContinue) FUZZ_CHECK(h.minorVersion == 1);
}

// The answer is one response head: a status line, CRLF-terminated header
// lines (no stray CR or LF a client could split on), a blank line, no body.
void checkAnswer(std::string_view answer, const net::Response& response, const net::http1::AnswerShape& shape) {
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 " + std::to_string(response.status) + " "));
    FUZZ_CHECK(answer.ends_with("\r\n\r\n"));
    FUZZ_CHECK(answer.find("\r\n\r\n") == answer.size() - 4);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        if (answer[i] == '\r') FUZZ_CHECK(i + 1 < answer.size() && answer[i + 1] == '\n');
        if (answer[i] == '\n') FUZZ_CHECK(i > 0 && answer[i - 1] == '\r');
    }
    FUZZ_CHECK((answer.find("\r\nContent-Length: 0\r\n") != std::string_view::npos) == !shape.headRequest);
    FUZZ_CHECK((answer.find("\r\nConnection: close\r\n") != std::string_view::npos) == shape.close);
    if (!response.location.empty())
        FUZZ_CHECK(answer.find("\r\nLocation: " + response.location + "\r\n") != std::string_view::npos);
    const std::size_t date = answer.find("\r\nDate: ");
    FUZZ_CHECK(date != std::string_view::npos && answer.substr(date + 37, 2) == "\r\n");
}

// What the router decides: a known status; a redirect to a canonical path
// (cleaning it again changes nothing).
void checkRouting(const net::Response& response) {
    const int s = response.status;
    FUZZ_CHECK(s == 200 || s == 301 || s == 400 || s == 404);
    if (s == 301) {
        FUZZ_CHECK(response.location.starts_with('/'));
        const std::string_view path = std::string_view(response.location).substr(0, response.location.find('?'));
        FUZZ_CHECK(net::cleanPath(path).empty());
    } else {
        FUZZ_CHECK(response.location.empty());
    }
}

std::string describe(Refusal refusal, const RequestHead& h) {
    std::string d = "head refusal=" + std::to_string(static_cast<int>(refusal));
    if (refusal != Refusal::none) return d;
    const net::Request& r = h.request;
    d += " method=" + std::string(r.method) + " path=" + std::string(r.path) +
         " query=" + (r.hasQuery ? "?" + std::string(r.query) : std::string("-")) +
         " authority=" + std::string(r.authority) + " form=" + std::to_string(static_cast<int>(r.form)) +
         " minor=" + std::to_string(h.minorVersion) + " keepAlive=" + std::to_string(h.keepAlive) +
         " chunked=" + std::to_string(h.chunked) + " length=" + std::to_string(h.contentLength) +
         " expect=" + std::to_string(h.expectContinue) + " close=" + std::to_string(h.closeAfterAnswer);
    return d;
}

// One connection's reading side, as in the server's loop.
class Reader {
public:
    explicit Reader(bool checkEveryScan) : checkEveryScan_(checkEveryScan) {}

    void receive(std::string_view piece) {
        if (closed_) return;
        pending_.append(piece);
        run();
    }

    std::string transcript() const {
        std::string t;
        for (const std::string& e : events_) {
            t += e;
            t += '\n';
        }
        t += "end closed=" + std::to_string(closed_) + " inBody=" + std::to_string(inBody_) +
             " bodyBytes=" + std::to_string(bodyBytes_);
        if (!closed_) t += " pending=" + pending_;
        return t;
    }

    // The answers a connection sends, up to the one that ends it.
    const std::string& expectedOutput() const { return expected_; }

private:
    void run() {
        for (;;) {
            if (!inBody_) {
                if (scanned_ == 0) {
                    const fuzz::ExactCopy copy(pending_);
                    const std::size_t n = net::http1::leadingEmptyLines(copy.view());
                    checkLeadingEmptyLines(copy.view(), n);
                    pending_.erase(0, n);
                }
                if (pending_.empty()) return;
                const fuzz::ExactCopy copy(pending_);
                const std::size_t end = net::http1::findHeadEnd(copy.view(), scanned_);
                FUZZ_CHECK(scanned_ <= pending_.size());
                FUZZ_CHECK(end <= pending_.size());
                if (checkEveryScan_) {
                    // Carried progress must give the answer a fresh scan gives.
                    std::size_t fresh = 0;
                    FUZZ_CHECK(net::http1::findHeadEnd(copy.view(), fresh) == end);
                    FUZZ_CHECK(referenceHeadEnd(copy.view()) == end);
                }
                if (end == 0 && pending_.size() <= net::http1::kMaxHeadBytes) return;

                Refusal refusal = Refusal::headTooLarge;
                if (end != 0 && end <= net::http1::kMaxHeadBytes) {
                    const fuzz::ExactCopy head(std::string_view(pending_).substr(0, end));
                    refusal = net::http1::parseHead(head.view(), head_);
                    FUZZ_CHECK(!net::http1::refusalReply(refusal).empty() == (refusal != Refusal::none));
                    events_.push_back(describe(refusal, head_));
                    if (refusal == Refusal::none) {
                        checkAcceptedHead(head.view(), head_);
                        answer();  // while the request's views are valid
                    }
                } else {
                    events_.push_back(describe(refusal, head_));
                }
                if (refusal != Refusal::none) {
                    expect(net::http1::refusalReply(refusal), true);
                    closed_ = true;
                    return;
                }
                pending_.erase(0, end);
                scanned_ = 0;
                body_.start(head_);
                inBody_ = true;
                bodyBytes_ = 0;
            }

            const fuzz::ExactCopy copy(pending_);
            const BodySkipper::Step step = body_.consume(copy.view());
            FUZZ_CHECK(step.consumed <= pending_.size());
            FUZZ_CHECK(!(step.done && step.malformed));
            // Short of the end of the body, everything offered is taken: a
            // reader that stalls would wait forever for bytes already here.
            if (!step.done && !step.malformed) FUZZ_CHECK(step.consumed == pending_.size());
            if (!step.malformed) FUZZ_CHECK(step.done == body_.done());
            bodyBytes_ += step.consumed;
            pending_.erase(0, step.consumed);
            if (step.malformed) {
                expect(net::http1::refusalReply(Refusal::badRequest), true);
                events_.push_back("body malformed after " + std::to_string(bodyBytes_));
                closed_ = true;
                return;
            }
            if (!step.done) return;
            events_.push_back("body done after " + std::to_string(bodyBytes_));
            expect(answer_, answerCloses_);
            inBody_ = false;
            bodyBytes_ = 0;
        }
    }

    void answer() {
        net::Response response;
        fuzz::router().serve(response, head_.request);
        checkRouting(response);
        const bool close = !head_.keepAlive || head_.closeAfterAnswer || response.closeConnection;
        const net::http1::AnswerShape shape{.headRequest = head_.request.method == "HEAD",
                                            .close = close,
                                            .keepAliveHeader = !close && head_.minorVersion == 0};
        answer_.clear();
        net::http1::appendAnswer(response, shape, answer_);
        checkAnswer(answer_, response, shape);
        answerCloses_ = close;
        events_.back() += " -> " + std::to_string(response.status) + " " + response.location;
    }

    void expect(std::string_view answer, bool closes) {
        if (expectedEnded_) return;
        expected_ += answer;
        expectedEnded_ = closes;
    }

    const bool checkEveryScan_;
    std::vector<std::string> events_;
    std::string pending_;
    std::size_t scanned_ = 0;
    bool inBody_ = false;
    bool closed_ = false;
    RequestHead head_;
    BodySkipper body_;
    std::uint64_t bodyBytes_ = 0;
    std::string answer_;  // for the request whose body is being read
    bool answerCloses_ = false;
    std::string expected_;
    bool expectedEnded_ = false;
};

// Dates and 100-continue interim answers taken out.
std::string comparable(std::string text) {
    for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos; at = text.find("\r\nDate: ", at + 1))
        text.replace(at + 8, text.find("\r\n", at + 8) - at - 8, "-");
    const std::string_view interim = net::http1::kContinue;
    for (std::size_t at = text.find(interim); at != std::string::npos; at = text.find(interim, at))
        text.erase(at, interim.size());
    return text;
}

// The server's session, driven as a connection drives it.
class SessionRun {
public:
    void receive(std::string_view piece) {
        if (!session_.alive()) return;
        std::string buffer(piece);  // the connection's read buffer, reused after the call
        session_.receive(buffer, fuzz::kFixedNow);
        std::fill(buffer.begin(), buffer.end(), '\0');
        for (;;) {
            session_.send(out_);
            // What is still held after a send waits behind a full output.
            if (session_.holding()) FUZZ_CHECK(out_.size() >= net::http1::kFlushAt);
            sent_ += out_;
            out_.clear();
            session_.written(fuzz::kFixedNow);
            if (!session_.holding()) break;
        }
    }
    std::string sent() const { return comparable(sent_); }

private:
    std::string out_;
    std::string sent_;
    net::http1::Session session_{fuzz::router(), fuzz::kFixedNow};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Reader whole(true);
    SessionRun wholeSession;
    whole.receive(input);
    wholeSession.receive(input);
    const std::string expected = whole.transcript();
    const std::string expectedOutput = comparable(whole.expectedOutput());
    FUZZ_CHECK(wholeSession.sent() == expectedOutput);

    Reader pieces(true);
    SessionRun piecesSession;
    fuzz::Splitter splitter(input);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = splitter.pieceLength(input.size() - at);
        pieces.receive(input.substr(at, n));
        piecesSession.receive(input.substr(at, n));
        at += n;
    }
    FUZZ_CHECK(pieces.transcript() == expected);
    FUZZ_CHECK(piecesSession.sent() == expectedOutput);

    if (input.size() <= 2048) {
        Reader bytes(false);
        SessionRun bytesSession;
        for (std::size_t at = 0; at < input.size(); ++at) {
            bytes.receive(input.substr(at, 1));
            bytesSession.receive(input.substr(at, 1));
        }
        FUZZ_CHECK(bytes.transcript() == expected);
        FUZZ_CHECK(bytesSession.sent() == expectedOutput);
    }
    return 0;
}
