// A client of the HTTP/2 session in process, for the session's unit tests:
// it hands the session bytes and reads back the frames it sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/http2/session.hpp"
#include "net/http/router.hpp"
#include "net/server/violation_log.hpp"
#include "nghttp2_encoder.hpp"
#include "tests/support/h2_frames.hpp"

namespace h2session {

using h2test::Encoder;
using h2test::Fields;
namespace h2 = net::http2;

using namespace h2frames;  // frame types and flags, frame writers

inline std::vector<Frame> parse(std::string_view bytes) {
    std::vector<Frame> frames;
    EXPECT_TRUE(h2frames::parseFrames(bytes, frames)) << "output ends inside a frame";
    return frames;
}

// Joins frames. A braced list is evaluated in order, which matters: each
// header block changes the encoder's table.
inline std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

inline const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "localhost"}};

inline Fields request(std::string method, std::string path, Fields extra = {}) {
    Fields f = {
        {":method", std::move(method)}, {":scheme", "https"}, {":path", std::move(path)}, {":authority", "localhost"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// A client in process: bytes to the session, frames back. Its violations
// are logged as a connection from 192.0.2.1:4000 logs them.
class Client : private h2::ViolationListener {
public:
    // `acknowledge`: whether the client acknowledges the server's SETTINGS at once.
    explicit Client(bool acknowledge = true) : session_(router_, net::Clock::now(), this) {
        router_.handle("/", [](net::Response&, const net::Request&) {});
        const std::string start =
            std::string(kPreface) + frame(SETTINGS, 0, 0) + (acknowledge ? frame(SETTINGS, ACK, 0) : "");
        EXPECT_TRUE(feed(start));
        const auto frames = take();
        EXPECT_EQ(frames.size(), 3u);  // SETTINGS, WINDOW_UPDATE, our ACK
    }

    h2::Session& session() { return session_; }
    Encoder& encoder() { return encoder_; }

    // Hands the bytes over in one piece, as if they arrived at `now`, and
    // sends; what the session returned.
    bool feed(std::string_view bytes, net::Clock::time_point now = net::Clock::now()) {
        const bool ok = session_.receive(bytes, now);
        session_.send(out_);
        return ok;
    }
    std::string headers(std::uint32_t stream, const Fields& fields, bool endStream = true, std::uint8_t more = 0) {
        return frame(HEADERS, END_HEADERS | (endStream ? END_STREAM : 0) | more, stream, encoder_.encode(fields));
    }
    // Frames sent since the last call.
    std::vector<Frame> take() {
        auto frames = parse(out_);
        out_.clear();
        return frames;
    }

private:
    void violation(std::string_view reason, net::Clock::time_point now) override {
        net::logViolation({boost::asio::ip::make_address("192.0.2.1"), 4000}, reason, now);
    }

    net::Router router_;
    h2::Session session_;
    Encoder encoder_;
    std::string out_;
};

inline std::vector<Frame> ofType(const std::vector<Frame>& frames, std::uint8_t type) {
    std::vector<Frame> out;
    for (const Frame& f : frames)
        if (f.type == type) out.push_back(f);
    return out;
}

inline bool answered(const std::vector<Frame>& frames, std::uint32_t stream) {
    for (const Frame& f : frames)
        if (f.type == HEADERS && f.stream == stream && (f.flags & END_STREAM)) return true;
    return false;
}

}  // namespace h2session
