// The HTTP/2 session fed bytes in process: what the end-to-end tests cannot
// easily reach. Here the frames that end a connection or reset a stream,
// the input it lets pass, and its answers (status, location, the table size
// the client asks for). The shared client is in h2_session_client.hpp.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "h2_session_client.hpp"

namespace {

using namespace std::literals;
using namespace h2session;

// ---------------------------------------------------------------------------
// Connection errors

TEST(Http2Session, ConnectionErrorsSendOneGoAwayAndEnd) {
    // Encoded by an encoder of its own rather than the client's. That is enough for the one row
    // using it, where the connection ends before a second header block could depend on the table.
    const std::string get1 = Encoder().encode(kGet);
    struct Case {
        const char* what;
        // A row's whole vector is built before its first step is fed, so header blocks must be
        // encoded in the order they are sent, as HPACK's table can change with each one. A braced
        // list ensures this because its elements are evaluated left to right; the operands of +
        // have no such order.
        std::function<std::vector<std::string>(Client&)> steps;  // fed one after another, sending in between
        std::uint32_t code;
        bool acknowledge = true;
    } cases[] = {
        {"frame longer than 16384 bytes",
         [](Client&) { return std::vector{frame(0xfa, 0, 0, std::string(16385, 'x'))}; }, h2::kFrameSizeError},
        {"PRIORITY of 4 bytes", [](Client&) { return std::vector{frame(PRIORITY, 0, 1, "\0\0\0\0"s)}; },
         h2::kFrameSizeError},
        {"PRIORITY depending on its own stream",
         [](Client&) { return std::vector{frame(PRIORITY, 0, 3, be32(3) + "\x10")}; }, h2::kProtocolError},
        {"request HEADERS depending on its own stream",
         [](Client& c) {
             // With the priority flag the payload starts with four bytes of dependency and one of
             // weight, and the header block follows. The dependency names stream 1, the stream
             // that carries the frame; the block itself is a valid request.
             return std::vector{frame(HEADERS, END_HEADERS | END_STREAM | PRIORITY_FLAG, 1,
                                      be32(1) + "\x10" + c.encoder().encode(kGet))};
         },
         h2::kProtocolError},
        {"RST_STREAM on an idle stream", [](Client&) { return std::vector{frame(RST_STREAM, 0, 5, be32(8))}; },
         h2::kProtocolError},
        {"WINDOW_UPDATE of 3 bytes", [](Client&) { return std::vector{frame(WINDOW_UPDATE, 0, 0, "\0\0\1"s)}; },
         h2::kFrameSizeError},
        {"WINDOW_UPDATE on an idle stream", [](Client&) { return std::vector{frame(WINDOW_UPDATE, 0, 7, be32(1))}; },
         h2::kProtocolError},
        {"zero WINDOW_UPDATE on an open stream",
         [](Client& c) {
             // The request is left without END_STREAM, so stream 1 is still open after its answer
             // when the zero increment arrives. The expected outcome is the end of the connection,
             // not just a reset of the stream.
             return std::vector{c.headers(1, kGet, false), frame(WINDOW_UPDATE, 0, 1, be32(0))};
         },
         h2::kProtocolError},
        {"connection window past 2^31-1",
         [](Client&) { return std::vector{frame(WINDOW_UPDATE, 0, 0, be32(0x7fffffff))}; }, h2::kFlowControlError},
        {"INITIAL_WINDOW_SIZE of 2^31",
         [](Client&) { return std::vector{frame(SETTINGS, 0, 0, setting(4, 0x80000000u))}; }, h2::kFlowControlError},
        {"MAX_FRAME_SIZE below 16384", [](Client&) { return std::vector{frame(SETTINGS, 0, 0, setting(5, 16383))}; },
         h2::kProtocolError},
        {"MAX_FRAME_SIZE of 2^24", [](Client&) { return std::vector{frame(SETTINGS, 0, 0, setting(5, 1u << 24))}; },
         h2::kProtocolError},
        {"SETTINGS ACK with a payload", [](Client&) { return std::vector{frame(SETTINGS, ACK, 0, setting(3, 1))}; },
         h2::kFrameSizeError},
        {"a second SETTINGS ACK", [](Client&) { return std::vector{frame(SETTINGS, ACK, 0)}; }, h2::kProtocolError},
        {"33 settings in one frame",
         [](Client&) {
             // At 6 bytes an entry this is 198 bytes, far below the frame size limit, and each
             // entry is valid in itself. Only the number of entries can be the reason for the
             // refusal.
             std::string entries;
             for (int i = 0; i < 33; ++i) entries += setting(3, 100);
             return std::vector{frame(SETTINGS, 0, 0, entries)};
         },
         h2::kEnhanceYourCalm},
        {"GOAWAY naming an odd stream", [](Client&) { return std::vector{frame(GOAWAY, 0, 0, be32(1) + be32(0))}; },
         h2::kProtocolError},
        {"GOAWAY of 7 bytes", [](Client&) { return std::vector{frame(GOAWAY, 0, 0, "\0\0\0\0\0\0\0"s)}; },
         h2::kFrameSizeError},
        {"header block HPACK cannot decode",
         [](Client&) { return std::vector{frame(HEADERS, END_HEADERS, 1, "\xff\xff"s)}; }, h2::kCompressionError},
        {"CONTINUATION on another stream",
         [&](Client&) {
             // The CONTINUATION is empty and well formed; only its stream, 3 while the block of
             // stream 1 is unfinished, is wrong.
             return std::vector{frame(HEADERS, 0, 1, get1), frame(CONTINUATION, END_HEADERS, 3)};
         },
         h2::kProtocolError},
        {"DATA after END_STREAM, answer not sent yet",
         [](Client& c) { return std::vector{c.headers(1, kGet) + frame(DATA, 0, 1, "x")}; }, h2::kStreamClosed},
        {"DATA after END_STREAM, stream closed",
         [](Client& c) {
             // Two steps, so the answer is sent in between and the stream is closed on both sides
             // when DATA comes. The row before puts both frames in one read to reach the state
             // where the answer still waits.
             return std::vector{c.headers(1, kGet), frame(DATA, 0, 1, "x")};
         },
         h2::kStreamClosed},
        {"DATA after the client reset the stream",
         [](Client& c) {
             // The client closed the stream itself, so its DATA cannot have crossed a reset from
             // the server. On a stream the server reset, the same frame is ignored; the test of
             // tolerable input has that case.
             return std::vector{c.headers(1, kGet, false), frame(RST_STREAM, 0, 1, be32(8)), frame(DATA, 0, 1, "x")};
         },
         h2::kStreamClosed},
        {"HEADERS again on a closed stream",
         [](Client& c) {
             // The second block is encoded after the first and so decodes properly, which leaves
             // the reused stream id as its only fault.
             return std::vector{c.headers(1, kGet), c.headers(1, kGet)};
         },
         h2::kStreamClosed},
        {"DATA padded with more than it holds",
         [](Client& c) {
             // The payload is the pad length 5 followed by three bytes, so the padding would
             // exceed what is left. The literal is split because a, b and c are hex digits and
             // would otherwise be read as part of the \x05 escape.
             return std::vector{c.headers(1, kGet, false), frame(DATA, PADDED, 1,
                                                                 "\x05"
                                                                 "abc")};
         },
         h2::kProtocolError},
        {"broken header block, then a frame other than CONTINUATION: the block counts first",
         [](Client&) {
             // The bytes encode an indexed field with index 127 + (2^32 - 1), beyond any table.
             // HEADERS lacks END_HEADERS, so the PING would be a protocol error of its own; the
             // expected code requires the fault in the block to win.
             return std::vector{frame(HEADERS, 0, 1, "\xff\xff\xff\xff\xff\x0f"s), frame(PING, 0, 0, "12345678")};
         },
         h2::kCompressionError},
        {"HEADERS on stream 0, seen by its frame header alone",
         [](Client&) { return std::vector{frame(HEADERS, END_HEADERS, 0, "\x82\x87").substr(0, 10)}; },
         h2::kProtocolError},
        {"HEADERS on a lower stream id never opened",
         [](Client& c) {
             // Opening stream 5 gives up the lower idle ids, so stream 3 can no longer be opened.
             // The block for 5 is encoded first to match the order on the wire.
             return std::vector{cat({c.headers(5, kGet), c.headers(3, kGet)})};
         },
         h2::kProtocolError},
        {"INITIAL_WINDOW_SIZE pushing an open stream's window past 2^31-1",
         [](Client& c) {
             // The stream's window starts at 65535, and the WINDOW_UPDATE raises it to exactly
             // 2^31-1, which is still legal. Raising the initial size from 65535 to 65536 then
             // adds 1 to the open stream and takes it over the maximum, so only the last step may
             // fail.
             return std::vector{c.headers(1, request("POST", "/"), false),
                                frame(WINDOW_UPDATE, 0, 1, be32(0x7fffffff - 65535)),
                                frame(SETTINGS, 0, 0, setting(4, 65536))};
         },
         h2::kFlowControlError},
        {"a 251st stream once the limit is acknowledged",
         [](Client& c) {
             // Ids 1, 3, ... 501 are 251 requests. None has END_STREAM, so answering them does not
             // close them and the last one exceeds the limit of 250. The client here has
             // acknowledged the SETTINGS, which makes this a connection error rather than a
             // refused stream.
             std::string all;
             for (std::uint32_t id = 1; id <= 501; id += 2) all += c.headers(id, kGet, false);
             return std::vector{all};
         },
         h2::kProtocolError},
    };
    // Each row gets a new client, since the session does not survive its error and HPACK state
    // must not pass from row to row.
    for (const Case& c : cases) {
        Client client(c.acknowledge);
        const std::vector<std::string> steps = c.steps(client);
        std::vector<Frame> frames;
        bool open = true;
        // feed() returns false once the connection is to end, and the remaining steps are then
        // skipped. Frames are collected over all the steps, so a GOAWAY sent too early or twice
        // would show in the checks below.
        for (std::size_t i = 0; i < steps.size() && open; ++i) {
            open = client.feed(steps[i]);
            const auto more = client.take();
            frames.insert(frames.end(), more.begin(), more.end());
        }
        EXPECT_FALSE(open) << c.what;
        const auto goaways = ofType(frames, GOAWAY);
        // Fatal on failure, because the next check reads element 0. A GOAWAY payload holds the
        // last stream id at byte 0 and the error code at byte 4, hence word(4).
        ASSERT_EQ(goaways.size(), 1u) << c.what;
        EXPECT_EQ(goaways[0].word(4), c.code) << c.what;
        // Nothing may follow the GOAWAY; a peer that has read it may stop reading.
        EXPECT_EQ(frames.back().type, GOAWAY) << c.what;
        EXPECT_FALSE(client.session().alive()) << c.what;
    }
}

// A connection error keeps what the same read made before it: the GOAWAY
// names the streams that were processed, and their answers go out first. A
// request whose header block was still arriving is not named. An answer
// whose stream is reset before it is sent is dropped.
TEST(Http2Session, WhatALaterErrorOrResetCancels) {
    Client client;
    const std::string first = client.headers(1, kGet);
    // Encoded after the block for stream 1, in the order both are sent. It goes out below without
    // END_HEADERS, so the block of stream 3 is still unfinished when the DATA frame interrupts it.
    const std::string third = client.encoder().encode(kGet);
    // One read holds a PING, a complete request, a SETTINGS frame, an unfinished request and then
    // the error. The replies must come in the order of what caused them: PING, the answer to 1,
    // the SETTINGS acknowledgement and last the GOAWAY.
    EXPECT_FALSE(client.feed(cat({frame(PING, 0, 0, "12345678"), first, frame(SETTINGS, 0, 0),
                                  frame(HEADERS, END_STREAM, 3, third), frame(DATA, 0, 0, "x")})));
    auto frames = client.take();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].type, PING);
    EXPECT_TRUE(answered(frames, 1));
    EXPECT_EQ(frames[2].type, SETTINGS);
    EXPECT_EQ(frames[3].type, GOAWAY);
    EXPECT_EQ(frames[3].word(0), 1u) << "stream 1 was processed and answered; 3 was not";

    // Stream 1 is cancelled by the client. Stream 3 is reset by the server, because its second
    // HEADERS frame counts as trailers and trailers may not hold a pseudo-header such as :path.
    // Both had an answer queued in the same read, so only the reset of 3 and the answer to 5
    // remain.
    Client other;
    EXPECT_TRUE(other.feed(cat({other.headers(1, request("POST", "/"), false), frame(RST_STREAM, 0, 1, be32(8)),
                                other.headers(3, request("POST", "/"), false), other.headers(3, {{":path", "/"}}),
                                other.headers(5, kGet)})));
    frames = other.take();
    ASSERT_EQ(frames.size(), 2u) << "no answer for 1 (reset by the client) nor 3 (reset by us)";
    EXPECT_EQ(frames[0].type, RST_STREAM);
    EXPECT_EQ(frames[0].stream, 3u);
    EXPECT_TRUE(answered(frames, 5));
    EXPECT_EQ(other.session().openStreams(), 0u);
}

