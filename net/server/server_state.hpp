// What the server shares with its connections. Internal to the server layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/server/server.hpp"
#include "net/server/trim_rule.hpp"
#include "net/tls/tls_policy.hpp"

namespace net {

class Connection;

// Connections of one event loop, linked through the connections themselves;
// touched only from that loop's thread.
struct ConnectionList {
    Connection* head = nullptr;
    void add(Connection* c);
    void remove(Connection* c);
};

struct EventLoop {
    ConnectionList connections;  // declared first: outlives the io_context's handlers
    boost::asio::io_context io{1};
    // A shutdown's final GOAWAY for the loop's connections; made and used on the loop.
    std::optional<boost::asio::steady_timer> finalNotice;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
    std::thread thread;
};

// The times as they apply, with the time-outs' fall-backs resolved.
struct Deadlines {
    Duration handshake;
    Duration readHeader;
    Duration read;
    Duration write;
    Duration idle;
    Duration goAwayGrace;
    Duration linger;
    Duration finalGoAwayLead;
    Duration freshLimit;

    static Deadlines from(const ServerOptions& options);
};

struct ServerState {
    ServerOptions options;
    Deadlines deadlines;
    TlsContext tls;
    std::atomic<bool> shuttingDown{false};
    std::atomic<std::size_t> openConnections{0};
    // The last connection to close during a shutdown wakes its caller.
    std::mutex closedMutex;
    std::condition_variable allClosed;
    std::atomic<std::uint16_t> port{0};

    // The accept loop, as far as a shutdown from another thread must reach it.
    std::mutex acceptMutex;
    std::condition_variable acceptStopped;
    boost::asio::ip::tcp::acceptor* acceptor = nullptr;  // set while accepting
    boost::asio::steady_timer* acceptBackoff = nullptr;

    // Whether the memory keeper hands freed memory back: after a crowd of 256
    // connections has left. Told of accepts by the accept loop and asked by
    // the keeper, both on loop 0.
    TrimRule trimRule{256};

    std::vector<std::unique_ptr<EventLoop>> loops;  // last: destroyed first
};

}  // namespace net
