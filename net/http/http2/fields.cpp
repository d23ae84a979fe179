// The checks on a request's header fields, name by name, as nghttp2 makes
// them for a server, and the verdicts kept with HPACK table entries.
#include "net/http/http2/fields.hpp"

#include <iterator>

#include "net/http/http2/limits.hpp"

namespace net::http2 {
namespace {

// Character classes of header fields, as nghttp2 draws them.

struct CharClasses {
    bool name[256]{};       // lower-case token characters
    bool value[256]{};      // HTAB, visible ASCII, space, obs-text
    bool method[256]{};     // token characters
    bool path[256]{};       // visible ASCII and obs-text
    bool authority[256]{};  // what an authority may hold
};

// Built at compile time and indexed by byte value. The `i < 128` guards keep the symbol search to
// ASCII, so in the name, method and authority classes a byte from 0x80 up is refused, while the
// value and path classes take it.
constexpr CharClasses makeCharClasses() {
    CharClasses c;
    constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    for (int i = 0; i < 256; ++i) {
        const bool digit = i >= '0' && i <= '9';
        const bool lower = i >= 'a' && i <= 'z';
        const bool upper = i >= 'A' && i <= 'Z';
        const bool symbol = i < 128 && tokenSymbols.find(static_cast<char>(i)) != std::string_view::npos;
        c.name[i] = digit || lower || symbol;
        c.method[i] = digit || lower || upper || symbol;
        c.value[i] = i == '\t' || (i >= 0x20 && i != 0x7f);
        c.path[i] = i > 0x20 && i != 0x7f;
        c.authority[i] =
            digit || lower || upper ||
            (i < 128 && std::string_view("!$&'()*+,-.:;=@[]_~%").find(static_cast<char>(i)) != std::string_view::npos);
    }
    return c;
}

constexpr CharClasses kChars = makeCharClasses();

// The cast matters where char is signed: byte 0xE9 would otherwise index the table at a negative
// position. An empty string passes, so a caller that needs at least one character checks that
// itself.
constexpr bool allOf(const bool (&table)[256], std::string_view s) {
    for (const char ch : s)
        if (!table[static_cast<unsigned char>(ch)]) return false;
    return true;
}

// One leading colon is taken off before the class check, because ':' is not a name character. So
// ":path" passes, while ":" and "::path" do not.
constexpr bool validName(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == ':') name.remove_prefix(1);
    return !name.empty() && allOf(kChars.name, name);
}

constexpr bool validValue(std::string_view v) {
    // A blank at either end is refused though the class allows it inside; an empty value passes.
    if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
    return allOf(kChars.value, v);
}

constexpr bool validScheme(std::string_view v) {
    if (v.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(v[0])) return false;
    for (const char c : v.substr(1))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Only `a` is folded to lower case, so `lowerB` must hold no capitals or nothing with a letter
// there will match.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerB[i]) return false;
    }
    return true;
}

// Names that get a rule of their own.
enum class Token : std::uint8_t {
    other,
    authority,
    method,
    path,
    scheme,
    protocol,
    host,
    contentLength,
    connectionSpecific,  // connection, keep-alive, proxy-connection, transfer-encoding, upgrade
    te,
};

// Switching on the length first leaves at most three string comparisons for a name. An unknown
// pseudo-header such as ":foo" also comes out as `other`; field() tells it apart by its colon.
constexpr Token lookupToken(std::string_view n) {
    switch (n.size()) {
        case 2: return n == "te" ? Token::te : Token::other;
        case 4: return n == "host" ? Token::host : Token::other;
        case 5: return n == ":path" ? Token::path : Token::other;
        case 7:
            if (n == ":method") return Token::method;
            if (n == ":scheme") return Token::scheme;
            if (n == "upgrade") return Token::connectionSpecific;
            return Token::other;
        case 9: return n == ":protocol" ? Token::protocol : Token::other;
        case 10:
            if (n == ":authority") return Token::authority;
            if (n == "connection" || n == "keep-alive") return Token::connectionSpecific;
            return Token::other;
        case 14: return n == "content-length" ? Token::contentLength : Token::other;
        case 16: return n == "proxy-connection" ? Token::connectionSpecific : Token::other;
        case 17: return n == "transfer-encoding" ? Token::connectionSpecific : Token::other;
        default: return Token::other;
    }
}

// What a field is, whatever request it comes in: its token, or why it makes
// the request malformed. Kept with the field's HPACK table entry, so a field
// sent again by index is not checked again; a name's own verdict is kept
// likewise, so a long name taken from the table is not checked for each
// field that reuses it.
enum class FieldKind : std::uint8_t { ok, badName, upperCaseName, badValue };