// Sessions of one thread share the buffer their frames wait in: a session
// that receives while another has frames waiting must not take or lose them.
TEST(Http2Session, SessionsOfOneThreadKeepTheirOwnFrames) {
    Client a;
    Client b;
    // receive() is called directly because feed() would also send, and this test needs the frames
    // of both sessions to be waiting at the same time.
    ASSERT_TRUE(a.session().receive(a.headers(1, request("POST", "/"), false)));
    ASSERT_TRUE(b.session().receive(b.headers(1, kGet)));  // b now holds the buffer; a's answer moved aside
    // The reset has to find the answer to stream 1 among the frames moved aside earlier, while the
    // new answer and the PING reply are queued behind it.
    ASSERT_TRUE(a.session().receive(cat(
        {a.headers(3, request("POST", "/"), false), frame(RST_STREAM, 0, 1, be32(8)), frame(PING, 0, 0, "aaaaaaaa")})));
    ASSERT_TRUE(b.session().receive(frame(PING, 0, 0, "bbbbbbbb")));
    std::string outA, outB;
    // The frames are sent in the opposite order to the last receives of a and b interleaved above;
    // each output must hold its own session's frames alone, in the order they were queued.
    b.session().send(outB);
    a.session().send(outA);
    const auto framesA = parse(outA);
    const auto framesB = parse(outB);
    ASSERT_EQ(framesA.size(), 2u) << "stream 1's answer was dropped by the client's reset";
    EXPECT_TRUE(answered(framesA, 3));
    EXPECT_EQ(framesA[1].payload, "aaaaaaaa");
    ASSERT_EQ(framesB.size(), 2u);
    EXPECT_TRUE(answered(framesB, 1));
    EXPECT_EQ(framesB[1].payload, "bbbbbbbb");
    // Stream 3 was opened without END_STREAM, so it stays open after its answer is sent; b's only
    // request was complete.
    EXPECT_EQ(a.session().openStreams(), 1u);
    EXPECT_EQ(b.session().openStreams(), 0u);
}

