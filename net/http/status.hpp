// The status codes the server answers with, and their reason phrases: one
// table for both protocols (HTTP/2 sends the digits only).
#pragma once

#include <string_view>

namespace net {

struct Status {
    int code;
    std::string_view digits;
    std::string_view reason;
};

inline constexpr Status kStatuses[] = {
    {200, "200", "OK"},
    {301, "301", "Moved Permanently"},
    {400, "400", "Bad Request"},
    {404, "404", "Not Found"},
    {417, "417", "Expectation Failed"},
    {431, "431", "Request Header Fields Too Large"},
    {500, "500", "Internal Server Error"},
    {501, "501", "Not Implemented"},
    {505, "505", "HTTP Version Not Supported"},
};

// The entry for `code`; a code the table does not know is answered as 500.
constexpr const Status& statusOf(int code) {
    for (const Status& s : kStatuses)
        if (s.code == code) return s;
    return statusOf(500);
}

}  // namespace net
