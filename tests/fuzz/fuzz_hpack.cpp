// Our HPACK decoder held against nghttp2's, block by block.
//
// The input drives a generator of header blocks built from HPACK
// representations: table size updates (at the start of a block and out of
// place), indexed fields (static, dynamic, just past the table, 0, huge),
// literals of all three kinds with an indexed or a new name, raw and
// Huffman-coded strings (valid codes, and any bytes flagged as Huffman),
// values that fill the table to its limit or just past it, over-long
// integers, lying string lengths, blocks cut short. An input byte can also
// make a block of the input's bytes as they are, so plain mutations still
// reach encodings the generator does not make.
//
// Each block goes to net::hpack::Decoder and to nghttp2's inflater, one of
// each for the whole sequence. Both must yield the same fields in order, or
// both refuse the block; after a block both accept, their tables must hold
// the same entries, size and limit. A refused block ends the sequence (the
// connection would end too). The sequence may end with the start of a block
// whose CONTINUATION frames are missing, decoded as unfinished, as the
// session does when a connection ends inside a block.
//
// Any other difference prints both sides and traps, so libFuzzer keeps the
// input. The differences we mean to have are listed in one place below,
// each tolerated by its own rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "net/http/http2/hpack.hpp"
#include "tests/unit/nghttp2_inflater.hpp"