// DATA counts against content-length as it arrives: a frame cut off by a
// read is judged on what came so far.
TEST(Http2Session, ContentLengthCountsDataAsItArrives) {
    Client client;
    const std::string data = frame(DATA, END_STREAM, 1, std::string(100, 'd'));
    // The read ends after the 9-byte frame header and 10 of the 100 data bytes. The length in the
    // header already exceeds the content-length of 10, but the bytes received equal it, so no
    // reset is due yet.
    EXPECT_TRUE(client.feed(client.headers(1, request("POST", "/", {{"content-length", "10"}}), false) +
                            data.substr(0, 9 + 10)));
    auto frames = client.take();
    EXPECT_TRUE(answered(frames, 1));
    EXPECT_EQ(ofType(frames, RST_STREAM).size(), 0u);
    // Byte 11 is the first beyond the content-length, and it alone must cause the reset, with 89
    // bytes of the frame still to come.
    EXPECT_TRUE(client.feed(data.substr(9 + 10, 1)));
    frames = client.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, RST_STREAM);
    EXPECT_EQ(frames[0].word(0), h2::kProtocolError);
}

// A header block may take up to kMaxHeaderBlock bytes on the wire; beyond
// that, or in too many frames, it is abuse: GOAWAY(ENHANCE_YOUR_CALM).
TEST(Http2Session, OverlongHeaderBlocksEndTheSessionWithGoAway) {
    // Each row exceeds one bound only. The 129 empty frames add nothing to the block's size, and
    // the long block uses kMaxHeaderBlock / 16384 + 1 full frames, which always exceeds
    // kMaxHeaderBlock because the division rounds down.
    struct Case {
        const char* what;
        std::size_t frames;
        std::size_t fragment;
    } cases[] = {
        {"129 CONTINUATION frames", 129, 0},
        {"a block longer than kMaxHeaderBlock", h2::kMaxHeaderBlock / 16384 + 1, 16384},
    };
    for (const Case& c : cases) {
        Client client;
        // HEADERS carries just the first byte of a valid block, and no frame here sets
        // END_HEADERS, so the request is never complete. That is why the GOAWAY must name 0 as the
        // last stream.
        std::string in = frame(HEADERS, END_STREAM, 1, client.encoder().encode(kGet).substr(0, 1));
        for (std::size_t i = 0; i < c.frames; ++i) in += frame(CONTINUATION, 0, 1, std::string(c.fragment, '\0'));
        EXPECT_FALSE(client.feed(in)) << c.what;
        const auto goaways = ofType(client.take(), GOAWAY);
        ASSERT_EQ(goaways.size(), 1u) << c.what;
        EXPECT_EQ(goaways[0].word(0), 0u) << c.what;
        EXPECT_EQ(goaways[0].word(4), h2::kEnhanceYourCalm) << c.what;
        EXPECT_FALSE(client.session().alive()) << c.what;
    }
}

// A header list up to the size we announce is served, whatever its frames
// and field sizes (one field here is far over 64 KiB).
TEST(Http2Session, HeaderListsUpToTheAnnouncedSizeAreServed) {
    Client client;
    const std::size_t announced = h2::kMaxHeaderListSize;
    // A field counts as its name, its value and 32 more bytes. The big one is 5 + (announced -
    // 1000) + 32, which leaves 963 bytes for the request's other fields.
    const Fields nearLimit = request("GET", "/", {{"x-big", std::string(announced - 1000, 'b')}});
    // The flag keeps the fields out of the HPACK table, so the big value is sent as a literal.
    const std::string block = client.encoder().encode(nearLimit, NGHTTP2_NV_FLAG_NO_INDEX);
    // HEADERS takes the first 16384 bytes, and the CONTINUATION frame that reaches the end of the
    // block gets END_HEADERS. This relies on the block being longer than one frame; a shorter one
    // would be sent without END_HEADERS at all.
    std::string in = frame(HEADERS, END_STREAM, 1, block.substr(0, 16384));
    for (std::size_t at = 16384; at < block.size(); at += 16384)
        in += frame(CONTINUATION, at + 16384 >= block.size() ? END_HEADERS : 0, 1, block.substr(at, 16384));
    EXPECT_TRUE(client.feed(in));
    auto frames = client.take();
    ASSERT_TRUE(answered(frames, 1));
    h2test::Inflater inflater;
    Fields fields;
    // The status has to be decoded, since a list over the limit is answered with a HEADERS frame
    // too, but with 431.
    ASSERT_TRUE(inflater.decode(ofType(frames, HEADERS)[0].payload, fields));
    EXPECT_EQ(fields.at(0).second, "200");
}

