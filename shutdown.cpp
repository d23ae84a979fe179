// waitForShutdown: the signal subscription, the shutdown with its cap, and the exit.
#include "shutdown.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "net/base/log.hpp"

void waitForShutdown(net::Server& server) {
    boost::asio::io_context io(1);
    // From here on SIGINT and SIGTERM are taken over, also when the process
    // was started with one of them ignored. The interrupt is named twice, as
    // the portable name and as its number: one subscription either way.
    // Repeats and later signals stay queued in the set, which nobody reads
    // after the first; their senders never block.
    boost::asio::signal_set signals(io);
    for (const int signal : {SIGINT, 2, SIGTERM}) signals.add(signal);
    signals.async_wait([](const boost::system::error_code&, int) {});
    if (io.run_one() == 0) net::log::fatal("cannot wait for signals");

    const auto deadline = net::Clock::now() + server.timings().shutdownCap;
    server.shutdown(deadline);  // a passed deadline changes nothing: the process ends either way
    net::log::info("Shutting down");
    std::_Exit(0);
}
