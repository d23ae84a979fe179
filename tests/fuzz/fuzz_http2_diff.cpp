// Our HTTP/2 session against nghttp2's server session, on the same bytes.
//
// The fuzz input drives a generator (http2_diff_generator.hpp) that writes
// what a client could send: the connection preface and a sequence of frames
// (requests well-formed and malformed, encoded by nghttp2's HPACK encoder,
// padded, with priority, split into CONTINUATION frames; DATA, RST_STREAM,
// PING, SETTINGS, WINDOW_UPDATE, PRIORITY, GOAWAY, PUSH_PROMISE and unknown
// frames; stream ids rising, repeated, backwards, even or idle; lengths a
// little wrong).
// Both sessions get the bytes in the same reads and send after each, as the
// connection does. What each sent is read as decisions: which streams got an
// answer, which an RST_STREAM with which code, the GOAWAY frames (code and
// last-stream-id), WINDOW_UPDATE credit, acknowledgements, and whether the
// connection ends. A difference that no rule in http2_diff_rules.hpp
// explains stops the run, printing the frames and both decision sets.
//
// At exit the target prints which decisions the run reached and how often
// each rule fired, so a run shows what it covered (the reports are in
// http2_diff_report.hpp).
//
// Protocol errors are logged to stderr; run with -close_fd_mask=2 (findings
// are printed to stdout).
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http2_diff_decisions.hpp"
#include "http2_diff_generator.hpp"
#include "http2_diff_report.hpp"
#include "http2_diff_rules.hpp"
#include "net/http/http2/http2.hpp"
#include "tests/support/h2_frames.hpp"

namespace {

using namespace h2frames;
using h2client::Generator;
using h2client::Script;
using h2diff::Decisions;
using h2report::listKinds;
using h2report::print;
using h2report::report;
using h2report::Tally;

// ---------------------------------------------------------------------------
// Reads: how the bytes reach the servers

std::vector<std::size_t> cutIntoReads(const Script& script, std::uint8_t mode, std::string_view seed) {
    std::vector<std::size_t> ends;
    const std::size_t size = script.bytes.size();
    fuzz::Splitter splitter(seed, 0x5eed);
    switch (mode % 4) {
        case 0: break;  // one read
        case 1:         // one read per step
            for (std::size_t i = 1; i < script.steps.size(); ++i)
                if (script.steps[i].offset > 0 && script.steps[i].offset < size) ends.push_back(script.steps[i].offset);
            break;
        case 2:  // pieces of any size (the first few thousand; then the rest at once)
            for (std::size_t at = 0; at < size && ends.size() < 2000;) {
                at += splitter.pieceLength(size - at);
                if (at < size) ends.push_back(at);
            }
            break;
        default:  // reads that end between steps, a few steps each
            for (std::size_t i = 1; i < script.steps.size(); ++i)
                if ((splitter.next() & 3) == 0 && script.steps[i].offset < size) ends.push_back(script.steps[i].offset);
            break;
    }
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    ends.push_back(size);
    return ends;
}

// ---------------------------------------------------------------------------
// The two servers

Decisions runOurs(std::string_view bytes, const std::vector<std::size_t>& ends) {
    Decisions d;
    net::http2::Session session(fuzz::router(), "fuzz");
    std::string out;
    session.send(out);
    h2diff::readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const fuzz::ExactCopy piece(bytes.substr(at, ends[i] - at));
        at = ends[i];
        const bool open = session.receive(piece.view());
        out.clear();
        session.send(out);
        h2diff::readDecisions(out, static_cast<int>(i + 1), d);
        if (!open || !session.alive()) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    return d;
}

// nghttp2 as a server answering every request at the end of its header
// block, with ours' settings.
class Nghttp2Server {
public:
    explicit Nghttp2Server(std::string_view oursFirst) {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrame);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
        // H2DIFF_VERBOSE=1 shows why nghttp2 refused what it did, when looking into a finding.
        if (verbose()) nghttp2_session_callbacks_set_error_callback2(callbacks, &onError);
        nghttp2_option* option;
        nghttp2_option_new(&option);
        nghttp2_option_set_max_reserved_remote_streams(option, 0);
        if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) std::abort();
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        // The same SETTINGS and connection window as ours sends first.
        std::vector<h2frames::Frame> frames;
        h2frames::parseFrames(oursFirst, frames);
        for (const h2frames::Frame& f : frames) {
            if (f.type == SETTINGS && !(f.flags & ACK)) {
                std::vector<nghttp2_settings_entry> entries;
                for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
                    entries.push_back({static_cast<std::int32_t>(static_cast<unsigned char>(f.payload[at]) << 8 |
                                                                 static_cast<unsigned char>(f.payload[at + 1])),
                                       f.word(at + 2)});
                if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0)
                    std::abort();
            } else if (f.type == WINDOW_UPDATE && f.stream == 0) {
                if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                          static_cast<std::int32_t>(65535 + f.word(0))) != 0)
                    std::abort();
            }
        }
    }
    ~Nghttp2Server() { nghttp2_session_del(session_); }
    Nghttp2Server(const Nghttp2Server&) = delete;
    Nghttp2Server& operator=(const Nghttp2Server&) = delete;

    // False when the session failed (it sends no GOAWAY then).
    bool receive(std::string_view bytes) {
        const auto n =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (n < 0 && verbose()) std::printf("  nghttp2 failed: %s\n", nghttp2_strerror(static_cast<int>(n)));
        return n >= 0;
    }
    void send(std::string& out) {
        for (;;) {
            const std::uint8_t* data;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) return;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
    bool alive() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

    // Streams whose request was a CONNECT with a content-length, which nghttp2 does not hold it to.
    std::vector<std::uint32_t> connectWithLength() const {
        std::vector<std::uint32_t> streams;
        for (const auto& [stream, seen] : requestFields_)
            if (seen == (kConnect | kLength)) streams.push_back(stream);
        return streams;
    }

private:
    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        static constexpr char status[] = ":status", ok[] = "200", length[] = "content-length", zero[] = "0";
        nghttp2_nv answer[] = {
            {(std::uint8_t*)status, (std::uint8_t*)ok, sizeof status - 1, sizeof ok - 1, NGHTTP2_NV_FLAG_NONE},
            {(std::uint8_t*)length, (std::uint8_t*)zero, sizeof length - 1, sizeof zero - 1, NGHTTP2_NV_FLAG_NONE},
        };
        nghttp2_submit_response(session, frame->hd.stream_id, answer, std::size(answer), nullptr);
        return 0;
    }

    static bool verbose() {
        static const bool on = std::getenv("H2DIFF_VERBOSE") != nullptr;
        return on;
    }
    static int onError(nghttp2_session*, int code, const char* message, std::size_t length, void*) {
        std::printf("  nghttp2: %.*s (%s)\n", static_cast<int>(length), message, nghttp2_strerror(code));
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                        const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        std::uint8_t& seen =
            static_cast<Nghttp2Server*>(self)->requestFields_[static_cast<std::uint32_t>(frame->hd.stream_id)];
        if (n == ":method" && v == "CONNECT") seen |= kConnect;
        if (n == "content-length") seen |= kLength;
        return 0;
    }

    static constexpr std::uint8_t kConnect = 1, kLength = 2;
    nghttp2_session* session_ = nullptr;
    std::map<std::uint32_t, std::uint8_t> requestFields_;
};