// Each read but the last ends just after a frame's 9-byte header, so the session sees a header
// first and gets its payload with the next read. That frame must be taken up where it was left,
// not handled as a new one.
TEST(Http2Session, ContinuationFramesAreCountedOnceWhenReadsEndAfterTheirHeaders) {
    Client client;
    const std::string block = client.encoder().encode(kGet);
    // Eight are fine, also when every read ends right after a frame header.
    Client& other = client;
    // The block is split into one byte for HEADERS, one byte each for seven CONTINUATION frames,
    // and the rest for the eighth. It must be at least 8 bytes long, or substr(8) throws.
    std::vector<std::string> frames = {frame(HEADERS, END_STREAM, 1, block.substr(0, 1))};
    for (std::size_t i = 1; i < 8; ++i) frames.push_back(frame(CONTINUATION, 0, 1, block.substr(i, 1)));
    frames.push_back(frame(CONTINUATION, END_HEADERS, 1, block.substr(8)));
    std::string pending;
    for (const std::string& f : frames) {
        // Each read is the payload of the previous frame plus the header of this one. The payload
        // of the last frame is left over and is fed after the loop, and only then is the block
        // complete.
        EXPECT_TRUE(other.feed(pending + f.substr(0, 9)));
        pending = f.substr(9);
    }
    EXPECT_TRUE(other.feed(pending));
    EXPECT_TRUE(answered(other.take(), 1));
}

// ---------------------------------------------------------------------------
// Stream errors

TEST(Http2Session, StreamErrorsResetOnlyTheirStream) {
    struct Case {
        const char* what;
        std::function<std::string(Client&)> input;  // all about stream 1
        std::uint32_t code;
        bool acknowledge = true;
    } cases[] = {
        {"DATA beyond content-length",
         [](Client& c) {
             // Three bytes against a declared two. The next row is the opposite case: three bytes
             // of four, which is known to be wrong only when END_STREAM arrives.
             return c.headers(1, request("POST", "/", {{"content-length", "2"}}), false) +
                    frame(DATA, END_STREAM, 1, "abc");
         },
         h2::kProtocolError},
        {"DATA short of content-length",
         [](Client& c) {
             return c.headers(1, request("POST", "/", {{"content-length", "4"}}), false) +
                    frame(DATA, END_STREAM, 1, "abc");
         },
         h2::kProtocolError},
        {"content-length with END_STREAM on HEADERS",
         [](Client& c) {
             // headers() ends the stream unless told otherwise, so the body is complete with 0 of
             // the 3 declared bytes.
             return c.headers(1, request("POST", "/", {{"content-length", "3"}}));
         },
         h2::kProtocolError},
        {"trailers without END_STREAM",
         [](Client& c) {
             // A second HEADERS frame on an open stream is a trailer section, which has to end the
             // stream; the final false leaves END_STREAM out.
             return cat({c.headers(1, request("POST", "/"), false), c.headers(1, {{"x-t", "1"}}, false)});
         },
         h2::kProtocolError},
        {"relative :path over https", [](Client& c) { return c.headers(1, request("GET", "a/b")); },
         h2::kProtocolError},
        {"control character in a value",
         [](Client& c) {
             // The value is split after \x01 because b is a hex digit and would become part of the
             // escape.
             return c.headers(1, request("GET", "/",
                                         {{"x-bad",
                                           "a\x01"
                                           "b"}}));
         },
         h2::kProtocolError},
        {"space in a name",
         [](Client& c) {
             return c.headers(1, request("GET", "/", {{"x y", "1"}}));
         },
         h2::kProtocolError},
        {"value starting with a space",
         [](Client& c) {
             return c.headers(1, request("GET", "/", {{"x-sp", " lead"}}));
         },
         h2::kProtocolError},
        {":protocol",
         [](Client& c) {
             // :protocol belongs to extended CONNECT. On a GET it is an undefined pseudo-header,
             // which makes the request malformed.
             return c.headers(1, request("GET", "/", {{":protocol", "websocket"}}));
         },
         h2::kProtocolError},
        {"two host fields",
         [](Client& c) {
             // The list is written out in full, without :authority, so that the second host field
             // is the only thing wrong with it.
             return c.headers(1,
                              {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}});
         },
         h2::kProtocolError},
        {"neither :authority nor host",
         [](Client& c) {
             return c.headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}});
         },
         h2::kProtocolError},
        {":authority with a space",
         [](Client& c) {
             return c.headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a b"}});
         },
         h2::kProtocolError},
        {"CONNECT with :path",
         [](Client& c) {
             // A plain CONNECT has only :method and :authority; the same request without :path is
             // accepted in the test of tolerable input.
             return c.headers(1, {{":method", "CONNECT"}, {":path", "/"}, {":authority", "a:443"}});
         },
         h2::kProtocolError},
        {"stream window past 2^31-1",
         [](Client& c) {
             // Added to the initial 65535 the increment passes 2^31-1. On a stream this costs only
             // the stream; the same increment on stream 0 is among the connection errors.
             return c.headers(1, request("POST", "/"), false) + frame(WINDOW_UPDATE, 0, 1, be32(0x7fffffff));
         },
         h2::kFlowControlError},
    };
    for (const Case& c : cases) {
        Client client(c.acknowledge);
        // feed() must return true, because the reset concerns one stream and the connection stays
        // open.
        EXPECT_TRUE(client.feed(c.input(client))) << c.what;
        const auto frames = client.take();
        const auto resets = ofType(frames, RST_STREAM);
        ASSERT_EQ(resets.size(), 1u) << c.what;
        EXPECT_EQ(resets[0].stream, 1u) << c.what;
        EXPECT_EQ(resets[0].word(0), c.code) << c.what;
        EXPECT_EQ(client.session().openStreams(), 0u) << c.what << ": the reset closes the stream once sent";
        // The connection goes on.
        EXPECT_TRUE(client.feed(client.headers(3, kGet))) << c.what;
        // The block of stream 3 comes from the same encoder and may refer to table entries added
        // by the rejected request. It can be answered only if that block was decoded in full
        // despite its error.
        EXPECT_TRUE(answered(client.take(), 3)) << c.what;
    }
}

