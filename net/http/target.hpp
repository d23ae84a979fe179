// The one split of a request target into what a handler sees, for both
// protocols: HTTP/1's request line and HTTP/2's :path.
#pragma once

#include <string_view>

#include "net/http/handler.hpp"

namespace net {

// Fills in the path and query of `request` from `target` ("/path?query",
// or what follows the authority of an absolute-form target), or marks the
// asterisk form for "*".
inline void splitTarget(std::string_view target, Request& request) {
    if (target == "*") {
        request.form = TargetForm::asterisk;
        request.path = target;
        return;
    }
    const std::size_t q = target.find('?');
    request.path = target.substr(0, q);
    request.hasQuery = q != std::string_view::npos;
    request.query = request.hasQuery ? target.substr(q + 1) : std::string_view{};
}

}  // namespace net
