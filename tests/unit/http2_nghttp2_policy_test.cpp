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
        case 6: return "FRAME_SIZE_ERROR";
        case 7: return "REFUSED_STREAM";
        case 9: return "COMPRESSION_ERROR";
        case 11: return "ENHANCE_YOUR_CALM";
        default: return "other";
    }
}

// The decisions that tell the two apart, in a line: answers and resets by
// stream (a run of resets with one code counted), the GOAWAY, the end.
std::string summary(const Decisions& d) {
    std::string s;
    auto add = [&](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    std::uint32_t runCode = 0;
    int run = 0;
    auto flush = [&] {
        if (run > 3) add(std::to_string(run) + " resets " + codeName(runCode));
        run = 0;
    };
    std::vector<std::string> pendingResets;
    for (const h2diff::Event& e : d.events) {
        if (e.kind == Kind::reset) {
            if (run > 0 && e.value != runCode) {
                if (run <= 3)
                    for (const std::string& r : pendingResets) add(r);
                flush();
                pendingResets.clear();
            }
            runCode = e.value;
            ++run;
            pendingResets.push_back("reset " + std::to_string(e.stream) + " " + codeName(e.value));
            continue;
        }
        if (e.kind != Kind::answer && e.kind != Kind::goAway) continue;
        if (run > 0) {
            if (run <= 3)
                for (const std::string& r : pendingResets) add(r);
            flush();
            pendingResets.clear();
        }
        if (e.kind == Kind::answer) add("answer " + std::to_string(e.stream));
        if (e.kind == Kind::goAway) add("goaway " + std::to_string(e.stream) + " " + codeName(e.value));
    }
    if (run > 0 && run <= 3)
        for (const std::string& r : pendingResets) add(r);
    flush();
    if (d.ended) add("ended");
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
        {Divergence::unfinishedBlock,
         [](h2test::Encoder&) {
             // The input ends inside a block whose first field is already malformed.
             return start() + frame(HEADERS, END_STREAM, 1, "\x82\x40\x01Q\x01x"s);
         },
         "", "reset 1 PROTOCOL_ERROR"},
        {Divergence::oversizeContinuation,
         [](h2test::Encoder& e) {
             const std::string block = e.encode(kPost);
             return start() + frame(HEADERS, END_STREAM, 1, std::string_view(block).substr(0, 2)) +
                    frame(CONTINUATION, END_HEADERS, 1, block.substr(2) + std::string(16384, '\x80'));
         },
         "goaway 0 FRAME_SIZE_ERROR, ended", "goaway 1 COMPRESSION_ERROR, ended"},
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