// The client is created without acknowledging the server's SETTINGS, so it may not yet know the
// limit of 250. Excess streams are then refused one by one and the connection stays open.
TEST(Http2Session, StreamsPastTheLimitAreRefusedBeforeItIsAcknowledged) {
    Client client(false);
    std::string in;
    // Ids 1 to 503 are 252 requests, all left open. The first 250 end with id 499, so exactly 501
    // and 503 are refused.
    for (std::uint32_t id = 1; id <= 503; id += 2) in += client.headers(id, kGet, false);
    EXPECT_TRUE(client.feed(in));
    const auto frames = client.take();
    const auto resets = ofType(frames, RST_STREAM);
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0].stream, 501u);
    EXPECT_EQ(resets[0].word(0), h2::kRefusedStream);
    EXPECT_EQ(client.session().openStreams(), 250u);
    EXPECT_FALSE(answered(frames, 501));
    // A refused stream whose block does not decode: the connection error
    // alone, no reset for a stream the GOAWAY already leaves unprocessed.
    EXPECT_FALSE(client.feed(frame(HEADERS, END_HEADERS | END_STREAM, 505, "\x82\xff\x10"s)));
    // In the block just fed, \x82 is a valid :method GET and \xff\x10 refers to index 127 + 16 =
    // 143, past the 61 static entries and what this client has added. Over the limit or not, a
    // block has to be decoded, as later blocks depend on the table.
    const auto last = client.take();
    EXPECT_TRUE(ofType(last, RST_STREAM).empty());
    ASSERT_EQ(ofType(last, GOAWAY).size(), 1u);
    EXPECT_EQ(ofType(last, GOAWAY)[0].word(4), h2::kCompressionError);
}

// ---------------------------------------------------------------------------
// What is accepted or ignored without an error

TEST(Http2Session, TolerableInputIsAnsweredWithoutError) {
    struct Case {
        const char* what;
        std::function<std::string(Client&)> input;
        // The streams that must be answered. The number of HEADERS frames is compared with this
        // list too, so an answer on any other stream fails the row.
        std::vector<std::uint32_t> answers;
    } cases[] = {
        {"unknown frame types around a request",
         [](Client& c) {
             // Frame types that are not known must be ignored, whatever their flags, both on
             // stream 0 and on a stream that is already finished.
             return frame(0xfa, 0xff, 0, "abc") + c.headers(1, kGet) + frame(0x20, 0, 1, std::string(100, 'z'));
         },
         {1}},
        {"PRIORITY for idle streams, then a request above them",
         [](Client& c) {
             // PRIORITY neither opens a stream nor uses up ids, so 13 can still be opened and no
             // stream is left open at the end.
             return frame(PRIORITY, 0, 3, be32(0) + "\x20") + frame(PRIORITY, 0, 11, be32(3) + "\x20") +
                    c.headers(13, kGet);
         },
         {13}},
        {"padded HEADERS and padded DATA",
         [](Client& c) {
             // The payload is the pad length 3, the block and three zero bytes. The s suffix is
             // needed to keep the zeros, since a plain literal would end at the first. The DATA
             // literal is split after \x02 because a and b are hex digits.
             return frame(HEADERS, END_HEADERS | PADDED, 1,
                          "\x03" + c.encoder().encode(request("POST", "/")) + "\0\0\0"s) +
                    frame(DATA, PADDED | END_STREAM, 1,
                          "\x02"
                          "ab\0\0"s);
         },
         {1}},
        {"trailers end the upload",
         [](Client& c) {
             return cat({c.headers(1, request("POST", "/"), false), frame(DATA, 0, 1, "abc"),
                         c.headers(1, {{"x-checksum", "1"}})});
         },
         {1}},
        {"DATA and WINDOW_UPDATE on a stream we reset",
         [](Client& c) {
             // The connection field makes request 1 malformed, so the server resets it. The client
             // may have sent the next two frames before it learned of that, so they are dropped
             // without an error.
             return cat({c.headers(1, request("GET", "/", {{"connection", "close"}}), false), frame(DATA, 0, 1, "late"),
                         frame(WINDOW_UPDATE, 0, 1, be32(10)), c.headers(3, kGet)});
         },
         {3}},
        {"DATA that is all padding, content-length 0",
         [](Client& c) {
             // Padding does not count against content-length: the payload is one length byte, no
             // data and 8 bytes of padding, so the body is 0 bytes as declared.
             return c.headers(1, request("POST", "/", {{"content-length", "0"}}), false) +
                    frame(DATA, PADDED | END_STREAM, 1, "\x08" + std::string(8, '\0'));
         },
         {1}},
        {"HEADERS again on a stream we reset: trailers that crossed the reset",
         [](Client& c) {
             // A te field other than trailers is malformed, which gets stream 1 reset. Its late
             // trailers come after stream 3 was opened and are still not treated as a reused id.
             return cat({c.headers(1, request("GET", "/", {{"te", "gzip"}}), false), c.headers(3, kGet),
                         c.headers(1, {{"x-trailer", "1"}})});
         },
         {3}},
        {"content-length matching the body",
         [](Client& c) {
             return c.headers(1, request("PUT", "/", {{"content-length", "3"}}), false) + frame(DATA, 0, 1, "ab") +
                    frame(DATA, END_STREAM, 1, "c");
         },
         {1}},
        {"CONNECT in authority form",
         [](Client& c) {
             return c.headers(1, {{":method", "CONNECT"}, {":authority", "a:443"}});
         },
         {1}},
    };
    for (const Case& c : cases) {
        Client client;
        EXPECT_TRUE(client.feed(c.input(client))) << c.what;
        const auto frames = client.take();
        // Resets are not checked here, because two of the rows have a stream reset on purpose.
        EXPECT_EQ(ofType(frames, GOAWAY).size(), 0u) << c.what;
        for (const std::uint32_t id : c.answers) EXPECT_TRUE(answered(frames, id)) << c.what << ": stream " << id;
        EXPECT_EQ(ofType(frames, HEADERS).size(), c.answers.size()) << c.what;
        // The valid requests all end their stream, and the resets close the others, so nothing may
        // stay open.
        EXPECT_EQ(client.session().openStreams(), 0u) << c.what;
        EXPECT_TRUE(client.session().alive()) << c.what;
    }
}

