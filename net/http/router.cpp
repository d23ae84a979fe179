// Routing by pattern, after the rules every request meets first:
// canonical paths, the "*" target and CONNECT.
#include "net/http/router.hpp"

namespace net {

// Routes keep the order they are added in, and a pattern added twice is stored twice; serve() then
// picks the first.
void Router::handle(std::string pattern, HandlerFunc handler) { routes_.push_back(Route{std::move(pattern), handler}); }

void Router::serve(Response& response, const Request& request) const {
    if (request.form == TargetForm::asterisk) {
        if (request.method == "OPTIONS") {
            response.status = 200;
        } else {
            response.status = 400;
            response.closeConnection = true;
        }
        return;
    }
    if (request.method == "CONNECT" && request.form == TargetForm::authority) {
        response.status = 301;
        response.location = "/";
        return;
    }
    if (std::string clean = cleanPath(request.path); !clean.empty()) {
        response.status = 301;
        response.location = std::move(clean);
        // Testing the flag rather than the text keeps a bare question mark: "/a//b?" is redirected
        // to "/a/b?".
        if (request.hasQuery) {
            response.location += '?';
            response.location += request.query;
        }
        return;
    }

    const Route* best = nullptr;
    for (const Route& route : routes_) {
        const std::string_view pattern = route.pattern;
        // The path is canonical by now and starts with '/', so the pattern "/" matches whatever
        // else fails; "/a/" does not match "/a".
        const bool matches = pattern.ends_with('/') ? request.path.starts_with(pattern) : request.path == pattern;
        // For "/a/b", the pattern "/a/b" (4) beats "/a/" (3) whatever their order.
        if (matches && (!best || pattern.size() > best->pattern.size())) best = &route;
    }
    if (!best) {
        response.status = 404;
        return;
    }
    best->handler(response, request);
}

namespace {

bool isCanonical(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Each segment starts after a '/'; an empty one in the middle, "." or ".." is not canonical.
    std::size_t start = 1;
    // The bound is inclusive so that the empty segment after a trailing slash is visited too;
    // being last, it is allowed, and "/" and "/a/" pass.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        if (segment.empty() && end != path.size()) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (isCanonical(path)) return {};

    std::string out = "/";
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Drop the last segment, never above the root.
            if (out.size() > 1) {
                // The text ends in '/' here, so that goes first and rfind then finds the slash
                // before the dropped segment: "/a/b/" becomes "/a/b", then "/a/".
                out.pop_back();
                out.erase(out.rfind('/') + 1);
            }
            continue;
        }
        out += segment;
        out += '/';
    }
    // A trailing slash names a directory; keep it where the request had one.
    const bool directory = path.ends_with('/');
    // Each kept segment brought its own slash: "/a//b" has become "/a/b/" and loses the last one,
    // while "/a/.." is down to "/" and must stay so.
    if (out.size() > 1 && !directory) out.pop_back();
    return out;
}

}  // namespace net