// Set in each verdict, so that 0 in a memo can mean "not judged yet". Without it, an ordinary
// valid field (kind ok, token other) would itself be 0 and be judged again each time.
constexpr std::uint8_t kVerdictKnown = 0x80;

// Bit 7 is the known bit, bits 4 to 6 the kind, bits 0 to 3 the token. A good "te" field is 0x80 |
// 0 | 9 = 0x89, and a bad value is 0x80 | 3 << 4 = 0xB0. A Token past 15 would spill into the
// kind.
constexpr std::uint8_t verdict(FieldKind kind, Token token = Token::other) {
    return static_cast<std::uint8_t>(kVerdictKnown | static_cast<std::uint8_t>(kind) << 4 |
                                     static_cast<std::uint8_t>(token));
}
constexpr FieldKind kindOf(std::uint8_t v) { return static_cast<FieldKind>((v >> 4) & 7); }
constexpr Token tokenOf(std::uint8_t v) { return static_cast<Token>(v & 15); }

constexpr std::uint8_t judgeName(std::string_view name) {
    if (!validName(name)) {
        // A capital decides the reason even when something else is wrong too: "Foo bar" is
        // reported as upper-case, not for its space.
        for (const char c : name)
            if (c >= 'A' && c <= 'Z') return verdict(FieldKind::upperCaseName);
        return verdict(FieldKind::badName);
    }
    return verdict(FieldKind::ok, lookupToken(name));
}

// The field's verdict from its name's.
constexpr std::uint8_t judgeValue(std::uint8_t nameVerdict, std::string_view value) {
    // A bad name outranks its value, so the field keeps the name's reason.
    if (kindOf(nameVerdict) != FieldKind::ok) return nameVerdict;
    bool valueOk = false;
    switch (tokenOf(nameVerdict)) {
        // Of the cases with a class table only :method refuses an empty value here; empty paths,
        // authorities and hosts pass and are refused by once(). Rules on what a valid value means,
        // such as for content-length and te, are also left to field().
        case Token::method: valueOk = !value.empty() && allOf(kChars.method, value); break;
        case Token::path: valueOk = allOf(kChars.path, value); break;
        case Token::authority:
        case Token::host: valueOk = allOf(kChars.authority, value); break;
        case Token::scheme: valueOk = validScheme(value); break;
        default: valueOk = validValue(value); break;
    }
    return valueOk ? nameVerdict : verdict(FieldKind::badValue);
}

struct StaticVerdicts {
    // Indexed as HPACK counts, from 1, so slot 0 stays unused and zero.
    std::uint8_t of[62] = {};      // whole fields
    std::uint8_t nameOf[62] = {};  // their names
};

constexpr StaticVerdicts judgeStaticTable() {
    StaticVerdicts v;
    for (std::size_t i = 0; i < std::size(hpack::kStaticTable); ++i) {
        v.nameOf[i + 1] = judgeName(hpack::kStaticTable[i].name);
        v.of[i + 1] = judgeValue(v.nameOf[i + 1], hpack::kStaticTable[i].value);
    }
    return v;
}

constexpr StaticVerdicts kStaticVerdicts = judgeStaticTable();
static_assert(tokenOf(kStaticVerdicts.of[2]) == Token::method && kindOf(kStaticVerdicts.of[2]) == FieldKind::ok);
static_assert(kindOf(kStaticVerdicts.of[1]) == FieldKind::ok);  // ":authority" with an empty value: refused later

// The verdict on a field, from what its origin remembers where it can.
std::uint8_t verdictOf(std::string_view name, std::string_view value, const hpack::FieldOrigin& origin) {
    // A nonzero `staticIndex` means name and value both came from the static table, so nothing
    // needs judging at run time.
    if (origin.staticIndex != 0) return kStaticVerdicts.of[origin.staticIndex];
    if (origin.memo && *origin.memo != 0) return *origin.memo;
    std::uint8_t n;
    if (origin.nameStaticIndex != 0)
        n = kStaticVerdicts.nameOf[origin.nameStaticIndex];
    else if (origin.nameMemo && *origin.nameMemo != 0)
        n = *origin.nameMemo;
    else
        n = judgeName(name);
    // Stored whatever the value turns out to be, since the name's verdict does not depend on it. A
    // later field that takes only its name from this entry then skips judgeName().
    if (origin.nameMemo) *origin.nameMemo = n;
    const std::uint8_t v = judgeValue(n, value);
    // The memo pointers lead into the decoder's table, where a later insertion may move or replace
    // the entry, so they are used during this call and not kept.
    if (origin.memo) *origin.memo = v;
    return v;
}

