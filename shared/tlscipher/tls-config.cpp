/*
 * Turns a small line-based text file into the TLS versions and curves a component should use. The
 * component name selects a path, the file is read whole, and each trimmed line is matched as a
 * version setting or a bare curve name. Lines that match neither are ignored without a report, and
 * an unreadable file gives fixed defaults. Nothing is cached, so each lookup reads the file again.
 */
#include "tls-config.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tlscipher {

// std::less<> lets find() take a string_view without building a string. Names match exactly, case
// included. The tables are built at start-up, so static initialisers in other files must not rely
// on them.
const std::map<std::string, Version, std::less<>> versionByName = {
    {"TLS10", kVersionTLS10},
    {"TLS11", kVersionTLS11},
    {"TLS12", kVersionTLS12},
    {"TLS13", kVersionTLS13},
};

const std::map<std::string, CurveID, std::less<>> curveByName = {
    {"X25519", kX25519},
    {"P256", kP256},
    {"P384", kP384},
    {"P521", kP521},
};

// P521 is left out: it is used only when a file names it.
const std::vector<CurveID> defaultCurves = {kX25519, kP256, kP384};

namespace {

// Length in bytes of the UTF-8 white-space character that starts `s`, else 0.
// Covers ASCII white space plus the Unicode White_Space characters.
std::size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    // Plain char may be signed, and then a byte such as 0xC2 would be negative and match none of
    // the tests below.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    }
    if (s.size() >= 3 && b0 == 0xE1 && static_cast<unsigned char>(s[1]) == 0x9A &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // OGHAM SPACE MARK
    if (s.size() >= 3 && b0 == 0xE2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;  // EN QUAD..HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
    }
    if (s.size() >= 3 && b0 == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // IDEOGRAPHIC SPACE
    return 0;
}

// Length in bytes of the white-space character that ends `s`, else 0.
std::size_t trailingSpaceLength(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // The match must fill the whole suffix. For "a b", n = 2 gives " b", whose leading blank
        // has length 1, so nothing is cut; a final C2 A0 matches at n = 2.
        if (leadingSpaceLength(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

// Applies a "key=NAME" line to `version` when NAME is in the table.
void applyVersionLine(std::string_view value, Version& version) {
    // Trimmed again for blanks after the '=', as in "min_version= TLS12". An unknown name keeps
    // the earlier value, so the last valid line wins.
    const auto it = versionByName.find(trim(value));
    if (it != versionByName.end()) version = it->second;
}

// Reads the whole file; any failure (missing, no permission, a directory,
// an I/O error) is reported as false and nothing else.
bool readWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        // A directory can be opened read-only; it is this read that fails for it.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            content.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::string getTLSConfigPath(std::string_view component) {
    // Every other name, empty or misspelled ones included, gets the second path.
    if (component == "server") return "/etc/opt/halvex/trivane/tls.config";
    return "/etc/opt/halvex/melloran/tls.config";
}

TLSSettings parseTLSConfig(std::string_view content) {
    constexpr std::string_view kMinKey = "min_version=";
    constexpr std::string_view kMaxKey = "max_version=";

    TLSSettings settings;
    for (;;) {
        const std::size_t end = content.find('\n');
        const std::string_view line = trim(content.substr(0, end));
        // '#' starts a comment only at the front of a line: "P256 # note" matches no curve and is
        // ignored as a whole.
        if (line.empty() || line.front() == '#') {
            // skipped
        } else if (line.starts_with(kMinKey)) {
            applyVersionLine(line.substr(kMinKey.size()), settings.minVersion);
        } else if (line.starts_with(kMaxKey)) {
            applyVersionLine(line.substr(kMaxKey.size()), settings.maxVersion);
        } else if (const auto it = curveByName.find(line); it != curveByName.end()) {
            // File order is kept, and a curve listed twice is added twice.
            settings.curves.push_back(it->second);
        }
        // With "X25519\nP256" the first pass finds end = 6 and drops 7 bytes; the second finds no
        // newline, handles "P256" and stops here.
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    if (settings.curves.empty()) settings.curves = defaultCurves;
    return settings;
}

TLSSettings readTLSConfig(std::string_view component) {
    return readTLSConfigFile(getTLSConfigPath(component));
}

TLSSettings readTLSConfigFile(const std::string& path) {
    std::string content;
    if (!readWholeFile(path, content)) {
        // Content read before an error is discarded. An empty but readable file is different: it
        // keeps the versions TLSSettings starts with.
        return TLSSettings{kVersionTLS12, kVersionTLS13, defaultCurves};
    }
    return parseTLSConfig(content);
}

// Each of these three reads the file anew, so a change between calls can mix old and new values;
// one readTLSConfig call gives a matching set.
Version GetMinVersion(std::string_view component) { return readTLSConfig(component).minVersion; }
Version GetMaxVersion(std::string_view component) { return readTLSConfig(component).maxVersion; }
std::vector<CurveID> GetCurvePreferences(std::string_view component) {
    return readTLSConfig(component).curves;
}

}  // namespace tlscipher
