#include "shutdown.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "net/base/log.hpp"

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(3);

// A queue of one signal: the handler writes a byte only when none is pending,
// so repeats and later signals are dropped, and the sender never blocks.
int queueFds[2] = {-1, -1};
std::atomic<bool> signalQueued{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onSignal(int signal) {
    if (signalQueued.exchange(true)) return;
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(queueFds[1], &byte, 1);
    errno = savedErrno;
}

void subscribe() {
    if (::pipe2(queueFds, O_CLOEXEC) != 0) net::log::fatal("cannot create the signal queue");
    ::fcntl(queueFds[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installing a handler also takes over a signal the process was started
    // with ignored (as background jobs of a shell start with SIGINT).
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

void takeSignal() {
    char byte = 0;
    while (::read(queueFds[0], &byte, 1) < 0 && errno == EINTR) {}
}

}  // namespace

void waitForShutdown(net::Server& server) {
    subscribe();
    takeSignal();
    const auto deadline = net::Clock::now() + kShutdownDeadline;
    server.shutdown(deadline);  // a passed deadline changes nothing: the process ends either way
    net::log::info("Shutting down");
    std::_Exit(0);
}
