// An HTTP/2 server session fed the client preface and then the input, in
// pieces cut by a generator seeded from the input, sending after each piece
// as the connection does. An input that itself starts with "PRI " is fed
// as it is, so broken prefaces are tried too.
//
// The session must neither crash nor leak, what it sends must be whole
// frames, and its count of open streams must stay within the limit it
// announces. When the input is whole frames and the session
// is still up at its end, the client then resets every stream it opened:
// afterwards no stream may be counted as open (a lost close would keep the
// connection from ever going idle).
//
// Protocol errors are logged to stderr; run with -close_fd_mask=2.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/http/handler.hpp"
#include "net/http/http2/session.hpp"
#include "net/http/router.hpp"
#include "tests/support/h2_frames.hpp"

namespace {

using h2frames::kPreface;
using net::http2::FrameHeader;
using net::http2::kFrameHeaderSize;
using net::http2::parseFrameHeader;

// Frames as the server wrote them: 9-byte headers, each followed by exactly
// its payload. `offset` moves over the whole frames in `out`.
void checkFrames(const std::string& out, std::size_t& offset) {
    while (out.size() - offset >= kFrameHeaderSize) {
        const FrameHeader h = parseFrameHeader(out.data() + offset);
        FUZZ_CHECK(h.type <= net::http2::kContinuation);  // the server sends standard frame types only
        FUZZ_CHECK((out[offset + 5] & 0x80) == 0);        // reserved bit
        FUZZ_CHECK(out.size() - offset - kFrameHeaderSize >= h.length);
        offset += kFrameHeaderSize + h.length;
    }
    FUZZ_CHECK(offset == out.size());  // send() hands over whole frames only
}

// The stream ids of the HEADERS frames in `in`; false unless `in` is a
// sequence of whole frames.
bool streamsOpenedBy(std::string_view in, std::vector<std::uint32_t>& ids) {
    std::size_t at = 0;
    while (in.size() - at >= kFrameHeaderSize) {
        const FrameHeader h = parseFrameHeader(in.data() + at);
        if (in.size() - at - kFrameHeaderSize < h.length) return false;
        if (h.type == net::http2::kHeaders && h.stream != 0) ids.push_back(h.stream);
        at += kFrameHeaderSize + h.length;
    }
    return at == in.size();
}

std::string resetFrames(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string frames;
    for (const std::uint32_t id : ids)
        frames += h2frames::frame(h2frames::RST_STREAM, 0, id, h2frames::be32(0x8));  // CANCEL
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    net::http2::Session session(fuzz::router(), fuzz::kFixedNow);

    std::string out;
    std::size_t checked = 0;
    session.send(out);
    checkFrames(out, checked);

    bool open = true;
    if (!input.starts_with("PRI ")) {
        const fuzz::ExactCopy preface(kPreface);
        open = session.receive(preface.view(), fuzz::kFixedNow);
        FUZZ_CHECK(open);
        session.send(out);
        checkFrames(out, checked);
    }

    fuzz::Splitter splitter(input);
    for (std::size_t at = 0; open && at < input.size() && session.alive();) {
        const std::size_t n = splitter.pieceLength(input.size() - at);
        const fuzz::ExactCopy piece(input.substr(at, n));
        at += n;
        open = session.receive(piece.view(), fuzz::kFixedNow);
        // The count drives the idle timeouts; it can never exceed the
        // concurrency the server announces (250), or it has lost a close.
        FUZZ_CHECK(session.openStreams() <= 250);
        session.send(out);
        checkFrames(out, checked);
        // Keep the output from growing without bound on long inputs.
        if (out.size() > (1u << 20)) {
            out.clear();
            checked = 0;
        }
    }

    std::vector<std::uint32_t> opened;
    const std::string_view frames =
        input.starts_with("PRI ") ? (input.starts_with(kPreface) ? input.substr(kPreface.size()) : std::string_view())
                                  : input;
    if (open && session.alive() && !frames.empty() && streamsOpenedBy(frames, opened) && opened.size() <= 4096) {
        const fuzz::ExactCopy resets(resetFrames(opened));
        open = session.receive(resets.view(), fuzz::kFixedNow);
        session.send(out);
        checkFrames(out, checked);
        if (open && session.alive()) FUZZ_CHECK(session.openStreams() == 0);
    }

    // Closing as the server does at shutdown, chosen by the input: a notice,
    // then the final GOAWAY.
    const std::uint64_t ending = splitter.next();
    if (open && session.alive() && (ending & 1)) {
        session.noticeShutdown(fuzz::kFixedNow);
        session.send(out);
        checkFrames(out, checked);
        session.noticeDeadline(fuzz::kFixedNow);
        session.send(out);
        checkFrames(out, checked);
        session.endNow(out);
        checkFrames(out, checked);
    }
    return 0;
}
