// Request routing by path pattern, with the rules every request meets before
// a handler sees it: canonical paths, the "*" target and CONNECT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http/handler.hpp"

namespace net {

// A pattern ending in "/" matches every path below it; any other pattern
// matches that path only. The longest matching pattern wins.
class Router final : public Handler {
public:
    void handle(std::string pattern, HandlerFunc handler);
    void serve(Response& response, const Request& request) const override;

private:
    struct Route {
        std::string pattern;
        HandlerFunc handler;
    };
    std::vector<Route> routes_;
};

// The canonical form of a path: dot segments resolved, repeated slashes
// folded, a trailing slash kept. Returns an empty string when `path` is
// already canonical, so the common case allocates nothing.
std::string cleanPath(std::string_view path);

}  // namespace net
