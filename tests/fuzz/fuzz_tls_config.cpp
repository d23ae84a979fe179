// parseTLSConfig on arbitrary text: it never fails, and whatever the file
// holds the result stays usable (a known version at each end, a non-empty
// list of known curves).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tlscipher/tls-config.hpp"

namespace {

bool knownVersion(tlscipher::Version v) { return v >= tlscipher::kVersionTLS10 && v <= tlscipher::kVersionTLS13; }

bool knownCurve(tlscipher::CurveID c) {
    return c == tlscipher::kX25519 || c == tlscipher::kP256 || c == tlscipher::kP384 || c == tlscipher::kP521;
}

void checkUsable(const tlscipher::TLSSettings& s) {
    FUZZ_CHECK(knownVersion(s.minVersion));
    FUZZ_CHECK(knownVersion(s.maxVersion));
    FUZZ_CHECK(!s.curves.empty());
    for (const tlscipher::CurveID c : s.curves) FUZZ_CHECK(knownCurve(c));
}

bool same(const tlscipher::TLSSettings& a, const tlscipher::TLSSettings& b) {
    return a.minVersion == b.minVersion && a.maxVersion == b.maxVersion && a.curves == b.curves;
}

// Every line given the same edit; `edit` sees the line without its '\n'.
template <typename Edit>
std::string perLine(std::string_view text, Edit&& edit) {
    std::string out;
    out.reserve(text.size() * 2 + 8);
    for (;;) {
        const std::size_t end = text.find('\n');
        edit(out, text.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy input(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view text = input.view();

    const tlscipher::TLSSettings settings = tlscipher::parseTLSConfig(text);
    checkUsable(settings);

    // Edits that leave the meaning of a settings file alone must not change
    // the result: a comment line in front, a trailing newline, Windows line
    // ends, blanks around every line.
    const std::string commented = "# edited by hand\n" + std::string(text);
    FUZZ_CHECK(same(tlscipher::parseTLSConfig(commented), settings));

    const std::string terminated = std::string(text) + "\n";
    FUZZ_CHECK(same(tlscipher::parseTLSConfig(terminated), settings));

    const std::string crlf = perLine(text, [](std::string& out, std::string_view line) {
        out += line;
        out += '\r';
    });
    FUZZ_CHECK(same(tlscipher::parseTLSConfig(crlf), settings));

    const std::string padded = perLine(text, [](std::string& out, std::string_view line) {
        out += " \t";
        out += line;
        out += "\t ";
    });
    FUZZ_CHECK(same(tlscipher::parseTLSConfig(padded), settings));
    return 0;
}
