// HPACK decoding: the static table, Huffman-coded strings, integers, and the
// decoder with its dynamic table.
#include "net/http/http2/hpack.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "net/base/invariant.hpp"

namespace net::hpack {
namespace {

// ---------------------------------------------------------------------------
// Huffman code

// Code length of each symbol (256 is EOS). The code is canonical: codes are
// handed out in order of length, then of symbol, so the lengths define it.
constexpr std::uint8_t kCodeLength[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28,
    28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,
    7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,
    5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24,
    24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22,
    23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26,
    27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23,
    22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30,
};

constexpr int kMaxCodeLength = 30;
constexpr int kFastBits = 9;  // codes up to this long are found with one table look-up
constexpr std::uint16_t kEos = 256;

struct HuffmanTables {
    std::uint32_t code[257]{};             // right-aligned
    std::uint16_t sorted[257]{};           // symbols by (length, symbol)
    std::uint32_t firstCode[32]{};         // first code of each length
    std::uint16_t firstSorted[32]{};       // its position in `sorted`
    std::uint64_t limit[32]{};             // codes of this length or shorter, left-aligned to 32 bits, are below
    std::uint16_t fast[1 << kFastBits]{};  // top bits -> symbol << 5 | length, or 0
};

constexpr HuffmanTables buildHuffmanTables() {
    HuffmanTables t;
    std::uint16_t count[32]{};
    for (int s = 0; s < 257; ++s) ++count[kCodeLength[s]];
    std::uint32_t code = 0;
    std::uint16_t position = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
        t.firstCode[length] = code;
        t.firstSorted[length] = position;
        for (int s = 0; s < 257; ++s) {
            if (kCodeLength[s] != length) continue;
            t.code[s] = code++;
            t.sorted[position++] = static_cast<std::uint16_t>(s);
        }
        t.limit[length] = std::uint64_t{code} << (32 - length);
        code <<= 1;
    }
    for (int s = 0; s < 256; ++s) {
        const int length = kCodeLength[s];
        if (length > kFastBits) continue;
        const std::uint32_t start = t.code[s] << (kFastBits - length);
        for (std::uint32_t i = 0; i < (1u << (kFastBits - length)); ++i)
            t.fast[start + i] = static_cast<std::uint16_t>(s << 5 | length);
    }
    return t;
}

constexpr HuffmanTables kHuffman = buildHuffmanTables();

// Spot checks against the published code.
static_assert(kHuffman.code[0x30] == 0x0 && kCodeLength[0x30] == 5);   // '0'
static_assert(kHuffman.code[0x61] == 0x3 && kCodeLength[0x61] == 5);   // 'a'
static_assert(kHuffman.code[0x3a] == 0x5c && kCodeLength[0x3a] == 7);  // ':'
static_assert(kHuffman.code[0] == 0x1ff8 && kCodeLength[0] == 13);
static_assert(kHuffman.code[255] == 0x3ffffee && kCodeLength[255] == 26);
static_assert(kHuffman.code[kEos] == 0x3fffffff && kCodeLength[kEos] == 30);

constexpr std::uint32_t kStaticCount = std::size(kStaticTable);

constexpr std::uint32_t kEntryOverhead = 32;

constexpr std::uint32_t powerOfTwoAtLeast(std::uint32_t n, std::uint32_t minimum) {
    std::uint32_t p = minimum;
    while (p < n) p <<= 1;
    return p;
}

// Reads an integer with a `prefix`-bit prefix, as RFC 7541 5.1 encodes it.
// False when the input ends first (then `ranOut` is set, and `value` holds
// what came so far, which the rest can only add to) or the value exceeds
// 32 bits.
bool readInteger(const unsigned char*& p, const unsigned char* end, int prefix, std::uint32_t& value, bool& ranOut) {
    const std::uint32_t mask = (1u << prefix) - 1;
    std::uint32_t n = *p++ & mask;
    if (n < mask) {
        value = n;
        return true;
    }
    for (int shift = 0;; shift += 7) {
        if (p == end) {
            value = n;
            return !(ranOut = true);
        }
        if (shift >= 32) return false;
        const std::uint32_t b = *p++;
        const std::uint32_t add = b & 0x7f;
        if ((0xFFFFFFFFu >> shift) < add) return false;
        if (0xFFFFFFFFu - (add << shift) < n) return false;
        n += add << shift;
        if ((b & 0x80) == 0) break;
    }
    value = n;
    return true;
}

// A block that ends inside an index or a size update whose value so far is
// already past `limit` cannot be decoded whatever comes next: not a block
// cut short, but broken. False either way.
bool outOfRangeSoFar(std::uint32_t partial, bool& ranOut, std::uint32_t limit) {
    if (ranOut && partial > limit) ranOut = false;
    return false;
}

}  // namespace

