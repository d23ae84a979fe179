// Where our HTTP/2 session decides otherwise than nghttp2 on purpose: one
// row per divergence the differential check knows, with the client's bytes,
// what ours does and what nghttp2 does, both run on the same bytes here.
// The check's matcher must recognise the row as that divergence and no
// other, so a matcher that grew to excuse more than its case, or a change
// on either side, shows here first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nghttp2_encoder.hpp"
#include "tests/fuzz/http2_diff_check.hpp"

namespace {

using namespace std::literals;
using namespace h2frames;
using h2diff::Decisions;
using h2diff::Divergence;
using h2diff::Kind;
using h2test::Fields;

const char* codeName(std::uint32_t code) {
    switch (code) {
        case 0: return "NO_ERROR";
        case 1: return "PROTOCOL_ERROR";
        case 5: return "STREAM_CLOSED";
        case 6: return "FRAME_SIZE_ERROR";
        case 7: return "REFUSED_STREAM";
        case 9: return "COMPRESSION_ERROR";
        case 11: return "ENHANCE_YOUR_CALM";
        default: return "other";
    }
}

// The decisions that tell the two apart, in a line: answers, resets and
// GOAWAY frames in the order sent (a run of more than three answers, or of
// resets with one code, counted), and the end.
std::string summary(const Decisions& d) {
    std::vector<std::string> parts;
    std::string runName;  // what the run of equal decisions is counted as
    std::vector<std::string> run;
    auto flush = [&] {
        if (run.size() > 3)
            parts.push_back(std::to_string(run.size()) + " " + runName);
        else
            parts.insert(parts.end(), run.begin(), run.end());
        run.clear();
    };
    for (const h2diff::Event& e : d.events) {
        std::string name, one;
        if (e.kind == Kind::answer) {
            name = "answers";
            one = "answer " + std::to_string(e.stream);
        } else if (e.kind == Kind::reset) {
            name = std::string("resets ") + codeName(e.value);
            one = "reset " + std::to_string(e.stream) + " " + codeName(e.value);
        } else if (e.kind == Kind::goAway) {
            one = "goaway " + std::to_string(e.stream) + " " + codeName(e.value);
        } else {
            continue;
        }
        if (name.empty() || name != runName) flush();
        runName = name;
        run.push_back(one);
    }
    flush();
    if (d.ended) parts.push_back("ended");
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : ", ") + p;
    return s;
}

const Fields kPost = {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "localhost"}};

std::string start() { return std::string(kPreface) + frame(SETTINGS, 0, 0) + frame(SETTINGS, ACK, 0); }

std::string headers(h2test::Encoder& encoder, std::uint32_t stream, const Fields& fields, bool endStream) {
    return frame(HEADERS, END_HEADERS | (endStream ? END_STREAM : 0), stream, encoder.encode(fields));
}

// A request's header block in HEADERS and CONTINUATION frames, ending the stream.
std::string blockFrames(std::uint32_t stream, std::string_view block) {
    std::string out;
    std::uint8_t type = HEADERS;
    do {
        const std::string_view piece = block.substr(0, 16384);
        block.remove_prefix(piece.size());
        out += frame(type, (block.empty() ? END_HEADERS : 0) | (type == HEADERS ? END_STREAM : 0), stream, piece);
        type = CONTINUATION;
    } while (!block.empty());
    return out;
}

