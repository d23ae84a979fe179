// Feeds one HTTP/2 server session what `h2load -c 1 -m 16` sends: the
// preface, its SETTINGS, then requests 16 at a time (each batch one
// receive, answered by one send, as the connection does). The header
// blocks come from nghttp2's encoder, so from the second request on they
// are indexed fields, as h2load's are. The driver's own work per request is
// a copy of the 14-byte frame.
//
// For instruction counts, run it twice under callgrind and take the
// difference per request, which leaves out start-up:
//   valgrind --tool=callgrind build/release/bench/h2_session_driver 20000
//   valgrind --tool=callgrind build/release/bench/h2_session_driver 40000
//
// Usage: h2_session_driver [REQUESTS [BATCH]]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "net/http/handler.hpp"
#include "net/http/http2/frames.hpp"
#include "net/http/http2/session.hpp"
#include "net/http/router.hpp"

namespace {

namespace h2 = net::http2;

nghttp2_nv field(const char* name, const char* value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::string_view(name).size(),
            std::string_view(value).size(), NGHTTP2_NV_FLAG_NONE};
}

// Counts the HEADERS frames in what the server sent.
std::size_t answers(std::string_view out) {
    std::size_t count = 0;
    while (out.size() >= h2::kFrameHeaderSize) {
        const h2::FrameHeader h = h2::parseFrameHeader(out.data());
        if (h.type == h2::kHeaders) ++count;
        out.remove_prefix(h2::kFrameHeaderSize + h.length);
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 20000;
    const long batch = argc > 2 ? std::atol(argv[2]) : 16;
    if (requests <= 0 || batch <= 0) {
        std::fprintf(stderr, "usage: %s [REQUESTS [BATCH]]\n", argv[0]);
        return 2;
    }

    net::Router router;
    router.handle("/", [](net::Response&, const net::Request&) {});
    net::http2::Session session(router, net::Clock::now());

    nghttp2_hd_deflater* deflater = nullptr;
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) return 1;
    nghttp2_nv request[] = {field(":method", "GET"), field(":path", "/"), field(":scheme", "https"),
                            field(":authority", "127.0.0.1:8080"), field("user-agent", "h2load nghttp2/1.52.0")};

    std::string in(h2::kPreface);
    // SETTINGS: ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 2^30-1; a connection WINDOW_UPDATE; then the ACK.
    h2::appendFrameHeader(in, 12, h2::kSettings, 0, 0);
    h2::appendSetting(in, 0x2, 0);
    h2::appendSetting(in, 0x4, 0x3fffffff);
    h2::appendWindowUpdate(in, 0, 0x3ffe0000);
    h2::appendFrameHeader(in, 0, h2::kSettings, h2::kAck, 0);

    std::string out;
    session.send(out);
    if (!session.receive(in)) return 1;
    out.clear();
    session.send(out);

    // From the second request on, h2load's blocks are the same bytes (all
    // fields indexed): encode two, and reuse the second.
    std::string blocks[2];
    for (std::string& b : blocks) {
        std::uint8_t bytes[256];
        const auto n = nghttp2_hd_deflate_hd(deflater, bytes, sizeof bytes, request, std::size(request));
        if (n < 0) return 1;
        b.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }

    std::uint32_t nextStream = 1;
    std::size_t answered = 0;
    for (long done = 0; done < requests;) {
        in.clear();
        for (long i = 0; i < batch && done < requests; ++i, ++done) {
            const std::string& b = blocks[done == 0 ? 0 : 1];
            h2::appendFrameHeader(in, b.size(), h2::kHeaders, h2::kEndStream | h2::kEndHeaders, nextStream);
            in += b;
            nextStream += 2;
        }
        out.clear();
        if (!session.receive(in)) return 1;
        session.send(out);
        answered += answers(out);
        if (nextStream > 0x7fff0000u) break;  // stream ids run out
    }
    nghttp2_hd_deflate_del(deflater);
    std::printf("%zu answers, %zu open streams\n", answered, session.openStreams());
    return answered == static_cast<std::size_t>(requests) ? 0 : 1;
}
