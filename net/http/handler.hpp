// What the protocol layers hand to the application, and what they get back.
// Nothing here knows whether the request came over HTTP/1.1 or HTTP/2.
#pragma once

#include <string>
#include <string_view>

namespace net {

enum class TargetForm { origin, absolute, authority, asterisk };

// A view of one request; valid only during the call that receives it.
struct Request {
    std::string_view method;
    std::string_view path;   // origin-form path, "/" for absolute-form without one
    std::string_view query;  // text after '?', without it; empty when absent
    bool hasQuery = false;
    std::string_view authority;  // Host header or :authority
    TargetForm form = TargetForm::origin;
};

struct Response {
    int status = 200;
    std::string location;          // sent as "Location" when not empty
    bool closeConnection = false;  // end the connection after this answer
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void serve(Response& response, const Request& request) const = 0;
};

using HandlerFunc = void (*)(Response& response, const Request& request);

}  // namespace net