TEST(Http2Session, PingIsAnsweredWithItsPayload) {
    Client client;
    // A PING with ACK is itself a reply and must not be answered, or two peers could go on
    // replying to each other. Hence one frame for two PINGs.
    EXPECT_TRUE(client.feed(frame(PING, 0, 0, "12345678") + frame(PING, ACK, 0, "ignored!")));
    const auto frames = client.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, PING);
    EXPECT_EQ(frames[0].flags, ACK);
    EXPECT_EQ(frames[0].payload, "12345678");
}

// ---------------------------------------------------------------------------
// Answers

TEST(Http2Session, AnswersCarryStatusLengthLocationAndDate) {
    struct Case {
        const char* what;
        Fields request;
        // Compared as a whole, so the order of the fields matters as well as their values.
        Fields expected;  // without "date"
    } cases[] = {
        {"GET", kGet, {{":status", "200"}, {"content-length", "0"}}},
        {"HEAD", request("HEAD", "/"), {{":status", "200"}}},
        {"redirect to the clean path",
         request("GET", "/a/../b?q=1"),
         {{":status", "301"}, {"content-length", "0"}, {"location", "/b?q=1"}}},
        {"OPTIONS *", request("OPTIONS", "*"), {{":status", "200"}, {"content-length", "0"}}},
        {"host when there is no :authority",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}, {"host", "h"}},
         {{":status", "200"}, {"content-length", "0"}}},
    };
    // One client and one inflater serve all the rows. Answers of a connection share HPACK state,
    // so each must be decoded, in order, even if a row cared only about its frame.
    Client client;
    h2test::Inflater inflater;
    std::uint32_t id = 1;
    for (const Case& c : cases) {
        EXPECT_TRUE(client.feed(client.headers(id, c.request))) << c.what;
        const auto frames = client.take();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].type, HEADERS);
        // These answers have no body, so HEADERS alone both ends the stream and completes the
        // block.
        EXPECT_EQ(frames[0].flags, END_STREAM | END_HEADERS);
        EXPECT_EQ(frames[0].stream, id);
        Fields fields;
        ASSERT_TRUE(inflater.decode(frames[0].payload, fields)) << c.what;
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields.back().first, "date") << c.what;
        // An HTTP date has a fixed length: 5 for the weekday, 3 for the day, 4 for the month, 5
        // for the year, 9 for the time and 3 for GMT make 29. The value depends on the clock, so
        // only its length is checked before it is removed.
        EXPECT_EQ(fields.back().second.size(), 29u) << c.what;
        fields.pop_back();
        EXPECT_EQ(fields, c.expected) << c.what;
        id += 2;
    }
}

TEST(Http2Session, HeaderListOverTheLimitGets431) {
    // One 4000-byte entry in the table, then referred to by index: a small
    // block for a large list. Each copy counts 8 + 4000 + 32 bytes; 259 of
    // them stay under the limit, 262 go over.
    for (const int copies : {259, 262}) {
        // Each run needs a client of its own, because the block refers to the newest table entry
        // by a fixed index. 259 copies of 4040 bytes come to 1046360, and 262 copies to 1058480.
        Client client;
        std::string block = "\x82\x87\x84\x01\x09localhost"s;                // GET https / localhost, none indexed
        block += "\x40\x08x-filler\x7f\xa1\x1e"s + std::string(4000, 'f');   // 4000 = 127 + 0x21 + (0x1e << 7)
        // \xbe is index 62, the first after the 61 static entries and so the newest one added. The
        // entry's 4040 bytes fit the default table of 4096; a larger entry would not be kept. One
        // copy fewer is appended because the literal that adds the entry is itself the first.
        block += std::string(static_cast<std::size_t>(copies - 1), '\xbe');  // the newest entry, again
        EXPECT_TRUE(client.feed(frame(HEADERS, END_HEADERS | END_STREAM, 1, block)));
        // This request uses index 62 again, so it decodes only if the block before it was carried
        // through to the table, even when its list was over the limit and answered with 431.
        EXPECT_TRUE(client.feed(frame(HEADERS, END_HEADERS | END_STREAM, 3,
                                      "\x82\x87\x84\x01\x09localhost\xbe"s)));  // the table is in step
        const auto frames = client.take();
        ASSERT_EQ(frames.size(), 2u);
        Fields answer;
        h2test::Inflater inflater;
        ASSERT_TRUE(inflater.decode(frames[0].payload, answer));
        EXPECT_EQ(answer.at(0).second, copies == 259 ? "200" : "431") << copies << " fields";
        ASSERT_TRUE(inflater.decode(frames[1].payload, answer));
        EXPECT_EQ(answer.at(0).second, "200") << copies << " fields";
    }
}

// A header block of about 1 MiB in HEADERS and CONTINUATION frames.
std::string blockInFrames(std::uint32_t stream, std::string_view block, bool endStream) {
    std::string out;
    std::uint8_t type = HEADERS;
    // The body runs at least once, so even an empty block yields a HEADERS frame with END_HEADERS.
    // A block of 40000 bytes gives pieces of 16384, 16384 and 7232.
    do {
        const std::string_view piece = block.substr(0, 16384);
        block.remove_prefix(piece.size());
        // The piece has already been removed, so an empty rest means this is the last frame and it
        // gets END_HEADERS. END_STREAM belongs on HEADERS only; CONTINUATION does not define it.
        const std::uint8_t flags =
            (block.empty() ? END_HEADERS : 0) | (type == HEADERS && endStream ? END_STREAM : 0);
        out += frame(type, flags, stream, piece);
        type = CONTINUATION;
    } while (!block.empty());
    return out;
}

// Fields that cost the client two or three bytes each and the server a
// 4000-byte name: a list far over the limit in a block of about 1 MiB.
std::string reusingLongName(std::string_view prefix, std::string_view unit) {
    // Whole units are added while the result stays below 1 MiB, so the block never ends in the
    // middle of a field. The unit must not be empty, or the loop would not end.
    std::string block(prefix);
    while (block.size() + unit.size() < (1u << 20)) block += unit;
    return block;
}

