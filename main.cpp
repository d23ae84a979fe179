// trivane: an HTTPS endpoint that answers every request with 200 and an empty body.
#include <chrono>
#include <thread>

#include <tlscipher/tls-config.hpp>

#include "net/base/log.hpp"
#include "net/http/router.hpp"
#include "net/server/server.hpp"
#include "net/tls/tls_ids.hpp"
#include "shutdown.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8080;
// Every time the service keeps to, in one place.
constexpr net::Timings kTimings{
    .readTimeout = 3s,         // also the header-read and idle time-outs
    .writeTimeout = 3s,        // a handshake must finish within the smaller of the two
    .goAwayGrace = 1s,         // HTTP/2 told to go away: after its last stream, for requests in flight
    .linger = 500ms,           // a closing connection waits this long for the peer's close
    .finalGoAwayLead = 250ms,  // the final GOAWAY goes out this long before the shutdown's deadline
    .freshLimit = 5s,          // a shutdown closes connections without a first request for this long
    .shutdownCap = 3s,         // from the signal to the exit
};
constexpr const char* kCertFile = "/certs/servercert.pem";
constexpr const char* kKeyFile = "/certs/serverkey.pem";
constexpr const char* kComponent = "server";

// The settings package's curves go to the server as they are: both speak IANA group codes.
static_assert(tlscipher::kX25519 == net::tlsid::kX25519.code && tlscipher::kP256 == net::tlsid::kSecp256r1.code &&
              tlscipher::kP384 == net::tlsid::kSecp384r1.code && tlscipher::kP521 == net::tlsid::kSecp521r1.code);

void defaultHandler(net::Response& response, const net::Request&) { response.status = 200; }

}  // namespace

int main() {
    auto* router = new net::Router();  // lives until the process ends, like the server
    router->handle("/", defaultHandler);

    const tlscipher::Version minVersion = tlscipher::GetMinVersion(kComponent);
    const tlscipher::Version maxVersion = tlscipher::GetMaxVersion(kComponent);
    const std::vector<tlscipher::CurveID> curves = tlscipher::GetCurvePreferences(kComponent);

    net::ServerOptions options;
    options.port = kPort;
    options.handler = router;
    options.timings = kTimings;
    options.tls.minVersion = minVersion;
    options.tls.maxVersion = maxVersion;
    options.tls.groups.assign(curves.begin(), curves.end());
    options.certFile = kCertFile;
    options.keyFile = kKeyFile;
    auto* server = new net::Server(std::move(options));

    std::thread([server] {
        net::log::info("Starting TLS server");
        const net::ServeResult result = server->listenAndServeTLS();
        if (result.serverClosed) return;  // the shutdown decides the exit
        net::log::fatal(result.error);
    }).detach();

    waitForShutdown(*server);
}
