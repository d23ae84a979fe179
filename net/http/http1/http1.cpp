// HTTP/1.x without I/O: the request-head parser and its refusal table, the
// target split for the request line, the body skipper, and the answer writer.
#include "net/http/http1/http1.hpp"

#include <array>
#include <cstring>

#include "net/http/date_cache.hpp"
#include "net/http/status.hpp"
#include "net/http/target.hpp"

namespace net::http1 {
namespace {

// Letters, digits and the given punctuation.
constexpr std::array<bool, 256> charTable(std::string_view punctuation) {
    // One entry for each byte value, so an unsigned char can index the table without a range
    // check.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : punctuation) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kTokenChar = charTable("!#$%&'*+-.^_`|~");
// Brackets, colon and percent let "[::1]:8080" through; the table checks characters, not the
// structure of a host.
constexpr auto kHostChar = charTable("-._~!$&'()*+,;=:[]%");

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kTokenChar[c]) return false;
    return true;
}

// Field values may hold visible characters, blanks and obs-text; no controls.
bool isFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Refuses blanks, controls, DEL and bytes above 0x7E. Refusing the empty string matters too:
// parseTarget reads the first character without looking at the size.
bool isTarget(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `fn` for each non-empty element of a comma-separated list, trimmed.
template <typename Fn>
void forEachListElement(std::string_view value, Fn&& fn) {
    while (true) {
        // Without a comma the position is npos, and substr then yields the whole remainder as the
        // last element. For "a, ,b" the callback runs for "a" and "b" only.
        const std::size_t comma = value.find(',');
        const std::string_view element = trimBlanks(value.substr(0, comma));
        if (!element.empty()) fn(element);
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// Takes the next line off the front of `rest`, without its CRLF or LF.
// Returns false when a bare CR stands inside the line.
bool nextLine(std::string_view& rest, std::string_view& line) {
    // Without a line feed the whole remainder is the line. One CR before the line feed belongs to
    // the line ending; in "a\r\r\n" the other CR stays in the line and makes the result false.
    const std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line.find('\r') == std::string_view::npos;
}

enum class VersionCheck { ok, malformed, unsupported };

// Sets `minor` only when the result is ok. "HTTP/2.0" is unsupported because both sides of the dot
// are one to three digits, while "HTTP/1.x" is malformed.
VersionCheck parseVersion(std::string_view v, int& minor) {
    if (v == "HTTP/1.1") return minor = 1, VersionCheck::ok;
    if (v == "HTTP/1.0") return minor = 0, VersionCheck::ok;
    // A well-formed other version is answered 505, anything else 400.
    if (!v.starts_with("HTTP/")) return VersionCheck::malformed;
    v.remove_prefix(5);
    const std::size_t dot = v.find('.');
    if (dot == std::string_view::npos) return VersionCheck::malformed;
    const auto digits = [](std::string_view d) {
        if (d.empty() || d.size() > 3) return false;
        for (char c : d)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (!digits(v.substr(0, dot)) || !digits(v.substr(dot + 1))) return VersionCheck::malformed;
    return VersionCheck::unsupported;
}

bool parseContentLength(std::string_view v, std::uint64_t& out) {
    // Eighteen digits stay below 2^63, so the sum below cannot overflow. Leading zeros count
    // towards the limit, and signs, blanks or commas fail the digit check.
    if (v.empty() || v.size() > 18) return false;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = n;
    return true;
}

// Splits the request target into the parts a handler sees.
bool parseTarget(std::string_view method, std::string_view target, Request& r) {
    // The target must not be empty here; parseHead makes sure of that with isTarget before the
    // call.
    if (target == "*" || target.front() == '/') {
        splitTarget(target, r);
        return true;
    }
    if (const std::size_t scheme = target.find("://");
        scheme != std::string_view::npos && scheme > 0 && isToken(target.substr(0, scheme))) {
        r.form = TargetForm::absolute;
        const std::string_view rest = target.substr(scheme + 3);
        const std::size_t pathStart = rest.find_first_of("/?");
        r.authority = rest.substr(0, pathStart);
        splitTarget(pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart), r);
        if (r.path.empty()) r.path = "/";
        return true;
    }
    // Reached only by targets that are neither a path, an asterisk nor a URL with a scheme. For
    // CONNECT, "example.com:443" is the authority as a whole and there is no path; for other
    // methods it is an error.
    if (method == "CONNECT") {
        r.form = TargetForm::authority;
        r.authority = target;
        r.path = {};
        return true;
    }
    return false;
}

// Builds a complete reply whose body repeats the status code and reason, followed by the detail
// text if there is one. The length is taken from the finished body, and the reply announces that
// the connection closes.
std::string makeRefusal(int code, std::string_view text) {
    const Status& status = statusOf(code);
    std::string line(status.digits);
    line += ' ';
    line += status.reason;
    std::string body = line;
    if (!text.empty()) {
        body += ": ";
        body += text;
    }
    std::string reply = "HTTP/1.1 ";
    reply += line;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

}  // namespace

std::string_view refusalReply(Refusal refusal) {
    // The enumerator's value is the index, so the entries must stand in the order of Refusal, with
    // the empty string for none. The strings are built on the first call and kept, so the returned
    // views stay valid afterwards.
    static const std::string replies[] = {
        "",
        makeRefusal(431, ""),
        makeRefusal(400, ""),
        makeRefusal(400, "missing required Host header"),
        makeRefusal(400, "malformed Host header"),
        makeRefusal(400, "too many Host headers"),
        makeRefusal(505, "unsupported protocol version"),
        makeRefusal(501, "unsupported transfer encoding"),
        makeRefusal(417, ""),
        // Sent in the clear to a client that spoke HTTP to the TLS port, in
        // the shape such clients have long been given.
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n",
    };
    // Catches an enumerator added without a reply, as long as plainHttp stays the last one; it
    // cannot notice two entries that changed places.
    static_assert(std::size(replies) == static_cast<std::size_t>(Refusal::plainHttp) + 1);
    return replies[static_cast<std::size_t>(refusal)];
}

// Counts the bytes of the empty lines in front of a request: "\r\n\r\nGET" gives 4. A CR that is
// the last byte is not counted, as its line feed may still be on the way.
std::size_t leadingEmptyLines(std::string_view data) {
    std::size_t i = 0;
    while (true) {
        if (i < data.size() && data[i] == '\n') {
            i += 1;
        } else if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
            i += 2;
        } else {
            return i;
        }
    }
}

// Returns the length of the head including its empty line, or 0 while it is incomplete. For "A:
// b\r\n\r\n" the line feed at index 5 is followed by CRLF, so the result is 5 + 3 = 8. `scanned`
// carries the position between calls, so a head arriving in pieces is not searched from the start
// each time.
std::size_t findHeadEnd(std::string_view data, std::size_t& scanned) {
    std::size_t i = scanned;
    while (i < data.size()) {
        const void* hit = std::memchr(data.data() + i, '\n', data.size() - i);
        if (!hit) break;
        const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        // A line feed followed by LF or CRLF ends the head; wait if those bytes are not here yet.
        if (lf + 1 >= data.size()) {
            // Stops on the line feed, not after it: the next call must find it again to judge it
            // together with the bytes that follow.
            scanned = lf;
            return 0;
        }
        if (data[lf + 1] == '\n') return lf + 2;
        if (data[lf + 1] == '\r') {
            if (lf + 2 >= data.size()) {
                scanned = lf;
                return 0;
            }
            if (data[lf + 2] == '\n') return lf + 3;
        }
        i = lf + 1;
    }
    // A CR at the end may begin an empty line in front of the request, which
    // the caller drops only while nothing has been scanned: leave it unscanned.
    scanned = data.size() - (data.ends_with('\r') ? 1 : 0);
    return 0;
}

// The method and authority in `out` are views into `head`, so its bytes must outlive their use.
// After a refusal `out` may be partly filled.
Refusal parseHead(std::string_view head, RequestHead& out) {
    out = RequestHead{};
    std::string_view rest = head;
    std::string_view line;
    if (!nextLine(rest, line)) return Refusal::badRequest;

    // Request line: method SP target SP version, single blanks only.
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return Refusal::badRequest;
    // A doubled blank makes the target empty, as in "GET  / HTTP/1.1", and isTarget refuses it. A
    // third blank ends up in the version, which is then malformed.
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Refusal::badRequest;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method) || !isTarget(target)) return Refusal::badRequest;
    switch (parseVersion(version, out.minorVersion)) {
        case VersionCheck::ok: break;
        case VersionCheck::malformed: return Refusal::badRequest;
        case VersionCheck::unsupported: return Refusal::unsupportedVersion;
    }
    Request& req = out.request;
    req.method = method;
    if (!parseTarget(method, target, req)) return Refusal::badRequest;

    // These collect what the field lines say and are judged after the loop, so the order of the
    // fields does not change the outcome.
    int hosts = 0;
    std::string_view host;
    bool sawContentLength = false;
    bool sawTransferEncoding = false;
    bool onlyChunked = true;
    int codings = 0;
    bool connectionClose = false;
    bool connectionKeepAlive = false;
    // Kept until the end of the checks, so that a malformed head, a bad Host or an unknown
    // transfer coding is reported first.
    Refusal expectRefusal = Refusal::none;

    while (!rest.empty()) {
        if (!nextLine(rest, line)) return Refusal::badRequest;
        if (line.empty()) break;  // the blank line that ends the head
        if (line.front() == ' ' || line.front() == '\t') return Refusal::badRequest;  // obs-fold
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Refusal::badRequest;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        // A blank before the colon is refused here, since "Host " is not a token.
        if (!isToken(name) || !isFieldValue(value)) return Refusal::badRequest;

        if (equalsIgnoreCase(name, "host")) {
            ++hosts;
            host = value;
        } else if (equalsIgnoreCase(name, "content-length")) {
            std::uint64_t n = 0;
            if (!parseContentLength(value, n)) return Refusal::badRequest;
            // Repeating the same length is accepted, but two different lengths would leave the end
            // of the body unclear. A list in one field, such as "5, 5", already fails to parse.
            if (sawContentLength && n != out.contentLength) return Refusal::badRequest;
            sawContentLength = true;
            out.contentLength = n;
        } else if (equalsIgnoreCase(name, "transfer-encoding")) {
            sawTransferEncoding = true;
            // The count runs on across repeated fields, so two lines with "chunked" are two
            // codings and are refused below, just like "gzip, chunked".
            forEachListElement(value, [&](std::string_view coding) {
                ++codings;
                if (!equalsIgnoreCase(coding, "chunked")) onlyChunked = false;
            });
        } else if (equalsIgnoreCase(name, "expect")) {
            if (!equalsIgnoreCase(value, "100-continue")) {
                expectRefusal = Refusal::expectationFailed;
            } else if (out.minorVersion == 1) {
                out.expectContinue = true;  // HTTP/1.0 clients do not wait for 100
            }
        } else if (equalsIgnoreCase(name, "connection")) {
            forEachListElement(value, [&](std::string_view option) {
                if (equalsIgnoreCase(option, "close")) connectionClose = true;
                if (equalsIgnoreCase(option, "keep-alive")) connectionKeepAlive = true;
            });
        }
    }

    // More than one Host is refused for either version, while only HTTP/1.1 requires one. A Host
    // field with an empty value counts as present and passes the character check.
    if (hosts > 1) return Refusal::tooManyHosts;
    if (hosts == 0 && out.minorVersion == 1) return Refusal::missingHost;
    for (unsigned char c : host)
        if (!kHostChar[c]) return Refusal::malformedHost;
    // Absolute and authority forms carry the authority themselves.
    if (req.form != TargetForm::absolute && req.form != TargetForm::authority) req.authority = host;

    if (sawTransferEncoding) {
        // HTTP/1.0 has no transfer codings; such framing cannot be trusted.
        if (out.minorVersion == 0) return Refusal::badRequest;
        // A field without any coding leaves the count at 0 and is refused too, so chunked is set
        // for exactly one "chunked".
        if (codings != 1 || !onlyChunked) return Refusal::unknownTransferCoding;
        out.chunked = true;
        if (sawContentLength) {
            // Transfer-Encoding wins; close afterwards so nothing can be read two ways.
            out.contentLength = 0;
            out.closeAfterAnswer = true;
        }
    }
    if (expectRefusal != Refusal::none) return expectRefusal;

    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes unless asked to keep it.
    // "close" wins when both options appear. closeAfterAnswer is set apart from this and may be
    // true while keepAlive is true as well.
    out.keepAlive = out.minorVersion == 1 ? !connectionClose : (connectionKeepAlive && !connectionClose);
    return Refusal::none;
}

// Resets all counters and picks the first state, so it has to run before the body of each request.
// Chunked framing goes before a length, and a request with neither is done at once.
void BodySkipper::start(const RequestHead& head) {
    digits_ = lineBytes_ = trailerBytes_ = 0;
    remaining_ = 0;
    if (head.chunked) {
        state_ = State::chunkSize;
    } else if (head.contentLength > 0) {
        state_ = State::length;
        remaining_ = head.contentLength;
    } else {
        state_ = State::done;
    }
}

// Moves through the body one state at a time and keeps its place in members, so the input may be
// cut at any byte. It stops right after the body's last byte; what follows in `data` is left
// unconsumed for the caller.
BodySkipper::Step BodySkipper::consume(std::string_view data) {
    constexpr std::size_t kMaxLine = 4096;  // chunk extensions and trailer lines
    Step step;
    std::size_t i = 0;
    const auto fail = [&] {
        step.consumed = i;
        step.malformed = true;
        return step;
    };
    while (i < data.size() && state_ != State::done) {
        const char c = data[i];
        switch (state_) {
            case State::length:
            case State::chunkData: {
                // Takes whole runs instead of single bytes. With 10 bytes remaining and 4 at hand
                // it takes 4 and stays in the state with 6 to go. The minimum is formed in 64
                // bits, so a large remainder is not cut before the comparison.
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
                i += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = state_ == State::length ? State::done : State::chunkDataCR;
                // The index is already past the run, so the increment after the switch must be
                // skipped.
                continue;
            }
            case State::chunkSize: {
                int v = -1;
                if (c >= '0' && c <= '9')
                    v = c - '0';
                else if (c >= 'a' && c <= 'f')
                    v = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    v = c - 'A' + 10;
                if (v >= 0) {
                    // Fifteen hex digits are 60 bits, so the sum cannot overflow. "1a" gives 1,
                    // then 1 * 16 + 10 = 26. Leading zeros count as digits.
                    if (++digits_ > 15) return fail();  // beyond any sane body
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
                } else if (digits_ == 0) {
                    // A size line needs at least one digit; an empty line or a bare ";ext" is
                    // malformed.
                    return fail();
                } else if (c == ';') {
                    state_ = State::chunkExtension;
                    lineBytes_ = 0;
                } else if (c == ' ' || c == '\t') {
                    state_ = State::chunkSizeBlank;  // blanks may only lead to an extension
                } else if (c == '\r') {
                    state_ = State::chunkSizeLF;
                } else if (c == '\n') {
                    // Size 0 marks the last chunk and leads to the trailer section; any other size
                    // leads to that many data bytes.
                    state_ = remaining_ ? State::chunkData : State::trailerLineStart;
                } else {
                    return fail();
                }
                break;
            }
            case State::chunkSizeBlank:
                if (c == ';') {
                    state_ = State::chunkExtension;
                    lineBytes_ = 0;
                } else if (c != ' ' && c != '\t') {
                    return fail();  // "5 6" must not read as a chunk of 5
                }
                break;
            // Extensions are skipped without being interpreted. The limit holds for each chunk's
            // extension, as the counter is reset at the semicolon.
            case State::chunkExtension:
                if (c == '\r')
                    state_ = State::chunkSizeLF;
                else if (c == '\n')
                    state_ = remaining_ ? State::chunkData : State::trailerLineStart;
                else if (++lineBytes_ > kMaxLine || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
                    return fail();
                break;
            case State::chunkSizeLF:
                if (c != '\n') return fail();
                state_ = remaining_ ? State::chunkData : State::trailerLineStart;
                break;
            // The data must be followed by a line ending, CRLF or a lone LF. Anything else means
            // that the chunk size did not match the data. The digit count has to return to 0 here,
            // or the digits of successive chunks would add up to the limit.
            case State::chunkDataCR:
                if (c == '\r')
                    state_ = State::chunkDataLF;
                else if (c == '\n')
                    state_ = State::chunkSize, digits_ = 0, remaining_ = 0;
                else
                    return fail();
                break;
            case State::chunkDataLF:
                if (c != '\n') return fail();
                state_ = State::chunkSize;
                digits_ = 0;
                remaining_ = 0;
                break;
            case State::trailerLineStart:
                // An empty line ends the trailer section; anything else is a trailer field.
                if (c == '\r')
                    state_ = State::trailerLF;
                else if (c == '\n')
                    state_ = State::done;
                else
                    state_ = State::trailerLine, lineBytes_ = 1;
                break;
            // Trailer fields are dropped unread. A CR here is an ordinary byte, and only the line
            // feed ends the line.
            case State::trailerLine:
                if (c == '\n')
                    state_ = State::trailerLineStart;
                else if (++lineBytes_ > kMaxLine)
                    return fail();
                break;
            case State::trailerLF:
                if (c != '\n') return fail();
                state_ = State::done;
                break;
            case State::done: break;
        }
        ++i;
        // Looks at the state after the byte was handled, so the line feed that ends the last size
        // line already counts and the one that completes the body does not. The total spans all
        // trailer lines, which also bounds a long run of short ones.
        const bool inTrailer =
            state_ == State::trailerLine || state_ == State::trailerLineStart || state_ == State::trailerLF;
        if (inTrailer && ++trailerBytes_ > kMaxHeadBytes) return fail();
    }
    step.consumed = i;
    step.done = state_ == State::done;
    return step;
}

namespace {

// "HTTP/1.1 200 OK\r\n" and the like, made once from the status table.
std::string_view statusLine(int code) {
    static const auto lines = [] {
        // Keeps the order of kStatuses, because the lookup below uses a status's position in that
        // table as the index here.
        std::array<std::string, std::size(kStatuses)> made;
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i] = "HTTP/1.1 " + std::string(kStatuses[i].digits) + ' ' + std::string(kStatuses[i].reason) + "\r\n";
        return made;
    }();
    // The subtraction needs statusOf to return a reference to an element of kStatuses itself, not
    // to a copy.
    return lines[static_cast<std::size_t>(&statusOf(code) - kStatuses)];
}

}  // namespace

// Appends to `out` without clearing it, so several answers can gather in one buffer.
void appendAnswer(const Response& response, const AnswerShape& shape, std::string& out) {
    out += statusLine(response.status);
    if (!response.location.empty()) {
        out += "Location: ";
        out += response.location;
        out += "\r\n";
    }
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
    // The body is always empty, and the explicit zero tells a client on a kept connection that the
    // answer ends with the blank line. Answers to HEAD leave the field out.
    if (!shape.headRequest) out += "Content-Length: 0\r\n";
    // Closing takes precedence, so the two Connection values never appear together.
    if (shape.close)
        out += "Connection: close\r\n";
    else if (shape.keepAliveHeader)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

}  // namespace net::http1
