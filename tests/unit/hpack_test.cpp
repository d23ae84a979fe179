#include "net/http/http2/hpack.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "nghttp2_encoder.hpp"

namespace {

using namespace std::literals;
using h2test::Encoder;
using h2test::Fields;
using net::hpack::Decoder;

class Collect final : public net::hpack::FieldSink {
public:
    Fields fields;
    bool field(std::string_view name, std::string_view value, net::hpack::FieldOrigin) override {
        fields.emplace_back(name, value);
        return true;
    }
};

bool decodes(Decoder& decoder, std::string_view block, Fields* out = nullptr) {
    Collect sink;
    const bool ok = decoder.decode(block, sink);
    if (out) *out = std::move(sink.fields);
    return ok;
}

// ---------------------------------------------------------------------------
// Huffman

TEST(Huffman, DecodesEveryByteAsNghttp2EncodesIt) {
    Encoder encoder;
    Decoder decoder;
    for (int c = 0; c < 256; ++c) {
        // Mostly short codes around it, so the encoder picks Huffman even for the long ones.
        const std::string value = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"s + static_cast<char>(c) + "eio";
        const std::string block = encoder.encode({{"x-byte", value}}, NGHTTP2_NV_FLAG_NO_INDEX);
        ASSERT_LT(block.size(), value.size() + 2) << "value not Huffman-coded for byte " << c;
        Fields fields;
        ASSERT_TRUE(decodes(decoder, block, &fields)) << c;
        ASSERT_EQ(fields, (Fields{{"x-byte", value}})) << c;
    }
}

TEST(Huffman, RoundTripsAndMatchesTheEncodedLength) {
    std::string all;
    for (int c = 255; c >= 0; --c) all += static_cast<char>(c);
    for (const std::string_view text :
         {""sv, "a"sv, "www.example.com"sv, "Mon, 21 Oct 2013 20:13:21 GMT"sv, std::string_view(all)}) {
        std::string coded;
        net::hpack::huffmanEncode(text, coded);
        EXPECT_EQ(coded.size(), net::hpack::huffmanLength(text));
        std::string decoded(net::hpack::maxDecodedLength(coded.size()) + 1, '\0');
        std::size_t n = 0;
        ASSERT_TRUE(net::hpack::huffmanDecode(coded, decoded.data(), n)) << text;
        EXPECT_EQ(std::string_view(decoded.data(), n), text);
    }
    // The example of RFC 7541 C.4.1.
    std::string coded;
    net::hpack::huffmanEncode("www.example.com", coded);
    EXPECT_EQ(coded, "\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff"s);
}

TEST(Huffman, RefusesBadPaddingAndEos) {
    struct Case {
        const char* what;
        std::string coded;
        bool ok;
    } cases[] = {
        {"'a' (00011) padded with three ones", "\x1f", true},
        {"'a' padded with zeros", "\x18", false},
        {"'a', then eleven bits of ones", "\x1f\xff", false},
        {"a whole byte of ones alone", "\xff", false},
        {"seven ones alone", "\xfe", false},  // 1111111 0: the 0 is not padding
        {"EOS (thirty ones) and padding", "\xff\xff\xff\xff", false},
        {"nothing", "", true},
    };
    for (const Case& c : cases) {
        char out[16];
        std::size_t n = 0;
        EXPECT_EQ(net::hpack::huffmanDecode(c.coded, out, n), c.ok) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Decoder against nghttp2's encoder

// Many blocks through one encoder and one decoder: indexed fields, new
// entries, evictions (the table overflows again and again) and entries
// that wrap around the end of the decoder's rings.
TEST(HpackDecoder, FollowsTheEncodersTableThroughEvictions) {
    Encoder encoder;
    Decoder decoder;
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xffff; };
    for (int round = 0; round < 400; ++round) {
        Fields fields = {{":method", round % 3 ? "GET" : "POST"},
                         {":path", "/item/" + std::to_string(round % 40)},
                         {":authority", "example.com"}};
        for (int i = 0, n = static_cast<int>(next() % 5); i < n; ++i) {
            std::string value(1 + next() % 900, 'v');
            value[0] = static_cast<char>('a' + next() % 26);
            fields.emplace_back("x-h" + std::to_string(next() % 7), value);
        }
        const std::string block = encoder.encode(fields);
        Fields decoded;
        ASSERT_TRUE(decodes(decoder, block, &decoded)) << "round " << round;
        ASSERT_EQ(decoded, fields) << "round " << round;
        ASSERT_EQ(decoder.tableSize(), encoder.tableSize()) << "round " << round;
        ASSERT_EQ(decoder.entries(), encoder.entries()) << "round " << round;
    }
    EXPECT_LE(decoder.tableSize(), 4096u);
    EXPECT_LE(decoder.heldBytes(), 4096u + 128 * 8);
}

TEST(HpackDecoder, SizeUpdatesEvictAndAnEmptyTableHoldsNoMemory) {
    Encoder encoder;
    Decoder decoder;
    const Fields fields = {{"x-one", std::string(500, '1')}, {"x-two", std::string(500, '2')}, {"x-three", "3"}};
    ASSERT_TRUE(decodes(decoder, encoder.encode(fields)));
    ASSERT_EQ(decoder.entries(), 3u);
    EXPECT_GT(decoder.heldBytes(), 1000u);

    for (const std::size_t size : {600u, 100u, 0u, 4096u}) {
        encoder.changeTableSize(size);
        Fields decoded;
        ASSERT_TRUE(decodes(decoder, encoder.encode({{"x-after", "a"}}), &decoded)) << size;
        EXPECT_EQ(decoded, (Fields{{"x-after", "a"}})) << size;
        EXPECT_EQ(decoder.tableLimit(), size);
        EXPECT_EQ(decoder.tableSize(), encoder.tableSize()) << size;
        EXPECT_EQ(decoder.entries(), encoder.entries()) << size;
        if (size == 0) {
            EXPECT_EQ(decoder.heldBytes(), 0u);
        }
    }
    // An entry larger than the whole table empties it and is not kept (made
    // by hand: nghttp2 does not index a field that large).
    ASSERT_GT(decoder.entries(), 0u);
    const std::string huge = "\x40\x06x-huge\x7f\x89\x26"s + std::string(5000, 'h');  // 5000 = 127 + 9 + (38 << 7)
    Fields decoded;
    ASSERT_TRUE(decodes(decoder, huge, &decoded));
    EXPECT_EQ(decoded, (Fields{{"x-huge", std::string(5000, 'h')}}));
    EXPECT_EQ(decoder.entries(), 0u);
    EXPECT_EQ(decoder.tableSize(), 0u);
}

TEST(HpackDecoder, RefusesMalformedBlocks) {
    struct Case {
        const char* what;
        std::string block;
    } cases[] = {
        {"index 0", "\x80"},
        {"index past the static table, dynamic table empty", "\xbe"},
        {"literal name index past the tables", "\x7f\x20\x01x"},
        {"integer cut off", "\xff"},
        {"integer over 32 bits", "\xff\xff\xff\xff\xff\x0f"},
        {"integer with too many continuation bytes", "\xff\x80\x80\x80\x80\x80\x00"},
        {"string longer than the block", "\x00\x05name\x01v"s},
        {"bad Huffman in a value", "\x04\x81\x18"s},  // ":path" literal, 'a' padded with zeros
        {"size update above 4096", "\x3f\xe2\x1f"},   // 4097
        {"size update after a field", "\x82\x20"},
        {"literal value cut off", "\x04"},
    };
    for (const Case& c : cases) {
        Decoder decoder;
        EXPECT_FALSE(decodes(decoder, c.block)) << c.what;
    }
}

TEST(HpackDecoder, AcceptsSizeUpdatesAtTheStartOnly) {
    Decoder decoder;
    Fields fields;
    ASSERT_TRUE(decodes(decoder, "\x20\x3f\xe1\x1f\x82"s, &fields));  // 0, then 4096, then ":method: GET"
    EXPECT_EQ(fields, (Fields{{":method", "GET"}}));
    EXPECT_EQ(decoder.tableLimit(), 4096u);
    // Literal with incremental indexing, new name; then the entry by index 62.
    ASSERT_TRUE(decodes(decoder,
                        "\x40\x03"
                        "abc"
                        "\x03"
                        "def"
                        "\xbe"s,
                        &fields));
    EXPECT_EQ(fields, (Fields{{"abc", "def"}, {"abc", "def"}}));
    EXPECT_EQ(decoder.tableSize(), 3u + 3 + 32);
}

// A size update that leaves only empty entries moves the table into a
// smaller ring; the entries left must move with it, or the next look-up
// reads far outside the ring.
TEST(HpackDecoder, EmptyEntriesSurviveAShrinkingSizeUpdate) {
    Decoder decoder;
    const std::string first =
        "\x40\x01x\x7f\xb9\x16"s + std::string(3000, 'a') + "\x40\x00\x00"s;  // 3000 = 127 + 57 + (22 << 7)
    ASSERT_TRUE(decodes(decoder, first));
    ASSERT_EQ(decoder.entries(), 2u);
    Fields fields;
    ASSERT_TRUE(decodes(decoder, "\x3f\x21\xbe"s, &fields));  // size update to 64, then index 62
    EXPECT_EQ(fields, (Fields{{"", ""}}));
    EXPECT_EQ(decoder.entries(), 1u);
    EXPECT_EQ(decoder.tableSize(), 32u);
    // A new entry evicts it and is found in its place.
    ASSERT_TRUE(decodes(decoder, "\x40\x01y\x01z\xbe"s, &fields));
    EXPECT_EQ(fields, (Fields{{"y", "z"}, {"y", "z"}}));
    EXPECT_EQ(decoder.entries(), 1u);
}

// An entry of no bytes added while the byte ring is exactly full has the
// offset where the ring starts over; when the ring moves, it must stay
// after the older entries (it was put past the bytes in use, which the
// ring's invariant check stops the sanitizer build for).
TEST(HpackDecoder, AnEmptyEntryAddedToAFullRingMovesWithIt) {
    Decoder decoder;
    // "a" with a value of 63 bytes fills the 64-byte ring; then an empty
    // entry, and "b", which grows the ring.
    ASSERT_TRUE(decodes(decoder,
                        "\x40\x01"
                        "a"
                        "\x3f"s +
                            std::string(63, 'v') +
                            "\x40\x00\x00"
                            "\x40\x01"
                            "b"
                            "\x00"s));
    ASSERT_EQ(decoder.entries(), 3u);
    Fields fields;
    // A size update to 65 evicts "a" and moves the rest into a smaller
    // ring; then both by index.
    ASSERT_TRUE(decodes(decoder, "\x3f\x22\xbe\xbf"s, &fields));
    EXPECT_EQ(fields, (Fields{{"b", ""}, {"", ""}}));
    EXPECT_EQ(decoder.entries(), 2u);
    EXPECT_EQ(decoder.tableSize(), 65u);
}

// New entries named after dynamic entries: the name is copied out of the
// table before the insertion, and an empty one has no bytes to copy (a copy
// from a null pointer stopped the sanitizer build).
TEST(HpackDecoder, IndexesNamesTakenFromDynamicEntriesEmptyOnesToo) {
    Decoder decoder;
    Fields fields;
    // Literals with incremental indexing: "n" with a new name, then by its
    // index (62); an empty name and value, then by its index.
    ASSERT_TRUE(decodes(decoder,
                        "\x40\x01n\x00"
                        "\x7e\x00"
                        "\x40\x00\x00"
                        "\x7e\x01v"s,
                        &fields));
    EXPECT_EQ(fields, (Fields{{"n", ""}, {"n", ""}, {"", ""}, {"", "v"}}));
    EXPECT_EQ(decoder.entries(), 4u);
    EXPECT_EQ(decoder.tableSize(), 33u + 33 + 32 + 33);
}

// ---------------------------------------------------------------------------
// Encoding helpers

// A 4000-byte name kept in the table, then reused by literals that cost two
// or three bytes each: with and without indexing, after the sink has
// stopped taking fields too.
std::string longNameEntry() { return "\x40\x7f\xa1\x1e"s + std::string(4000, 'n') + "\x00"s; }
constexpr std::string_view kReuseIndexed = "\x7e\x00"sv;     // literal with indexing, name = entry 62
constexpr std::string_view kReuseUnindexed = "\x0f\x2f\x00"sv;  // without indexing, same name

// Records what each field's origin remembered of its name, and marks it.
class NameMemos final : public net::hpack::FieldSink {
public:
    explicit NameMemos(std::size_t wanted = SIZE_MAX) : wanted_(wanted) {}
    std::vector<int> seen;  // per field: -1 no byte offered, else the byte's value
    bool field(std::string_view, std::string_view, net::hpack::FieldOrigin origin) override {
        seen.push_back(origin.nameMemo ? *origin.nameMemo : -1);
        if (origin.nameMemo) *origin.nameMemo = 0x81;
        return seen.size() < wanted_;
    }

private:
    std::size_t wanted_;
};

TEST(HpackDecoder, ANameTakenFromTheTableKeepsWhatTheSinkNotedOfIt) {
    Decoder decoder;
    NameMemos sink;
    const std::string block = longNameEntry() + std::string(kReuseIndexed) + std::string(kReuseUnindexed) +
                              std::string(kReuseIndexed) + "\xbe"s;
    ASSERT_TRUE(decoder.decode(block, sink));
    // The first sight of the name is new; every later field reusing it, the
    // copies added to the table and the field sent by index find the mark.
    EXPECT_EQ(sink.seen, (std::vector<int>{0, 0x81, 0x81, 0x81, 0x81}));
}

TEST(HpackDecoder, ASinkThatStopsLeavesTheTableInStep) {
    Decoder decoder;
    NameMemos stopsAtOnce(1);
    // Fields after the first add entries all the same: the last one is a
    // literal name, so the table must hold it next.
    const std::string block = longNameEntry() + std::string(kReuseIndexed) + std::string(kReuseUnindexed) +
                              "\xbe\x40\x01z\x01y"s;
    ASSERT_TRUE(decoder.decode(block, stopsAtOnce));
    EXPECT_EQ(stopsAtOnce.seen.size(), 1u);
    Fields fields;
    ASSERT_TRUE(decodes(decoder, "\xbe\xbf"sv, &fields));
    EXPECT_EQ(fields, (Fields{{"z", "y"}, {std::string(4000, 'n'), ""}}));
    // An index past the table is still an error once fields are no longer wanted.
    Decoder other;
    NameMemos stops(1);
    EXPECT_FALSE(other.decode("\x82\xc0"sv, stops));
    EXPECT_EQ(other.failure(), Decoder::Failure::invalid);
}

TEST(HpackDecoder, AdditionsNoSinkWantsAreBoundedByTheirCostNotTheirBytes) {
    // Each two-byte field copies a 4 KiB entry: past kMaxAddedUnwanted of
    // them after the sink stopped, the block is given up; fewer are fine.
    const std::size_t fit = net::hpack::kMaxAddedUnwanted / (4000 + 32);
    for (const std::size_t copies : {fit, fit + 1}) {
        Decoder decoder;
        NameMemos stopsAtOnce(1);
        std::string block = longNameEntry();
        for (std::size_t i = 0; i < copies; ++i) block += kReuseIndexed;
        EXPECT_EQ(decoder.decode(block, stopsAtOnce), copies == fit) << copies;
        EXPECT_EQ(decoder.failure(), copies == fit ? Decoder::Failure::none : Decoder::Failure::tooMuchAdded);
    }
}

TEST(HpackDecoder, ABlockCutInsideAnIndexAlreadyOutOfRangeIsBroken) {
    // Cut short, a block may still be whole later, unless what came of an
    // index or size update is already past what the table allows.
    struct Case {
        const char* what;
        std::string_view block;
        bool cutShort;  // decodes as the start of a block; else broken
    } cases[] = {
        {"a size update past 4096 so far", "\x3f\xe0\xff\xff\xff"sv, false},
        {"a size update that may still be small", "\x3f\x81"sv, true},
        {"an index far past the table so far", "\xff\xff\xff"sv, false},
        {"a literal's name index past the table so far", "\x7f\xff\xff"sv, false},
    };
    for (const Case& c : cases) {
        Decoder decoder;
        Collect sink;
        EXPECT_EQ(decoder.decode(c.block, sink, false), c.cutShort) << c.what;
    }
}

TEST(HpackEncoding, IntegersAndStringsAsNghttp2ReadsThem) {
    // A block of our own making, checked by nghttp2's decoder.
    std::string block;
    net::hpack::appendInteger(block, 0x00, 4, 46);  // literal without indexing, name "location"
    net::hpack::appendString(block, "/a/b?c=d");
    net::hpack::appendInteger(block, 0x00, 4, 1);  // ":authority", raw text
    net::hpack::appendString(block, "\x7f\x7e");
    net::hpack::appendInteger(block, 0x00, 4, 33);  // "date", a value longer than 127 bytes
    net::hpack::appendString(block, std::string(300, 'D'));

    h2test::Inflater inflater;
    Fields fields;
    ASSERT_TRUE(inflater.decode(block, fields));
    EXPECT_EQ(fields, (Fields{{"location", "/a/b?c=d"}, {":authority", "\x7f\x7e"}, {"date", std::string(300, 'D')}}));
}

}  // namespace