Decisions runNghttp2(std::string_view bytes, const std::vector<std::size_t>& ends, std::string_view oursFirst) {
    Decisions d;
    Nghttp2Server server(oursFirst);
    std::string out;
    server.send(out);
    h2diff::readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const bool open = server.receive(bytes.substr(at, ends[i] - at));
        at = ends[i];
        out.clear();
        server.send(out);
        h2diff::readDecisions(out, static_cast<int>(i + 1), d);
        if (!open || !server.alive()) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    d.connectWithLength = server.connectWithLength();
    return d;
}

// How often each decision and each rule came up, printed at exit.
Tally tally;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t readMode = in.ConsumeIntegral<std::uint8_t>();
    const Script script = Generator(in).make();
    const std::vector<std::size_t> ends =
        cutIntoReads(script, readMode, std::string_view(reinterpret_cast<const char*>(data), size));

    // H2DIFF_DUMP=FILE keeps the bytes the client sent, for a look with other tools.
    if (const char* dump = std::getenv("H2DIFF_DUMP")) {
        if (std::FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(script.bytes.data(), 1, script.bytes.size(), f);
            std::fclose(f);
        }
    }

    // What ours sends before reading anything sets up nghttp2 the same way.
    std::string oursFirst;
    {
        net::http2::Session first(fuzz::router(), "fuzz");
        first.send(oursFirst);
    }
    Decisions ours = runOurs(script.bytes, ends);
    Decisions theirs = runNghttp2(script.bytes, ends, oursFirst);
    ++tally.runs;
    tally.count(ours, 0);
    tally.count(theirs, 1);
    if (ours.sameAs(theirs)) return listKinds(data, size, ours, theirs, {}), 0;

    const h2diff::Wire wire = h2diff::readWire(script.bytes, ends);
    Decisions oursSeen = ours, theirsSeen = theirs;
    std::vector<std::size_t> fired;
    for (std::size_t i = 0; i < std::size(h2diff::kRules); ++i)
        if (h2diff::kRules[i].apply(wire, oursSeen, theirsSeen)) fired.push_back(i);
    if (oursSeen.sameAs(theirsSeen)) {
        ++tally.differed;
        for (const std::size_t i : fired) ++tally.rules[i];
        listKinds(data, size, ours, theirs, fired);
        return 0;
    }
    report(script, ends, wire, ours, theirs);
    if (!fired.empty()) {
        std::printf("rules that applied but did not explain all of it:");
        for (const std::size_t i : fired) std::printf(" %s", h2diff::kRules[i].name);
        std::printf("\n");
        print("ours, after the rules", oursSeen);
        print("nghttp2, after the rules", theirsSeen);
    }
    std::fflush(stdout);
    __builtin_trap();
}
