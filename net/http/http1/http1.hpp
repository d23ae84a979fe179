// HTTP/1.x request handling without I/O: finding and checking a request head,
// discarding a body, and rendering answers. Bytes in, decisions and bytes out,
// so every rule can be tested on literal strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http/handler.hpp"

namespace net::http1 {

// The largest request head (request line, header lines, blank line) accepted.
inline constexpr std::size_t kMaxHeadBytes = (std::size_t{1} << 20) + 4096;

// Why a request is refused before routing; each has a fixed reply.
enum class Refusal : std::uint8_t {
    none,
    headTooLarge,           // 431
    badRequest,             // 400
    missingHost,            // 400
    malformedHost,          // 400
    tooManyHosts,           // 400
    unsupportedVersion,     // 505
    unknownTransferCoding,  // 501
    expectationFailed,      // 417
    plainHttp,              // 400, HTTP/1.0: plain HTTP sent to the TLS port
};

// The complete reply for a refusal (status line, headers, short text body).
std::string_view refusalReply(Refusal refusal);

// Offset just past the blank line that ends the head at the front of `data`,
// or 0 while it is incomplete. `scanned` keeps the progress between calls so
// a head that arrives in pieces is scanned once.
std::size_t findHeadEnd(std::string_view data, std::size_t& scanned);

// Number of empty lines (CRLF or LF) in front of a request, which are ignored.
std::size_t leadingEmptyLines(std::string_view data);

struct RequestHead {
    Request request;        // method, path, query, authority, form
    int minorVersion = 1;   // HTTP/1.<minorVersion>
    bool keepAlive = true;  // what the client asked for
    bool chunked = false;
    std::uint64_t contentLength = 0;
    bool expectContinue = false;
    bool closeAfterAnswer = false;  // framing was ambiguous (Transfer-Encoding with Content-Length)
};

// Checks a complete head (as delimited by findHeadEnd) and fills `out`,
// whose views point into `head`.
Refusal parseHead(std::string_view head, RequestHead& out);

// Reads past a request body (Content-Length or chunked), keeping nothing.
class BodySkipper {
public:
    void start(const RequestHead& head);

    struct Step {
        std::size_t consumed = 0;
        bool done = false;
        bool malformed = false;
    };
    // Consumes body bytes from the front of `data`.
    Step consume(std::string_view data);

    bool done() const { return state_ == State::done; }

private:
    enum class State : std::uint8_t {
        length,
        chunkSize,
        chunkSizeBlank,
        chunkExtension,
        chunkSizeLF,
        chunkData,
        chunkDataCR,
        chunkDataLF,
        trailerLineStart,
        trailerLine,
        trailerLF,
        done
    };
    State state_ = State::done;
    std::uint64_t remaining_ = 0;
    std::size_t digits_ = 0;     // hex digits in the current chunk size
    std::size_t lineBytes_ = 0;  // length of the current extension or trailer line
    std::size_t trailerBytes_ = 0;
};

struct AnswerShape {
    bool headRequest = false;      // no Content-Length for HEAD
    bool close = false;            // "Connection: close"
    bool keepAliveHeader = false;  // "Connection: keep-alive" (HTTP/1.0 clients)
};

// Appends the answer for `response` to `out`: status line, Location when
// set, Date, Content-Length: 0 (not for HEAD), and the Connection header the
// shape asks for. The body is always empty.
void appendAnswer(const Response& response, const AnswerShape& shape, std::string& out);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace net::http1
