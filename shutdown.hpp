// The orderly shutdown the entry point hands its thread to.
#pragma once

#include "net/server/server.hpp"

// Waits for SIGINT or SIGTERM, shuts the server down within its shutdown
// cap (Timings::shutdownCap), logs "Shutting down" and ends the process with
// status 0. Never returns.
[[noreturn]] void waitForShutdown(net::Server& server);
