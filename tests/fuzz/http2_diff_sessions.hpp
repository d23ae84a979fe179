// The two servers of the differential HTTP/2 check, fed the same client
// bytes in the same reads: our session, and nghttp2's server session set to
// our limits. Neither sees a clock of the machine: ours gets one fixed time
// for every read (its budgets refill by time, and a run of the same bytes
// must not depend on how fast it ran), nghttp2's reset budget does not
// refill. No libFuzzer here: the unit tests replay the kept inputs with it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http2_diff_decisions.hpp"
#include "net/http/http2/session.hpp"
#include "net/http/http2/limits.hpp"
#include "net/http/router.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/ok_router.hpp"

namespace h2diff {

// The time of every read: any fixed point will do, as long as it is the
// same for every read of every run.
inline const net::Clock::time_point kNow = net::Clock::time_point{} + std::chrono::hours(1);

inline const net::Router& router() { return testing_support::okRouter(); }

// A read as its own heap block of exactly its size, so that ASan sees a
// read past its end.
inline std::unique_ptr<char[]> exactCopy(std::string_view bytes) {
    auto copy = std::make_unique<char[]>(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// What ours sends before reading anything: nghttp2 is set up from it.
inline std::string oursFirst() {
    net::http2::Session first(router(), kNow);
    std::string out;
    first.send(out);
    return out;
}

// Ours, reading `bytes` in reads ending at `ends` (the last at its size),
// sending after each, or with `sendEach` false only after the last (or
// when the session ends): what it sends when depends on when it may send (a
// stream whose answer went out no longer counts against the concurrency
// limit), what it reads must not depend on how the bytes were cut.
inline Decisions runOurs(std::string_view bytes, const std::vector<std::size_t>& ends, bool sendEach = true) {
    Decisions d;
    net::http2::Session session(router(), kNow);
    std::string out;
    session.send(out);
    readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::string_view piece = bytes.substr(at, ends[i] - at);
        const auto copy = exactCopy(piece);
        at = ends[i];
        const bool open = session.receive({copy.get(), piece.size()}, kNow);
        const bool last = !open || i + 1 == ends.size();
        if (sendEach || last) {
            out.clear();
            session.send(out);
            readDecisions(out, static_cast<int>(i + 1), d);
        }
        if (!open || ((sendEach || last) && !session.alive())) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    return d;
}

// nghttp2 as a server answering every request at the end of its header
// block, with ours' settings and, where it has an option for one, ours'
// limits.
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
        nghttp2_option_set_max_continuations(option, net::http2::kMaxContinuations);
        nghttp2_option_set_max_settings(option, net::http2::kMaxSettingsEntries);
        nghttp2_option_set_max_outbound_ack(option, net::http2::kMaxQueuedAcks);
        // Ours refills its reset budget by the time it is given, which is
        // fixed: nghttp2's must not refill by the machine's clock either.
        nghttp2_option_set_stream_reset_rate_limit(option, static_cast<std::uint64_t>(net::http2::kResetBurst), 0);
        if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) std::abort();
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        // The same SETTINGS and connection window as ours sends first.
        std::vector<h2frames::Frame> frames;
        h2frames::parseFrames(oursFirst, frames);
        for (const h2frames::Frame& f : frames) {
            if (f.type == h2frames::SETTINGS && !(f.flags & h2frames::ACK)) {
                std::vector<nghttp2_settings_entry> entries;
                for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
                    entries.push_back({static_cast<std::int32_t>(static_cast<unsigned char>(f.payload[at]) << 8 |
                                                                 static_cast<unsigned char>(f.payload[at + 1])),
                                       f.word(at + 2)});
                if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0)
                    std::abort();
            } else if (f.type == h2frames::WINDOW_UPDATE && f.stream == 0) {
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

    // Streams with a header list, request or trailers, larger than ours
    // takes (counted as SETTINGS_MAX_HEADER_LIST_SIZE counts).
    std::vector<std::uint32_t> oversizeLists() const {
        std::vector<std::uint32_t> streams;
        for (const auto& [key, bytes] : listBytes_)
            if (bytes > net::http2::kMaxHeaderListSize && (streams.empty() || streams.back() != key / 2))
                streams.push_back(static_cast<std::uint32_t>(key / 2));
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
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* server = static_cast<Nghttp2Server*>(self);
        const bool trailers = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
        server->listBytes_[std::uint64_t{static_cast<std::uint32_t>(frame->hd.stream_id)} * 2 + trailers] +=
            nameLength + valueLength + 32;
        if (trailers) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        std::uint8_t& seen =
            server->requestFields_[static_cast<std::uint32_t>(frame->hd.stream_id)];
        if (n == ":method" && v == "CONNECT") seen |= kConnect;
        if (n == "content-length") seen |= kLength;
        return 0;
    }

    static constexpr std::uint8_t kConnect = 1, kLength = 2;
    nghttp2_session* session_ = nullptr;
    std::map<std::uint32_t, std::uint8_t> requestFields_;
    std::map<std::uint64_t, std::uint64_t> listBytes_;  // by stream * 2 + (trailers)
};

inline Decisions runNghttp2(std::string_view bytes, const std::vector<std::size_t>& ends) {
    Decisions d;
    Nghttp2Server server(oursFirst());
    std::string out;
    server.send(out);
    readDecisions(out, 0, d);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const bool open = server.receive(bytes.substr(at, ends[i] - at));
        at = ends[i];
        out.clear();
        server.send(out);
        readDecisions(out, static_cast<int>(i + 1), d);
        if (!open || !server.alive()) {
            d.ended = true;
            d.endRound = static_cast<int>(i + 1);
            break;
        }
    }
    d.connectWithLength = server.connectWithLength();
    d.oversizeLists = server.oversizeLists();
    return d;
}

// The reads the two servers are compared on: the connection preface, then
// one read per frame, but a header block (HEADERS and its CONTINUATION
// frames, and a frame that breaks it off) in one read, so that no read ends
// inside a frame or a header block. What follows the last such end (a frame
// cut short, a block the input ends in) is in no read: the bytes compared
// end there. Without the preface at its start the input is one read: both
// judge the preface on its first bytes.
inline std::vector<std::size_t> frameReads(std::string_view bytes) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    if (bytes.starts_with(h2frames::kPreface)) {
        at = h2frames::kPreface.size();
        ends.push_back(at);
        bool inBlock = false;
        std::uint32_t blockStream = 0;
        while (bytes.size() - at >= net::http2::kFrameHeaderSize) {
            const net::http2::FrameHeader h = net::http2::parseFrameHeader(bytes.data() + at);
            if (bytes.size() - at - net::http2::kFrameHeaderSize < h.length) break;
            at += net::http2::kFrameHeaderSize + h.length;
            if (inBlock) {
                // A CONTINUATION of the block goes on with it; any other frame ends it.
                inBlock = h.type == h2frames::CONTINUATION && h.stream == blockStream && !(h.flags & h2frames::END_HEADERS);
            } else if ((h.type == h2frames::HEADERS || h.type == h2frames::PUSH_PROMISE) &&
                       !(h.flags & h2frames::END_HEADERS)) {
                inBlock = true;
                blockStream = h.stream;
            }
            if (!inBlock) ends.push_back(at);
        }
    } else {
        ends.push_back(bytes.size());
    }
    return ends;
}

}  // namespace h2diff