namespace {

using namespace std::literals;
using h2test::Fields;
using net::hpack::appendInteger;

constexpr std::size_t kMaxBlocks = 64;
// Bytes the generator may write for one input: room for a few strings
// longer than 64 KiB without making runs slow.
constexpr std::size_t kOutputBudget = 1 << 20;
// nghttp2's limit on a name's or value's coded length.
constexpr std::size_t kNghttp2MaxString = 65536;

// ---------------------------------------------------------------------------
// Decoding on both sides

struct Outcome {
    bool ok = false;
    Fields fields;
};

// Takes fields until it has `wanted` of them; the decoder then only keeps
// its table in step for the rest of the block.
class Collect final : public net::hpack::FieldSink {
public:
    explicit Collect(std::size_t wanted) : wanted_(wanted) {}
    Fields fields;
    bool field(std::string_view name, std::string_view value, net::hpack::FieldOrigin) override {
        if (fields.size() >= wanted_) __builtin_trap();  // a field after the sink said it wants no more
        fields.emplace_back(name, value);
        return fields.size() < wanted_;
    }

private:
    std::size_t wanted_;
};

Outcome decodeOurs(net::hpack::Decoder& decoder, std::string_view block, bool complete,
                   std::size_t wanted = SIZE_MAX) {
    // An exact copy, so a read past the block's end is an ASan report.
    const fuzz::ExactCopy copy(block);
    Collect sink(wanted);
    Outcome o;
    o.ok = decoder.decode(copy.view(), sink, complete);
    o.fields = std::move(sink.fields);
    return o;
}

Outcome decodeTheirs(h2test::Inflater& inflater, std::string_view block, bool complete) {
    Outcome o;
    o.ok = inflater.decode(block, o.fields, complete);
    return o;
}

// The longest coded string of the field at `position` (0: the first) in
// `block`; 0 when the block ends first. Walks the representations as far
// as they parse, without judging them.
std::size_t stringLengthInField(std::string_view block, std::size_t position) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const auto* end = p + block.size();
    auto integer = [&](int prefix) {
        const std::uint64_t mask = (1u << prefix) - 1;
        std::uint64_t n = *p++ & mask;
        if (n < mask) return n;
        for (int shift = 0; p != end && shift < 64; shift += 7) {
            const unsigned char b = *p++;
            n += std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) break;
        }
        return n;
    };
    std::size_t longest = 0;
    auto string = [&] {
        if (p == end) return;
        const std::uint64_t n = integer(7);
        longest = static_cast<std::size_t>(std::max<std::uint64_t>(longest, n));
        p += std::min<std::uint64_t>(n, static_cast<std::size_t>(end - p));
    };
    for (std::size_t field = 0; p != end; ++field) {
        const unsigned char b = *p;
        longest = 0;
        if (b & 0x80) {
            integer(7);
        } else if ((b & 0xe0) == 0x20) {
            integer(5);
            --field;  // a size update is no field
        } else {
            if (integer((b & 0xc0) == 0x40 ? 6 : 4) == 0) string();
            string();
        }
        if (field == position) return longest;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Intended differences from nghttp2, one line of reason each. The rules in
// intendedDifference() tolerate exactly these; any other difference is a
// finding.

enum class Intended {
    none,
    // nghttp2 caps a name's or value's coded length at 64 KiB; ours allows strings as long as a whole block.
    longString,
    // In an unfinished block ours judges a field once it is whole; nghttp2 refuses a part already out of range.
    earlyRefusal,
};

Intended intendedDifference(const Outcome& ours, const Outcome& theirs, std::string_view block, bool complete) {
    if (theirs.ok) return Intended::none;  // each of them is nghttp2 refusing what ours takes
    // nghttp2 stopped at the field after the ones it gave; ours went past
    // it, and that field has a string over nghttp2's limit.
    const std::size_t stop = theirs.fields.size();
    if (ours.fields.size() > stop && std::equal(theirs.fields.begin(), theirs.fields.end(), ours.fields.begin()) &&
        stringLengthInField(block, stop) > kNghttp2MaxString)
        return Intended::longString;
    // Ours gives every whole field, so equal fields put nghttp2's refusal
    // in the unfinished one.
    if (!complete && ours.ok && ours.fields == theirs.fields) return Intended::earlyRefusal;
    return Intended::none;
}

// ---------------------------------------------------------------------------
// Reporting a mismatch

void printText(std::string_view s) {
    constexpr std::size_t kShown = 96;
    std::fputc('"', stderr);
    for (std::size_t i = 0; i < std::min(s.size(), kShown); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('"', stderr);
    if (s.size() > kShown) std::fprintf(stderr, "... (%zu bytes)", s.size());
}

void printOutcome(const char* who, const Outcome& o) {
    std::fprintf(stderr, "%s: %s, %zu field(s)\n", who, o.ok ? "accepted" : "refused", o.fields.size());
    for (const auto& [name, value] : o.fields) {
        std::fprintf(stderr, "  ");
        printText(name);
        std::fprintf(stderr, ": ");
        printText(value);
        std::fputc('\n', stderr);
    }
}

[[noreturn]] void mismatch(const char* what, std::size_t blockNumber, std::string_view block, const Outcome& ours,
                           const Outcome& theirs) {
    std::fprintf(stderr, "HPACK mismatch with nghttp2: %s, block %zu of %zu bytes:\n  ", what, blockNumber,
                 block.size());
    constexpr std::size_t kShown = 256;
    for (std::size_t i = 0; i < std::min(block.size(), kShown); ++i)
        std::fprintf(stderr, "%02x", static_cast<unsigned char>(block[i]));
    std::fprintf(stderr, block.size() > kShown ? "...\n" : "\n");
    printOutcome("ours", ours);
    printOutcome("nghttp2", theirs);
    __builtin_trap();
}

// After a block both accepted: the same table, entry by entry. Our entries
// are read back through a block of indexed fields, which leaves the table
// as it is.
void compareTables(net::hpack::Decoder& ours, const h2test::Inflater& theirs, std::size_t blockNumber) {
    if (ours.tableSize() != theirs.tableSize() || ours.tableLimit() != theirs.tableLimit() ||
        ours.entries() != theirs.entries()) {
        std::fprintf(stderr,
                     "HPACK table mismatch with nghttp2 after block %zu: ours size %zu limit %zu entries %zu, "
                     "nghttp2 size %zu limit %zu entries %zu\n",
                     blockNumber, ours.tableSize(), ours.tableLimit(), ours.entries(), theirs.tableSize(),
                     theirs.tableLimit(), theirs.entries());
        __builtin_trap();
    }
    std::string probe;
    Outcome expected{true, {}};
    for (std::size_t age = 0; age < theirs.entries(); ++age) {
        appendInteger(probe, 0x80, 7, static_cast<std::uint32_t>(62 + age));
        const auto [name, value] = theirs.entry(age);
        expected.fields.emplace_back(name, value);
    }
    const Outcome read = decodeOurs(ours, probe, true);
    if (!read.ok || read.fields != expected.fields)
        mismatch("table entries (newest first) after the block", blockNumber, probe, read, expected);
}

// ---------------------------------------------------------------------------
// The generator

// Reads the input front to back; past its end every read yields 0.
class Input {
public:
    explicit Input(std::string_view data) : data_(data) {}
    bool empty() const { return at_ == data_.size(); }
    std::uint8_t byte() { return empty() ? 0 : static_cast<std::uint8_t>(data_[at_++]); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::string_view bytes(std::size_t n) {
        n = std::min(n, data_.size() - at_);
        const std::string_view out = data_.substr(at_, n);
        at_ += n;
        return out;
    }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// What the generator believes the table holds, to aim at dynamic indexes,
// the index just past the table, and values that fill it to its limit. Set
// from nghttp2's table before each block, kept up as the block is written.
struct TableModel {
    std::deque<std::pair<std::size_t, std::size_t>> entries;  // name length, HPACK size; newest first
    std::size_t size = 0;
    std::size_t limit = net::hpack::kDefaultTableSize;

    void load(const h2test::Inflater& inflater) {
        entries.clear();
        for (std::size_t age = 0; age < inflater.entries(); ++age) {
            const auto [name, value] = inflater.entry(age);
            entries.emplace_back(name.size(), name.size() + value.size() + 32);
        }
        size = inflater.tableSize();
        limit = inflater.tableLimit();
    }
    void evictTo(std::size_t target) {
        while (size > target && !entries.empty()) {
            size -= entries.back().second;
            entries.pop_back();
        }
    }
    void setLimit(std::size_t l) {
        limit = l;
        evictTo(l);
    }
    void insert(std::size_t nameLength, std::size_t valueLength) {
        const std::size_t n = nameLength + valueLength + 32;
        if (n > limit) {
            evictTo(0);
            return;
        }
        evictTo(limit - n);
        entries.emplace_front(nameLength, n);
        size += n;
    }
};

// Texts for names and values: common fields, odd bytes, the empty string.
constexpr std::string_view kWords[] = {
    ""sv,
    ":method"sv,
    "GET"sv,
    ":path"sv,
    "/"sv,
    ":authority"sv,
    "www.example.com"sv,
    ":scheme"sv,
    "https"sv,
    "host"sv,
    "cookie"sv,
    "a=b; c=d"sv,
    "user-agent"sv,
    "accept-encoding"sv,
    "gzip, deflate"sv,
    "x"sv,
    "content-length"sv,
    "0"sv,
    "te"sv,
    "trailers"sv,
    "Upper-Case"sv,
    "\x00\x01\xff"sv,
    "\x80\xfe\x7f"sv,
    "x-custom-header-name"sv,
    "\xff\xff\xff\xff"sv,
    " "sv,
};

class Generator {
public:
    Generator(Input& in, std::size_t& budget) : in_(in), budget_(budget) {}

    // One block, shaped by the input: up to two size updates, then up to 63
    // representations.
    std::string block(const h2test::Inflater& reference) {
        model_.load(reference);
        out_.clear();
        integers_ = 0;
        overlongAt_ = in_.byte();  // the integer written over-long, 1-based; 0: none
        const std::uint8_t shape = in_.byte();
        for (int i = 0, n = shape & 3; i < n && i < 2; ++i) sizeUpdate();
        for (int i = 0, n = shape >> 2; i < n && !in_.empty(); ++i) {
            const std::uint8_t kind = in_.byte();
            switch (kind % 16) {
                case 0:
                case 1:
                case 2:
                case 3: indexed(kind >> 4); break;
                case 4: sizeUpdate(); break;                  // out of place unless it comes first
                case 5: out_ += in_.bytes(kind >> 4); break;  // a few raw bytes
                default: literal(kind >> 4); break;
            }
        }
        return out_;
    }

private:
    // An integer as HPACK codes it; the one picked per block, if it does not
    // fit the prefix, has 1 to 6 redundant zero groups (valid while the
    // groups stay within 32 bits).
    void integer(std::uint8_t first, int prefix, std::uint64_t value) {
        const std::uint32_t mask = (1u << prefix) - 1;
        const bool overlong = ++integers_ == overlongAt_ % 32;
        if (value < mask) {  // fits the prefix: nothing to pad
            out_ += static_cast<char>(first | value);
            return;
        }
        out_ += static_cast<char>(first | mask);
        value -= mask;
        while (value >= 0x80) {
            out_ += static_cast<char>(0x80 | (value & 0x7f));
            value >>= 7;
        }
        if (overlong) {
            out_ += static_cast<char>(0x80 | value);
            for (int i = 1 + (overlongAt_ >> 5) % 6; i > 1; --i) out_ += '\x80';
            value = 0;
        }
        out_ += static_cast<char>(value);
    }

    void sizeUpdate() {
        const std::uint8_t pick = in_.byte();
        static constexpr std::uint32_t kSizes[] = {0, 1, 31, 32, 33, 64, 100, 255, 256, 1000, 4064, 4095, 4096, 4097};
        std::uint64_t size;
        switch (pick % 8) {
            case 0:
            case 1: {  // keeps the newest entries that fit whole, evicts the rest
                const std::size_t keep = std::min<std::size_t>(pick >> 3, model_.entries.size());
                size = 0;
                for (std::size_t i = 0; i < keep; ++i) size += model_.entries[i].second;
                break;
            }
            case 2: size = in_.u16() % 4200; break;
            case 3: size = pick & 0x80 ? 0xFFFFFFFFull : 1ull << 32; break;  // at and past 32 bits
            default: size = kSizes[(pick >> 3) % std::size(kSizes)]; break;
        }
        integer(0x20, 5, size);
        if (size <= net::hpack::kDefaultTableSize) model_.setLimit(size);
    }

    std::uint64_t index(std::uint8_t pick) {
        const std::size_t count = model_.entries.size();
        switch (pick % 8) {
            case 0:
            case 1: return 1 + in_.byte() % 61;  // static
            case 2:
            case 3:
            case 4: return count ? 62 + in_.byte() % count : 62;  // dynamic
            case 5: return 62 + count;                            // just past the table
            case 6: return pick & 8 ? 0 : 61;
            default: return pick & 8 ? 0xFFFFFFFFull : 62 + count + in_.byte();
        }
    }

    void indexed(std::uint8_t pick) { integer(0x80, 7, index(pick)); }

    // Literal field: incremental indexing (half of them), without indexing
    // or never indexed; a new name or an indexed one.
    void literal(std::uint8_t pick) {
        static constexpr std::uint8_t kFirst[] = {0x40, 0x40, 0x00, 0x10};
        static constexpr int kPrefix[] = {6, 6, 4, 4};
        const int kind = pick % 4;
        std::size_t nameLength = 0;
        if (pick & 4) {
            out_ += static_cast<char>(kFirst[kind]);
            nameLength = string(false, 0);
        } else {
            const std::uint64_t i = index(in_.byte());
            integer(kFirst[kind], kPrefix[kind], i);
            if (i >= 1 && i <= 61)
                nameLength = net::hpack::kStaticTable[i - 1].name.size();
            else if (i >= 62 && i - 62 < model_.entries.size())
                nameLength = model_.entries[i - 62].first;
        }
        const std::size_t valueLength = string(true, nameLength);
        if (kFirst[kind] == 0x40) model_.insert(nameLength, valueLength);
    }

    // The length of a value that presses on the table.
    std::size_t pressingLength(std::uint8_t pick, std::size_t nameLength) {
        const std::size_t fit = model_.limit > nameLength + 32 ? model_.limit - nameLength - 32 : 0;
        const std::size_t used = model_.size + nameLength + 32;
        const std::size_t room = model_.limit > used ? model_.limit - used : 0;
        switch (pick % 16) {
            case 0: return fit;      // the entry fills the table exactly
            case 1: return fit + 1;  // one byte too many: the table empties
            case 2: return fit ? fit - 1 : 0;
            case 3:
            case 4: return room;      // fills what is left, evicting nothing
            case 5: return room + 1;  // evicts the oldest entry
            case 6: return 4096 - 32;
            case 7: return 3000 + in_.u16() % 1200;
            case 8: return 32 + pick / 16;
            case 9: {  // past nghttp2's limit on a string, up to a whole header block
                static constexpr std::size_t kLong[] = {65535, 65536, 65537, 70000, 100000, 131072, 135000};
                return kLong[pick / 16 % std::size(kLong)];
            }
            default: return in_.u16() % 5000;
        }
    }

    // A string: its text, then its coding. Returns the decoded length the
    // generator expects (exact for well-formed strings).
    std::size_t string(bool isValue, std::size_t nameLength) {
        const std::uint8_t pick = in_.byte();
        std::string text;
        switch (pick % 8) {
            case 0:
            case 1: break;  // empty
            case 2:
            case 3: text = kWords[in_.byte() % std::size(kWords)]; break;
            case 4: text = in_.bytes(in_.byte() % 32); break;
            case 5:
            case 6: {
                std::size_t n = isValue ? pressingLength(in_.byte(), nameLength) : 8 * in_.byte();
                if (n > budget_ / 2) n = budget_ / 2;
                budget_ -= n;
                text.assign(n, static_cast<char>('a' + pick / 8 % 26));
                break;
            }
            default: text = in_.bytes(in_.u16() % 512); break;
        }
        const std::uint8_t coding = pick >> 3;
        std::string coded;
        bool huffman = false;
        switch (coding % 8) {
            case 0:
            case 1:
            case 2:
            case 3: coded = text; break;
            case 4:
            case 5:
                net::hpack::huffmanEncode(text, coded);
                huffman = true;
                break;
            case 6:  // any bytes flagged as Huffman: mostly invalid codes
                coded = text;
                huffman = true;
                break;
            default: {  // a length that lies by a few bytes either way
                coded = text;
                huffman = coding & 8;
                const long delta = static_cast<long>(in_.byte() % 7) - 3;
                const long length = std::max(0L, static_cast<long>(coded.size()) + delta);
                integer(huffman ? 0x80 : 0x00, 7, static_cast<std::uint64_t>(length));
                out_ += coded;
                return text.size();
            }
        }
        integer(huffman ? 0x80 : 0x00, 7, coded.size());
        out_ += coded;
        return text.size();
    }

    Input& in_;
    std::size_t& budget_;
    TableModel model_;
    std::string out_;
    unsigned integers_ = 0;
    std::uint8_t overlongAt_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(std::string_view(reinterpret_cast<const char*>(data), size));
    net::hpack::Decoder ours;
    // A second decoder of ours whose sink stops taking fields early, as the
    // session's does once a list is over its limit: same verdict, the
    // fields it took, and a table still in step with nghttp2's.
    net::hpack::Decoder stopping;
    bool stoppingGaveUp = false;
    h2test::Inflater theirs;
    std::size_t budget = kOutputBudget;
    Generator generator(in, budget);

    for (std::size_t n = 0; n < kMaxBlocks && !in.empty(); ++n) {
        // Head byte: bits 0-1 raw bytes (0) or generated, bits 2-4 cut the
        // block short (0), bits 5-7 the last, unfinished block (0).
        const std::uint8_t head = in.byte();
        std::string block = head & 3 ? generator.block(theirs) : std::string(in.bytes(in.u16() % 8192));
        if ((head >> 2 & 7) == 0) block.resize(block.empty() ? 0 : in.u16() % block.size());
        const bool complete = (head >> 5) != 0;

        const Outcome a = decodeOurs(ours, block, complete);
        const Outcome b = decodeTheirs(theirs, block, complete);
        const bool same = a.ok == b.ok && a.fields == b.fields;
        if (!same && intendedDifference(a, b, block, complete) == Intended::none)
            mismatch(complete ? "a block" : "an unfinished block", n, block, a, b);
        if (!same || !a.ok || !complete) break;
        compareTables(ours, theirs, n);
        if (stoppingGaveUp) continue;
        const std::size_t wanted = 1 + (block.size() + n) % 4;
        const Outcome c = decodeOurs(stopping, block, complete, wanted);
        // It may give a block up that adds too much nobody wants (the
        // session then ends the connection): from then on it is not used.
        stoppingGaveUp = !c.ok && stopping.failure() == net::hpack::Decoder::Failure::tooMuchAdded;
        if ((c.ok != a.ok && !stoppingGaveUp) ||
            !std::equal(c.fields.begin(), c.fields.end(), a.fields.begin(),
                        a.fields.begin() + std::min(a.fields.size(), c.fields.size())) ||
            c.fields.size() != std::min(a.fields.size(), wanted))
            mismatch("a block whose sink stops early", n, block, c, a);
        if (!stoppingGaveUp) compareTables(stopping, theirs, n);
    }
    return 0;
}