// Per-thread room for decoded strings: Huffman output, and table entries
// that wrap around the end of their ring.
struct Decoder::Scratch {
    std::unique_ptr<char[]> name;
    std::unique_ptr<char[]> value;
    std::size_t nameSize = 0;
    std::size_t valueSize = 0;

    static char* ensure(std::unique_ptr<char[]>& buffer, std::size_t& size, std::size_t needed) {
        if (size < needed) {
            std::size_t grown = size == 0 ? 256 : size;
            while (grown < needed) grown *= 2;
            buffer = std::make_unique<char[]>(grown);
            size = grown;
        }
        return buffer.get();
    }
};

namespace {

Decoder::Scratch& scratch() {
    thread_local Decoder::Scratch s;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Huffman

bool huffmanDecode(std::string_view in, char* out, std::size_t& outLength) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out;
    std::uint64_t bits = 0;  // left-aligned
    int count = 0;
    for (;;) {
        while (count <= 56 && p != end) {
            bits |= std::uint64_t{*p++} << (56 - count);
            count += 8;
        }
        if (count == 0) break;
        std::uint32_t top = static_cast<std::uint32_t>(bits >> 32);
        if (count < 32) top |= 0xFFFFFFFFu >> count;  // pad with ones, as the padding is
        int length;
        unsigned symbol;
        if (const std::uint16_t f = kHuffman.fast[top >> (32 - kFastBits)]; f != 0) {
            length = f & 31;
            symbol = f >> 5;
        } else {
            length = kFastBits + 1;
            while (top >= kHuffman.limit[length]) ++length;
            symbol =
                kHuffman.sorted[kHuffman.firstSorted[length] + ((top >> (32 - length)) - kHuffman.firstCode[length])];
        }
        if (length > count) {
            // What is left is padding: fewer than 8 bits, all ones.
            if (count >= 8 || top != 0xFFFFFFFFu) return false;
            break;
        }
        if (symbol == kEos) return false;
        *o++ = static_cast<char>(symbol);
        bits <<= length;
        count -= length;
    }
    outLength = static_cast<std::size_t>(o - out);
    return true;
}

std::size_t huffmanLength(std::string_view text) {
    std::size_t bits = 0;
    for (const unsigned char c : text) bits += kCodeLength[c];
    return (bits + 7) / 8;
}

void huffmanEncode(std::string_view text, std::string& out) {
    std::uint64_t bits = 0;
    int count = 0;
    for (const unsigned char c : text) {
        bits = bits << kCodeLength[c] | kHuffman.code[c];
        count += kCodeLength[c];
        while (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count);
        }
    }
    if (count > 0) out += static_cast<char>((bits << (8 - count)) | (0xFFu >> count));
}

