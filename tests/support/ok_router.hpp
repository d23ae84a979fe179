// The service's routing for tests that need no server: one route for every
// path, answered with 200.
#pragma once

#include "net/http/router.hpp"

namespace testing_support {

inline const net::Router& okRouter() {
    static const net::Router r = [] {
        net::Router made;
        made.handle("/", [](net::Response& response, const net::Request&) { response.status = 200; });
        return made;
    }();
    return r;
}

}  // namespace testing_support