// Returns -1 for anything but plain digits in range, which cannot clash with a real length. A
// sign, a space or a list such as "5,5" is refused; leading zeros are accepted.
std::int64_t parseLength(std::string_view v) {
    if (v.empty()) return -1;
    std::int64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return -1;
        // Tested before multiplying, because signed overflow is undefined. With n =
        // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and passes; for 8 the
        // bound drops to 922337203685477579 and the value is refused.
        if (n > (INT64_MAX - (c - '0')) / 10) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

bool FieldChecker::field(std::string_view name, std::string_view value, hpack::FieldOrigin origin) {
    // The same accounting as SETTINGS_MAX_HEADER_LIST_SIZE: name, value and
    // 32 per field, for every block (trailers and blocks of streams not
    // served too), before any other work on the field.
    headerBytes_ += name.size() + value.size() + 32;
    // A list of exactly the limit still passes. The sum is never reset, so each header block needs
    // its own checker.
    if (headerBytes_ > kMaxHeaderListSize) {
        tooLarge_ = true;
        return false;
    }
    // Still true, so that the decoder goes on passing fields and the count covers the rest of the
    // block.
    if (!judged_) return true;
    const std::uint8_t v = verdictOf(name, value, origin);
    switch (kindOf(v)) {
        case FieldKind::ok: break;
        // bad() returns void; the comma supplies the false that ends the checks.
        case FieldKind::badName: return bad("invalid field name"), false;
        case FieldKind::upperCaseName: return bad("upper-case field name"), false;
        case FieldKind::badValue: return bad("invalid field value"), false;
    }
    const Token token = tokenOf(v);
    // The name is not empty here: judgeName() gives an empty one a bad verdict, which has already
    // returned.
    const bool pseudo = name[0] == ':';
    if (pseudo && (trailers_ || (flags_ & kPseudoDone))) return bad("misplaced pseudo-header"), false;
    switch (token) {
        case Token::authority:
            // once() refuses a repeat and an empty value. This is where static entry 1,
            // ":authority" with no value, is turned down despite its ok verdict.
            if (!once(kAuthority, value)) return bad("bad :authority"), false;
            break;
        case Token::method:
            if (!once(kMethod, value)) return bad("bad :method"), false;
            if (value == "HEAD")
                flags_ |= kHead;
            else if (value == "CONNECT")
                flags_ |= kConnect;
            else if (value == "OPTIONS")
                flags_ |= kOptions;
            break;
        case Token::path:
            if (!once(kPath, value)) return bad("bad :path"), false;
            // once() has ruled out an empty value, so value[0] exists. A path like "foo" sets
            // neither flag, and validRequest() then refuses it for http and https.
            if (value[0] == '/')
                flags_ |= kRegularPath;
            else if (value == "*")
                flags_ |= kAsteriskPath;
            break;
        case Token::scheme:
            if (!once(kScheme, value)) return bad("bad :scheme"), false;
            if (equalsIgnoringCase(value, "http") || equalsIgnoringCase(value, "https")) flags_ |= kHttpScheme;
            break;
        case Token::protocol: return bad("unexpected :protocol"), false;
        case Token::host:
            if (!once(kHost, value)) return bad("bad host"), false;
            break;
        case Token::contentLength:
            // -1 stands for "none so far", and the starting value comes from the constructor. If
            // that is already a length, even the first content-length in this block counts as
            // repeated.
            if (contentLength_ != -1) return bad("repeated content-length"), false;
            contentLength_ = parseLength(value);
            if (contentLength_ == -1) return bad("bad content-length"), false;
            break;
        case Token::connectionSpecific: return bad("connection-specific field"), false;
        case Token::te:
            // The whole value must match: "Trailers" passes, "trailers, gzip" does not.
            if (!equalsIgnoringCase(value, "trailers")) return bad("te other than trailers"), false;
            break;
        case Token::other:
            if (pseudo) return bad("unknown pseudo-header"), false;
            break;
    }
    // Set by the first regular field that passes, host included, after which the check above
    // refuses pseudo-headers.
    if (!pseudo) flags_ |= kPseudoDone;
    // Trailers go through the checks but leave the request's stored fields untouched.
    if (trailers_) return true;
    switch (token) {
        // Copied, because the views may point into the decoder's scratch buffers or table ring,
        // which later fields overwrite.
        case Token::method: fields_.method.assign(value); break;
        case Token::path: fields_.path.assign(value); break;
        case Token::authority: fields_.authority.assign(value); break;
        case Token::host: fields_.host.assign(value); break;
        default: break;
    }
    return true;
}

}  // namespace net::http2
