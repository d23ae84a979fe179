// HPACK header compression for the HTTP/2 session: a decoder for request
// header blocks (static and dynamic table, Huffman-coded strings) and the
// few encoding pieces the answers need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace net::hpack {

// The dynamic table size the decoder allows: the default, since the session
// announces no other.
inline constexpr std::uint32_t kDefaultTableSize = 4096;
// What the rest of a block may add to the table (as HPACK counts entries)
// once the sink wants no more of its fields.
inline constexpr std::uint32_t kMaxAddedUnwanted = 64 * kDefaultTableSize;

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

// RFC 7541 Appendix A; index i is kStaticTable[i - 1].
inline constexpr StaticEntry kStaticTable[] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};
static_assert(std::size(kStaticTable) == 61);

// Where a decoded field came from, so a sink can skip work it has done
// before for the same field or the same name: a name taken from a table
// entry costs the client one byte however long it is.
struct FieldOrigin {
    std::uint8_t staticIndex = 0;      // 1..61: the whole field is that static table entry
    std::uint8_t nameStaticIndex = 0;  // 1..61: the name is that static entry's
    // A byte kept with the dynamic table entry that holds the whole field
    // (0 when the entry is new), for the sink's own use; null otherwise.
    std::uint8_t* memo = nullptr;
    // Likewise a byte kept with the entry the name came from (or, for a
    // field added to the table, with the new entry: it inherits its
    // source's byte); null when the name came as a literal not kept.
    std::uint8_t* nameMemo = nullptr;
};

// Receives the fields of a header block in order. The views are valid only
// during the call.
class FieldSink {
public:
    // False when the sink wants no more fields of this block (the list is
    // over its limit, or already malformed): the rest of the block is then
    // only decoded as far as the table needs, its fields not looked up.
    virtual bool field(std::string_view name, std::string_view value, FieldOrigin origin) = 0;

protected:
    ~FieldSink() = default;
};

class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one header block; a name or value may be as long as the block
    // (whose size the caller bounds). False when the block cannot be
    // decoded (failure() says why), after which the decoder must not be
    // used again (the connection ends). With `complete` false the block may
    // end inside a field: the start of a block whose CONTINUATION frames
    // are missing.
    bool decode(std::string_view block, FieldSink& sink, bool complete = true);

    enum class Failure : std::uint8_t {
        none,
        invalid,  // a compression error
        // Once the sink wanted no more fields, the rest of the block went on
        // adding more than kMaxAddedUnwanted to the table: work out of
        // proportion to its bytes (each addition may copy a 4 KiB entry for
        // two bytes), for a request that is refused anyway. RFC 9113 section
        // 10.5.1 lets the connection close rather than decode it all.
        tooMuchAdded,
    };
    Failure failure() const { return failure_; }

    struct Scratch;

    // The table as HPACK counts it (name + value + 32 per entry), its limit,
    // and its number of entries.
    std::size_t tableSize() const { return size_; }
    std::size_t tableLimit() const { return limit_; }
    std::size_t entries() const { return count_; }
    // Bytes of memory the table holds now.
    std::size_t heldBytes() const;

private:
    struct Entry {
        std::uint16_t offset;  // of the name in bytes_; the value follows it
        std::uint16_t nameLength;
        std::uint16_t valueLength;
        std::uint8_t memo;
        std::uint8_t nameMemo;
    };

    bool decodeFields(const unsigned char* p, const unsigned char* end, FieldSink& sink, Scratch& s,
                      bool& sizeUpdateAllowed, bool& ranOut);
    bool lookup(std::uint32_t index, std::string_view& name, std::string_view& value, Entry*& entry);
    Entry& dynamicEntry(std::uint32_t index);
    std::uint32_t maxIndex() const { return static_cast<std::uint32_t>(std::size(kStaticTable)) + count_; }
    bool exists(std::uint32_t index) const { return index != 0 && index <= maxIndex(); }
    Entry* insert(std::string_view name, std::string_view value);
    void evictTo(std::size_t limit);
    void reserve(std::uint32_t bytes, std::uint32_t entries, bool shrink);
    void setLimit(std::uint32_t limit);
    std::string_view view(std::uint32_t offset, std::uint32_t length, bool name) const;
    void copyOut(std::uint32_t offset, std::uint32_t length, char* to) const;

    // Entries form a ring, newest last; their bytes form a second ring. Both
    // grow to what the table holds, in powers of two, and are freed when it
    // empties on a size update.
    std::unique_ptr<Entry[]> entries_;
    std::unique_ptr<char[]> bytes_;
    std::uint32_t entryCapacity_ = 0;  // a power of two, or 0
    std::uint32_t byteCapacity_ = 0;   // a power of two, or 0
    std::uint32_t first_ = 0;          // index of the oldest entry in entries_
    std::uint32_t count_ = 0;
    std::uint32_t byteStart_ = 0;  // offset of the oldest entry's bytes
    std::uint32_t byteUsed_ = 0;   // bytes of all entries
    std::uint32_t size_ = 0;       // HPACK size
    std::uint32_t limit_ = kDefaultTableSize;
    Failure failure_ = Failure::none;
};

// Huffman decoding of `in` into `out`, which must have room for
// maxDecodedLength(in.size()) bytes. False when the code is invalid (EOS
// inside, padding longer than 7 bits or not all ones).
bool huffmanDecode(std::string_view in, char* out, std::size_t& outLength);
constexpr std::size_t maxDecodedLength(std::size_t encoded) { return encoded * 8 / 5; }

// Huffman encoding, for strings the answers carry.
std::size_t huffmanLength(std::string_view text);
void huffmanEncode(std::string_view text, std::string& out);

// An integer with an N-bit prefix; `first` holds the bits above the prefix.
void appendInteger(std::string& out, std::uint8_t first, int prefixBits, std::uint32_t value);
// A string literal, Huffman-coded when that is shorter.
void appendString(std::string& out, std::string_view text);

}  // namespace net::hpack
