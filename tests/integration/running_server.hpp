// The server in this process on a free loopback port, serving on its own
// thread for the lifetime of one object; unless the options name a handler,
// every path answers 200.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "net/http/router.hpp"
#include "net/server/server.hpp"

namespace testing_support {

inline const std::string kFixtures = TRIVANE_FIXTURES;

class RunningServer {
public:
    // complete() runs while server_ is being built and hands out the address of router_, so
    // router_ must stay declared before server_. The order also destroys the server before the
    // router it points to.
    explicit RunningServer(net::ServerOptions options) : server_(complete(std::move(options))) {
        using namespace std::chrono_literals;
        serving_ = std::thread([this] { result_ = server_.listenAndServeTLS(); });
        // Waits at most 500 × 10 ms = 5 s for a port. If listening fails, the port stays 0 and the
        // constructor returns all the same.
        for (int i = 0; i < 500 && server_.port() == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ~RunningServer() {
        server_.shutdown(net::Clock::now() + std::chrono::seconds(1));
        serving_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    static net::ServerOptions defaults() {
        using namespace std::chrono_literals;
        net::ServerOptions o;
        o.host = "127.0.0.1";
        o.timings.readTimeout = 3s;
        o.timings.writeTimeout = 3s;
        o.certFile = kFixtures + "/ecdsa-cert.pem";
        o.keyFile = kFixtures + "/ecdsa-key.pem";
        o.eventLoops = 2;
        return o;
    }
    net::Server& server() { return server_; }
    std::uint16_t port() const { return server_.port(); }
    net::ServeResult finish() {
        serving_.join();
        // An empty thread takes the joined one's place because the destructor joins again, and
        // joining a thread that is not joinable throws. finish() does not ask for a shutdown, so
        // it blocks until something else ends serving; after the join, result_ can be read without
        // a lock.
        serving_ = std::thread([] {});
        return result_;
    }

private:
    static void answerOk(net::Response& response, const net::Request&) { response.status = 200; }

    net::ServerOptions complete(net::ServerOptions o) {
        router_.handle("/", answerOk);
        if (!o.handler) o.handler = &router_;
        return o;
    }

    net::Router router_;
    net::Server server_;
    net::ServeResult result_;
    std::thread serving_;
};

}  // namespace testing_support