TEST(Http2Session, OversizeListsAreCutShortAndRepeatOffendersCutOff) {
    const std::string get = "\x82\x87\x84\x01\x09localhost"s;
    // The name length is 127 + 33 + (30 << 7) = 4000 and the value is empty. The entry counts 4032
    // bytes, which fits the default table of 4096 but leaves no room for a second one like it.
    const std::string keepName = "\x40\x7f\xa1\x1e"s + std::string(4000, 'n') + "\x00"s;  // in the table, as entry 62
    struct Case {
        const char* what;
        // Both forms take their name from entry 62 and have an empty value. \x7e\x00 also adds the
        // field to the table, which evicts the entry before it, so 62 is always the newest.
        // \x0f\x2f\x00 has index 15 + 47 = 62 and leaves the table alone. Either counts 4032 bytes
        // towards the list.
        std::string unit;     // the field repeated
        bool trailers;        // the list comes as trailers of an open upload
        bool ignored;         // on streams after our GOAWAY: not served, only counted
        int blocksUntilCut;   // oversize blocks until GOAWAY(ENHANCE_YOUR_CALM)
    } cases[] = {
        {"fields added to the table: the first block costs too much to finish", "\x7e\x00"s, false, false, 1},
        {"fields not added: the fifth oversize list", "\x0f\x2f\x00"s, false, false, 5},
        {"as trailers: each resets its stream", "\x0f\x2f\x00"s, true, false, 5},
        {"on streams not served: counted all the same", "\x0f\x2f\x00"s, false, true, 5},
    };
    for (const Case& c : cases) {
        Client client;
        // An ordinary request on stream 1 puts the long name into the table, where the blocks that
        // follow find it. Its answer is taken out so that the loop sees only its own frames.
        EXPECT_TRUE(client.feed(frame(HEADERS, END_HEADERS | END_STREAM, 1, get + keepName))) << c.what;
        client.take();
        if (c.ignored) {
            // After the deadline notice, feeding nothing sends the final GOAWAY. It is taken out
            // here, so that the one counted in the loop can only be that for the oversize blocks.
            client.session().noticeDeadline(net::Clock::now());
            EXPECT_TRUE(client.feed(""));
            client.take();
        }
        for (int i = 1; i <= c.blocksUntilCut; ++i) {
            // Stream 1 is used up, so the blocks go on 3, 5, 7 and so on.
            const std::uint32_t id = 1 + 2 * static_cast<std::uint32_t>(i);
            std::string input;
            if (c.trailers) input = frame(HEADERS, END_HEADERS, id, get);  // an upload, answered at once
            // Trailers may not contain pseudo-headers, so their block starts without the request
            // fields; otherwise the fault would not be the size alone.
            input += blockInFrames(id, reusingLongName(c.trailers ? "" : get, c.unit), true);
            const bool open = client.feed(input);
            const auto frames = client.take();
            // The connection must end at exactly this block, neither earlier nor later. The checks
            // below apply to the last block too: it still gets its 431 or its reset before the
            // GOAWAY.
            EXPECT_EQ(open, i < c.blocksUntilCut) << c.what << ", block " << i;
            if (c.ignored) {
                EXPECT_TRUE(ofType(frames, HEADERS).empty()) << c.what;
            } else if (c.trailers) {
                const auto resets = ofType(frames, RST_STREAM);
                ASSERT_EQ(resets.size(), 1u) << c.what << ", block " << i;
                EXPECT_EQ(resets[0].stream, id);
                EXPECT_EQ(resets[0].payload, be32(h2::kEnhanceYourCalm)) << c.what;
            } else {
                const auto answers = ofType(frames, HEADERS);
                ASSERT_EQ(answers.size(), 1u) << c.what << ", block " << i;
                EXPECT_EQ(answers[0].stream, id);
                // \x08 is a literal without indexing whose name is static entry 8, :status. A 200
                // would be the single byte \x88, and 431 has no static entry, so it has to be
                // spelled out.
                EXPECT_EQ(answers[0].payload[0], '\x08') << c.what;  // ":status" literal: 431
            }
            const auto goAways = ofType(frames, GOAWAY);
            ASSERT_EQ(goAways.size(), open ? 0u : 1u) << c.what << ", block " << i;
            if (!open) {
                EXPECT_EQ(goAways[0].payload.substr(4, 4), be32(h2::kEnhanceYourCalm)) << c.what;
            }
        }
    }
}

TEST(Http2Session, RedirectsDrawLocationBytesInProportionToTheRequests) {
    // A 4000-byte non-canonical path kept in the client's table, then asked
    // for again and again for a byte each: the redirects stop well before
    // their location bytes outgrow the allowance and four bytes for each
    // byte of header block.
    Client client;
    // The path is 4000 bytes long. Its clean form drops one of the two slashes, so each redirect
    // carries a location of 3999 bytes.
    const std::string path = "//" + std::string(3998, 'p');
    const std::string authority = "\x01\x09localhost"s;
    std::size_t blockBytes = 0;
    std::size_t locationBytes = 0;
    bool cut = false;
    // The bound on id only makes the loop end if the session never cuts the client off; the check
    // of cut after it then fails.
    for (std::uint32_t id = 1; id < 2000 && !cut; id += 2) {
        // GET https, then the path: added to the table (4000 = 127 + 33 + (30 << 7)), later entry 62.
        const std::string block = "\x82\x87"s + (id == 1 ? "\x44\x7f\xa1\x1e"s + path : "\xbe"s) + authority;
        // The first block is 2 + 4 + 4000 + 11 = 4017 bytes, each later one 2 + 1 + 11 = 14. The
        // block that gets the client cut off is counted as well.
        blockBytes += block.size();
        cut = !client.feed(frame(HEADERS, END_HEADERS | END_STREAM, id, block));
        for (const Frame& f : client.take()) {
            // Each HEADERS frame is one redirect, as a location of 3999 bytes fits in a single
            // frame.
            if (f.type == HEADERS) locationBytes += path.size() - 1;
            if (f.type == GOAWAY) {
                EXPECT_EQ(f.payload.substr(4, 4), be32(h2::kEnhanceYourCalm));
            }
        }
    }
    EXPECT_TRUE(cut);
    // With 3999 bytes each, 15 redirects make 59985 and 16 make 63984, so at least 16 must be
    // served. The upper bound allows 20: 79980 bytes against 65536 + 4 * 4297 = 82724 when request
    // 21 is the one cut off.
    EXPECT_GT(locationBytes, 60000u);  // legitimate redirects are not refused early
    EXPECT_LE(locationBytes, 64 * 1024 + 4 * blockBytes);
}