void appendInteger(std::string& out, std::uint8_t first, int prefixBits, std::uint32_t value) {
    const std::uint32_t mask = (1u << prefixBits) - 1;
    if (value < mask) {
        out += static_cast<char>(first | value);
        return;
    }
    out += static_cast<char>(first | mask);
    value -= mask;
    while (value >= 0x80) {
        out += static_cast<char>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void appendString(std::string& out, std::string_view text) {
    const std::size_t coded = huffmanLength(text);
    if (coded < text.size()) {
        appendInteger(out, 0x80, 7, static_cast<std::uint32_t>(coded));
        huffmanEncode(text, out);
    } else {
        appendInteger(out, 0x00, 7, static_cast<std::uint32_t>(text.size()));
        out += text;
    }
}

// ---------------------------------------------------------------------------
// Decoder

std::size_t Decoder::heldBytes() const { return byteCapacity_ + entryCapacity_ * sizeof(Entry); }

// The bytes at `offset`; an entry's name or value that wraps around the end
// of the ring is copied out first.
std::string_view Decoder::view(std::uint32_t offset, std::uint32_t length, bool name) const {
    if (length == 0) return {};
    TRIVANE_INVARIANT(offset < byteCapacity_ && length <= byteUsed_ && length <= kDefaultTableSize);
    if (offset + length <= byteCapacity_) return {bytes_.get() + offset, length};
    Scratch& s = scratch();
    char* spill = name ? Scratch::ensure(s.name, s.nameSize, kDefaultTableSize)
                       : Scratch::ensure(s.value, s.valueSize, kDefaultTableSize);
    const std::uint32_t head = byteCapacity_ - offset;
    std::memcpy(spill, bytes_.get() + offset, head);
    std::memcpy(spill + head, bytes_.get(), length - head);
    return {spill, length};
}

// The dynamic entry at `index`, which exists().
Decoder::Entry& Decoder::dynamicEntry(std::uint32_t index) {
    const std::uint32_t age = index - kStaticCount - 1;  // 0: the newest
    TRIVANE_INVARIANT(age < count_);
    return entries_[(first_ + count_ - 1 - age) & (entryCapacity_ - 1)];
}

// Copies `length` bytes of the ring from `offset` on, wrapping around its end.
void Decoder::copyOut(std::uint32_t offset, std::uint32_t length, char* to) const {
    if (length == 0) return;
    const std::uint32_t head = std::min(length, byteCapacity_ - offset);
    std::memcpy(to, bytes_.get() + offset, head);
    std::memcpy(to + head, bytes_.get(), length - head);
}

// The field at `index`; null for a static one, the entry for a dynamic one.
// False when there is no such index.
bool Decoder::lookup(std::uint32_t index, std::string_view& name, std::string_view& value, Entry*& entry) {
    entry = nullptr;
    if (index == 0) return false;
    if (index <= kStaticCount) {
        name = kStaticTable[index - 1].name;
        value = kStaticTable[index - 1].value;
        return true;
    }
    if (!exists(index)) return false;
    entry = &dynamicEntry(index);
    name = view(entry->offset, entry->nameLength, true);
    value = view((entry->offset + entry->nameLength) & (byteCapacity_ - 1), entry->valueLength, false);
    return true;
}

void Decoder::evictTo(std::size_t limit) {
    while (size_ > limit && count_ > 0) {
        const Entry& e = entries_[first_];
        const std::uint32_t length = std::uint32_t{e.nameLength} + e.valueLength;
        size_ -= length + kEntryOverhead;
        byteUsed_ -= length;
        byteStart_ = (byteStart_ + length) & (byteCapacity_ - 1);
        first_ = (first_ + 1) & (entryCapacity_ - 1);
        --count_;
    }
    if (count_ == 0) byteStart_ = first_ = 0;
}

// Makes room for `bytes` bytes and `entries` entries in all, moving what the
// table holds to the front of new rings when they grow (or, with `shrink`,
// when the byte ring is mostly empty).
void Decoder::reserve(std::uint32_t bytes, std::uint32_t entries, bool shrink) {
    if (bytes > byteCapacity_ || (shrink && bytes <= byteCapacity_ / 4 && byteCapacity_ > 64)) {
        const std::uint32_t capacity = powerOfTwoAtLeast(bytes, 64);
        auto grown = std::make_unique<char[]>(capacity);
        if (byteUsed_ > 0) {
            const std::uint32_t head = std::min(byteUsed_, byteCapacity_ - byteStart_);
            std::memcpy(grown.get(), bytes_.get() + byteStart_, head);
            std::memcpy(grown.get() + head, bytes_.get(), byteUsed_ - head);
        }
        // Every entry moves, empty ones too: an entry of no bytes still has
        // an offset that must lie inside the new ring. Entries lie end to
        // end from the oldest, so each one's offset is the bytes before it
        // (an empty entry added to a full ring has the oldest one's offset).
        std::uint32_t at = 0;
        for (std::uint32_t i = 0; i < count_; ++i) {
            Entry& e = entries_[(first_ + i) & (entryCapacity_ - 1)];
            e.offset = static_cast<std::uint16_t>(at);
            at += std::uint32_t{e.nameLength} + e.valueLength;
        }
        TRIVANE_INVARIANT(at == byteUsed_);
        bytes_ = std::move(grown);
        byteCapacity_ = capacity;
        byteStart_ = 0;
    }
    if (entries > entryCapacity_) {
        const std::uint32_t capacity = powerOfTwoAtLeast(entries, 4);
        auto grown = std::make_unique<Entry[]>(capacity);
        for (std::uint32_t i = 0; i < count_; ++i) grown[i] = entries_[(first_ + i) & (entryCapacity_ - 1)];
        entries_ = std::move(grown);
        entryCapacity_ = capacity;
        first_ = 0;
    }
}

Decoder::Entry* Decoder::insert(std::string_view name, std::string_view value) {
    const std::uint32_t length = static_cast<std::uint32_t>(name.size() + value.size());
    if (length + kEntryOverhead > limit_) {
        // Too large for the table: it empties, and the entry is not kept.
        evictTo(0);
        return nullptr;
    }
    evictTo(limit_ - length - kEntryOverhead);
    reserve(byteUsed_ + length, count_ + 1, false);
    const std::uint32_t mask = byteCapacity_ - 1;
    const std::uint32_t offset = (byteStart_ + byteUsed_) & mask;
    std::uint32_t at = offset;
    for (const std::string_view piece : {name, value}) {
        const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
        const std::uint32_t head = std::min(n, byteCapacity_ - at);
        if (head > 0) std::memcpy(bytes_.get() + at, piece.data(), head);
        if (n > head) std::memcpy(bytes_.get(), piece.data() + head, n - head);
        at = (at + n) & mask;
    }
    Entry& e = entries_[(first_ + count_) & (entryCapacity_ - 1)];
    e = Entry{static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(name.size()),
              static_cast<std::uint16_t>(value.size()), 0, 0};
    ++count_;
    byteUsed_ += length;
    size_ += length + kEntryOverhead;
    return &e;
}

void Decoder::setLimit(std::uint32_t limit) {
    limit_ = limit;
    evictTo(limit);
    if (count_ == 0) {
        entries_.reset();
        bytes_.reset();
        entryCapacity_ = byteCapacity_ = 0;
    } else {
        reserve(byteUsed_, count_, true);  // shrinks the byte ring when it is mostly empty
    }
}

bool Decoder::decode(std::string_view block, FieldSink& sink, bool complete) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const auto* end = p + block.size();
    Scratch& s = scratch();
    bool sizeUpdateAllowed = true;  // only at the start of a block
    bool ranOut = false;            // the input ended inside a field
    if (decodeFields(p, end, sink, s, sizeUpdateAllowed, ranOut) || (!complete && ranOut)) return true;
    if (failure_ == Failure::none) failure_ = Failure::invalid;
    return false;
}

bool Decoder::decodeFields(const unsigned char* p, const unsigned char* end, FieldSink& sink, Scratch& s,
                           bool& sizeUpdateAllowed, bool& ranOut) {
    // A string literal at p: raw bytes are viewed in place, Huffman-coded
    // ones decoded into `buffer`.
    auto readString = [&](std::unique_ptr<char[]>& buffer, std::size_t& size, std::string_view& out) {
        if (p == end) return !(ranOut = true);
        const bool huffman = (*p & 0x80) != 0;
        std::uint32_t length;
        if (!readInteger(p, end, 7, length, ranOut)) return false;
        if (length > static_cast<std::size_t>(end - p)) return !(ranOut = true);
        const std::string_view raw(reinterpret_cast<const char*>(p), length);
        p += length;
        if (!huffman) {
            out = raw;
            return true;
        }
        char* decoded = Scratch::ensure(buffer, size, maxDecodedLength(length) + 1);
        std::size_t decodedLength = 0;
        if (!huffmanDecode(raw, decoded, decodedLength)) return false;
        out = {decoded, decodedLength};
        return true;
    };

    // Once the sink wants no more fields, only what changes the table is
    // looked at: indexes are checked, strings still decoded (an invalid
    // Huffman code stays an error), but nothing is fetched from the table
    // unless a new entry needs it.
    bool wanted = true;
    std::size_t added = 0;  // to the table, since the sink wanted no more
    while (p != end) {
        const unsigned char b = *p;
        std::string_view name;
        std::string_view value;
        std::uint32_t index = 0;
        Entry* entry = nullptr;
        if (b & 0x80) {  // indexed field
            if (!readInteger(p, end, 7, index, ranOut)) return outOfRangeSoFar(index, ranOut, maxIndex());
            if (!exists(index)) return false;
            sizeUpdateAllowed = false;
            if (!wanted) continue;
            FieldOrigin origin;
            if (index <= kStaticCount) {
                name = kStaticTable[index - 1].name;
                value = kStaticTable[index - 1].value;
                origin.staticIndex = origin.nameStaticIndex = static_cast<std::uint8_t>(index);
            } else {
                Entry& e = dynamicEntry(index);
                name = view(e.offset, e.nameLength, true);
                value = view((e.offset + e.nameLength) & (byteCapacity_ - 1), e.valueLength, false);
                origin.memo = &e.memo;
                origin.nameMemo = &e.nameMemo;
            }
            wanted = sink.field(name, value, origin);
            continue;
        }
        if ((b & 0xe0) == 0x20) {  // dynamic table size update
            if (!sizeUpdateAllowed) return false;
            if (!readInteger(p, end, 5, index, ranOut)) return outOfRangeSoFar(index, ranOut, kDefaultTableSize);
            if (index > kDefaultTableSize) return false;
            setLimit(index);
            continue;
        }
        sizeUpdateAllowed = false;
        const bool indexing = (b & 0xc0) == 0x40;
        if (!readInteger(p, end, indexing ? 6 : 4, index, ranOut)) return outOfRangeSoFar(index, ranOut, maxIndex());
        FieldOrigin origin;
        std::uint8_t inheritedNameMemo = 0;
        if (index == 0) {
            if (!readString(s.name, s.nameSize, name)) return false;
        } else if (!exists(index)) {
            return false;
        } else if (index <= kStaticCount) {
            name = kStaticTable[index - 1].name;
            origin.nameStaticIndex = static_cast<std::uint8_t>(index);
        } else if (indexing) {
            // Copied out at once: the insertion below may overwrite the entry
            // the name lives in.
            const Entry& source = dynamicEntry(index);
            inheritedNameMemo = source.nameMemo;
            char* copy = Scratch::ensure(s.name, s.nameSize, kDefaultTableSize);
            copyOut(source.offset, source.nameLength, copy);
            name = {copy, source.nameLength};
        } else if (wanted) {
            std::string_view unused;
            lookup(index, name, unused, entry);
            origin.nameMemo = &entry->nameMemo;
        }
        if (!readString(s.value, s.valueSize, value)) return false;
        if (indexing) {
            if (!wanted) {
                added += name.size() + value.size() + kEntryOverhead;
                if (added > kMaxAddedUnwanted) {
                    failure_ = Failure::tooMuchAdded;
                    return false;
                }
            }
            if (Entry* fresh = insert(name, value)) {
                fresh->nameMemo = inheritedNameMemo;
                origin.memo = &fresh->memo;
                origin.nameMemo = &fresh->nameMemo;
            }
        }
        if (wanted) wanted = sink.field(name, value, origin);
    }
    return true;
}

}  // namespace net::hpack