TEST(Http2Policy, OursAndNghttp2DifferOnPurposeAsTheCheckKnows) {
    struct Row {
        Divergence divergence;
        std::string (*bytes)(h2test::Encoder&);
        const char* ours;
        const char* nghttp2;
    } rows[] = {
        {Divergence::goAwayMaxStream,
         [](h2test::Encoder& e) {
             return start() + headers(e, 1, kPost, false) + frame(GOAWAY, 0, 0, be32(0x7fffffff) + be32(0)) +
                    frame(DATA, END_STREAM, 1, "body");
         },
         "answer 1, ended", "answer 1, goaway 1 PROTOCOL_ERROR, ended"},
        {Divergence::streamErrorBudget,
         [](h2test::Encoder& e) {
             std::string s = start();
             for (std::uint32_t id = 1; id <= 2 * 101; id += 2)
                 s += headers(e, id, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"Upper", "x"}}, true);
             return s;
         },
         "101 resets PROTOCOL_ERROR, goaway 201 ENHANCE_YOUR_CALM, ended", "101 resets PROTOCOL_ERROR"},
        {Divergence::longField,
         [](h2test::Encoder& e) {
             Fields f = kPost;
             f.emplace_back("x-long", std::string(100000, 'v'));  // over 64 KiB Huffman-coded too
             return start() + blockFrames(1, e.encode(f, NGHTTP2_NV_FLAG_NO_INDEX));
         },
         "answer 1", "goaway 1 COMPRESSION_ERROR, ended"},
        {Divergence::goAwayLastStream,
         [](h2test::Encoder& e) {
             // Stream 1 is answered; stream 3's block refers to an index past the table.
             return start() + headers(e, 1, kPost, true) + frame(HEADERS, END_HEADERS | END_STREAM, 3, "\x82\xff\x10"s);
         },
         "answer 1, goaway 1 COMPRESSION_ERROR, ended", "answer 1, goaway 3 COMPRESSION_ERROR, ended"},
        {Divergence::noPrioritiesChanged,
         [](h2test::Encoder&) {
             return start() + frame(SETTINGS, 0, 0, setting(9, 1) + setting(9, 0));
         },
         "goaway 0 PROTOCOL_ERROR, ended", ""},
        {Divergence::skippedStreamId,
         [](h2test::Encoder& e) {
             std::string s = start() + headers(e, 5, kPost, true);  // in order: the encoder's table changes
             return s + headers(e, 3, kPost, true);
         },
         "answer 5, goaway 5 PROTOCOL_ERROR, ended", "answer 5"},
        {Divergence::settingsInOrder,
         [](h2test::Encoder&) { return start() + frame(SETTINGS, 0, 0, setting(2, 2) + setting(2, 1)); },
         "goaway 0 PROTOCOL_ERROR, ended", ""},
        {Divergence::blockOverLimit,
         [](h2test::Encoder& e) {
             // About 1 MiB + 34 KiB of fields of 2000 bytes each.
             Fields f = kPost;
             for (int i = 0; i < 540; ++i) f.emplace_back("x", std::string(2000, '~'));
             return start() + blockFrames(1, e.encode(f, NGHTTP2_NV_FLAG_NO_INDEX));
         },
         "goaway 0 ENHANCE_YOUR_CALM, ended", "answer 1"},
        {Divergence::closedStreamRemembered,
         [](h2test::Encoder& e) {
             // 150 uploads open, then 120 requests ended and answered: nghttp2
             // keeps as many closed streams as the concurrency limit leaves room
             // for (100), ours the last 256 stream ids.
             std::string s = start();
             for (std::uint32_t id = 1; id <= 299; id += 2) s += headers(e, id, kPost, false);
             for (std::uint32_t id = 301; id <= 539; id += 2) s += headers(e, id, kPost, true);
             return s + frame(DATA, 0, 301, "late");
         },
         "270 answers, goaway 539 STREAM_CLOSED, ended", "270 answers"},
        {Divergence::closedStreamForgotten,
         [](h2test::Encoder& e) {
             // Stream 1 ended and answered, then stream 1025: ours remembers
             // the last 256 stream ids, nghttp2 its last closed streams.
             std::string s = start() + headers(e, 1, kPost, true);  // in order: the encoder's table changes
             s += headers(e, 1025, kPost, true);
             return s + frame(DATA, 0, 1, "late");
         },
         "answer 1, answer 1025", "answer 1, answer 1025, goaway 1025 STREAM_CLOSED, ended"},
        {Divergence::oversizeContinuation,
         [](h2test::Encoder& e) {
             const std::string block = e.encode(kPost);
             return start() + frame(HEADERS, END_STREAM, 1, std::string_view(block).substr(0, 2)) +
                    frame(CONTINUATION, END_HEADERS, 1, block.substr(2) + std::string(16384, '\x80'));
         },
         "goaway 0 FRAME_SIZE_ERROR, ended", "goaway 1 COMPRESSION_ERROR, ended"},
        {Divergence::oversizeList,
         [](h2test::Encoder&) {
             // A 4000-byte field kept in the table and referred to 300 times (over the limit by far),
             // then a field that makes the request malformed.
             std::string block = "\x82\x87\x84\x01\x09localhost\x40\x01x\x7f\xa1\x1e"s + std::string(4000, 'v');
             block += std::string(300, '\xbe');
             block += "\x00\x11transfer-encoding\x07"s "chunked";
             return start() + blockFrames(1, block);
         },
         "answer 1", "reset 1 PROTOCOL_ERROR"},
        {Divergence::connectLength,
         [](h2test::Encoder& e) {
             return start() +
                    headers(e, 1, {{":method", "CONNECT"}, {":authority", "a:443"}, {"content-length", "5"}}, false) +
                    frame(DATA, END_STREAM, 1, "abc");
         },
         "answer 1, reset 1 PROTOCOL_ERROR", "answer 1"},
    };
    static_assert(std::size(rows) == h2diff::kDivergences, "a row for every divergence");
    for (const Row& row : rows) {
        const char* name = h2diff::name(row.divergence);
        h2test::Encoder encoder;
        const std::string bytes = row.bytes(encoder);
        const h2diff::Outcome o = h2diff::check(bytes, {});
        EXPECT_EQ(summary(o.perFrame), row.ours) << name;
        EXPECT_EQ(summary(o.theirs), row.nghttp2) << name;
        EXPECT_TRUE(o.selfAgrees) << name;
        EXPECT_TRUE(o.verdict.agree) << name;
        EXPECT_EQ(o.verdict.found, std::vector<Divergence>{row.divergence}) << name;
    }
}

}  // namespace