TEST(Http2Session, ClientGoAwayForAGracefulShutdownKeepsItsStreams) {
    // 2^31-1 names every stream we could open: a client's first GOAWAY of a
    // graceful shutdown. Its upload in progress is still served.
    Client client;
    // All three frames come in one read, so the GOAWAY arrives while the upload is open and the
    // DATA that completes it has to be accepted after it.
    EXPECT_TRUE(client.feed(cat({client.headers(1, request("POST", "/"), false),
                                 frame(GOAWAY, 0, 0, be32(0x7fffffff) + be32(h2::kNoError)),
                                 frame(DATA, END_STREAM, 1, "body")})));
    const auto frames = client.take();
    EXPECT_TRUE(ofType(frames, GOAWAY).empty());
    EXPECT_TRUE(ofType(frames, RST_STREAM).empty());
    EXPECT_TRUE(answered(frames, 1));
    // Any other odd id would be a stream of ours that cannot exist.
    Client other;
    EXPECT_FALSE(other.feed(frame(GOAWAY, 0, 0, be32(0x7ffffffd) + be32(h2::kNoError))));
}

TEST(Http2Session, LongLocationGoesOnInContinuationFrames) {
    Client client;
    const std::string path = "//" + std::string(40000, 'p');
    const std::string block = client.encoder().encode(request("GET", path));
    // Ensures that the request itself needs a CONTINUATION frame. It is cut at 16000 below, and
    // the rest must fit in one frame, so the block may be at most 16000 + 16384 bytes long.
    ASSERT_GT(block.size(), 16384u);
    EXPECT_TRUE(client.feed(frame(HEADERS, END_STREAM, 1, std::string_view(block).substr(0, 16000)) +
                            frame(CONTINUATION, END_HEADERS, 1, std::string_view(block).substr(16000))));
    const auto frames = client.take();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, HEADERS);
    // Exactly END_STREAM: the flag belongs on HEADERS even though CONTINUATION frames follow, and
    // END_HEADERS has to wait for the last of them.
    EXPECT_EQ(frames[0].flags, END_STREAM);
    std::string answer;
    // The payloads are joined before decoding, because the location runs across the frame
    // boundaries. No other frame may come between the pieces of a block.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_LE(frames[i].payload.size(), 16384u);
        EXPECT_EQ(frames[i].type, i == 0 ? HEADERS : CONTINUATION);
        EXPECT_EQ((frames[i].flags & END_HEADERS) != 0, i + 1 == frames.size());
        answer += frames[i].payload;
    }
    h2test::Inflater inflater;
    Fields fields;
    ASSERT_TRUE(inflater.decode(answer, fields));
    // Location is third, after :status and content-length, and has lost one of the two leading
    // slashes.
    EXPECT_EQ(fields.at(2), (std::pair<std::string, std::string>{"location", path.substr(1)}));
}

TEST(Http2Session, SmallerTableSizeFromTheClientIsAcknowledgedInTheNextAnswer) {
    for (const std::uint32_t size : {0u, 1000u}) {
        Client client;
        h2test::Inflater inflater;
        EXPECT_TRUE(client.feed(frame(SETTINGS, 0, 0, setting(1, size))));
        // From here the inflater rejects a block that does not begin with a size update, as a real
        // client's decoder does after lowering its table size.
        inflater.changeTableSize(size);  // the client now insists on a size update
        EXPECT_TRUE(client.feed(cat({client.headers(1, kGet), client.headers(3, kGet)})));
        const auto answers = ofType(client.take(), HEADERS);
        ASSERT_EQ(answers.size(), 2u);
        Fields fields;
        EXPECT_TRUE(inflater.decode(answers[0].payload, fields)) << size;
        // A table size update begins with the bits 001, which the mask isolates. Size 0 is the
        // single byte 0x20; 1000 exceeds the 5-bit prefix and starts with 0x3f, followed by 1000 -
        // 31 = 969 in further bytes. The update has to come before the first field of the block.
        EXPECT_EQ(static_cast<unsigned char>(answers[0].payload[0]) & 0xe0, 0x20) << size;
        EXPECT_TRUE(inflater.decode(answers[1].payload, fields)) << size;
        EXPECT_EQ(fields.at(0).second, "200");
    }
}

// The answer that tells the client's decoder of a smaller table is sent
// even when its stream is reset before it goes out: without it the next
// answer cannot be decoded.
TEST(Http2Session, TableSizeUpdateSurvivesAResetOfItsStream) {
    struct Case {
        const char* what;
        std::function<std::string(Client&)> reset;  // of stream 1, whose answer is queued
    } cases[] = {
        {"by the client", [](Client&) { return frame(RST_STREAM, 0, 1, be32(8)); }},
        {"by us", [](Client&) { return frame(DATA, END_STREAM, 1, std::string(5, 'x')); }},  // past content-length
    };
    for (const Case& c : cases) {
        Client client;
        h2test::Inflater inflater;
        EXPECT_TRUE(client.feed(frame(SETTINGS, 0, 0, setting(1, 0))));
        inflater.changeTableSize(0);
        // The answer to stream 1 is queued, then its stream is reset, then stream 3 is answered,
        // all before anything is sent. The answer to 1 is the first since the table size changed,
        // so it is the one that holds the update.
        EXPECT_TRUE(client.feed(cat({client.headers(1, request("POST", "/", {{"content-length", "1"}}), false),
                                     c.reset(client), client.headers(3, kGet)})));
        Fields fields;
        // All the answers are decoded in the order sent, including one for the stream that was
        // reset, because the inflater has to follow the same table as the session. Afterwards,
        // fields holds the last answer, that to stream 3.
        for (const Frame& f : ofType(client.take(), HEADERS))
            ASSERT_TRUE(inflater.decode(f.payload, fields)) << c.what << ": stream " << f.stream;
        EXPECT_EQ(fields.at(0).second, "200") << c.what;
        // An answer in a later read must decode too, which shows that both sides still agree on
        // the table once the update has been sent.
        EXPECT_TRUE(client.feed(client.headers(5, kGet)));
        const auto later = ofType(client.take(), HEADERS);
        ASSERT_EQ(later.size(), 1u) << c.what;
        EXPECT_TRUE(inflater.decode(later[0].payload, fields)) << c.what;
    }
}

}  // namespace
