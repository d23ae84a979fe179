/*
 * Checks how the text of a TLS settings file becomes a minimum version, a maximum version and a
 * list of curves. A table of texts goes straight through parseTLSConfig; a fixture with its own
 * directory then sends real files through readTLSConfigFile, where an unreadable path must give
 * the same values as an empty text. The remaining tests pin the choice of path by component name
 * and the contents of the name tables.
 */
#include <tlscipher/tls-config.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using tlscipher::CurveID;
using tlscipher::TLSSettings;
using tlscipher::Version;

struct Case {
    const char* name;
    std::string content;
    Version min;
    Version max;
    std::vector<CurveID> curves;
};

// An unknown name is skipped without spoiling the other lines, and the default curves stand in
// only when no line names a known curve. So "P521" alone gives {25}, not the defaults with 25
// added; in the documented example "p256" is dropped and {29, 24} remains; "x25519" alone leaves
// nothing, which brings back {29, 23, 24}.
const std::vector<Case> kCases = {
    {"empty file", "", 0x0303, 0x0304, {29, 23, 24}},
    {"comments and blank lines only", "# tls\n\n   \n\t# more\n", 0x0303, 0x0304, {29, 23, 24}},
    {"documented example",
     "# settings of the server\nmin_version=TLS13\nmax_version=TLS13\nX25519\nP384\np256\n",
     0x0304,
     0x0304,
     {29, 24}},
    {"only a minimum", "min_version=TLS13", 0x0304, 0x0304, {29, 23, 24}},
    {"only P521", "P521\n", 0x0303, 0x0304, {25}},
    {"repeats are kept", "P256\nP256\n", 0x0303, 0x0304, {23, 23}},
    {"file order is kept", "P521\nX25519\n", 0x0303, 0x0304, {25, 29}},
    {"a later version line wins", "min_version=TLS10\nmin_version=TLS12\n", 0x0303, 0x0304, {29, 23, 24}},
    {"unknown version", "min_version=TLS14\n", 0x0303, 0x0304, {29, 23, 24}},
    {"lower-case version", "min_version=tls12\nmax_version=TLS12\n", 0x0303, 0x0303, {29, 23, 24}},
    {"empty version", "min_version=\nmax_version=TLS12", 0x0303, 0x0303, {29, 23, 24}},
    {"blanks around the line and after =", "  \tmin_version=  TLS11 \r\n", 0x0302, 0x0304, {29, 23, 24}},
    {"blank before = is no version line", "min_version =TLS13\n", 0x0303, 0x0304, {29, 23, 24}},
    {"CRLF file", "min_version=TLS10\r\nmax_version=TLS12\r\nP384\r\nX25519\r\n", 0x0301, 0x0303, {24, 29}},
    {"minimum above maximum is kept", "min_version=TLS13\nmax_version=TLS12\n", 0x0304, 0x0303, {29, 23, 24}},
    {"trailing comment makes an unknown name", "X25519 # fast\nP256\n", 0x0303, 0x0304, {23}},
    {"byte-order mark spoils the first line only", "\xEF\xBB\xBFP384\nP256\n", 0x0303, 0x0304, {23}},
    {"lower-case group", "x25519\n", 0x0303, 0x0304, {29, 23, 24}},
    {"unicode white space is trimmed", "\xC2\xA0P384\xE3\x80\x80\n", 0x0303, 0x0304, {24}},
    {"no final line feed", "min_version=TLS11\nP521", 0x0302, 0x0304, {25}},
    {"key only matches at the start", "xmin_version=TLS13\n", 0x0303, 0x0304, {29, 23, 24}},
    {"comment marker later in a line is text", "P256#\n", 0x0303, 0x0304, {29, 23, 24}},
};

TEST(TlsConfig, ParsesContentAsTheLineRulesSay) {
    for (const Case& c : kCases) {
        // A failed EXPECT does not end the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        const TLSSettings s = tlscipher::parseTLSConfig(c.content);
        EXPECT_EQ(s.minVersion, c.min);
        EXPECT_EQ(s.maxVersion, c.max);
        EXPECT_EQ(s.curves, c.curves);
    }
}

class TlsConfigFile : public ::testing::Test {
protected:
    // The process id and the test's name keep tests that run at the same time in separate
    // directories.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tlscipher-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(TlsConfigFile, UnreadableFilesGiveTheFullDefaults) {
    const TLSSettings defaults{0x0303, 0x0304, {29, 23, 24}};
    for (const std::filesystem::path& path : {dir / "missing.config", dir}) {  // no file; a directory
        SCOPED_TRACE(path.string());
        const TLSSettings s = tlscipher::readTLSConfigFile(path.string());
        EXPECT_EQ(s.minVersion, defaults.minVersion);
        EXPECT_EQ(s.maxVersion, defaults.maxVersion);
        EXPECT_EQ(s.curves, defaults.curves);
    }
}

TEST_F(TlsConfigFile, ReadsAFileAnewOnEveryCall) {
    const auto path = dir / "tls.config";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "min_version=TLS13\nP521\n";
    EXPECT_EQ(tlscipher::readTLSConfigFile(path.string()).minVersion, 0x0304);
    // Opening the file again truncates it, so the version line is gone and the minimum must fall
    // back to 0x0303; a remembered result would still say 0x0304.
    std::ofstream(path) << "P384\n";
    const TLSSettings s = tlscipher::readTLSConfigFile(path.string());
    EXPECT_EQ(s.minVersion, 0x0303);
    EXPECT_EQ(s.curves, std::vector<CurveID>{24});
}

TEST(TlsConfig, ComponentNameChoosesTheFile) {
    EXPECT_EQ(tlscipher::getTLSConfigPath("server"), "/etc/opt/halvex/trivane/tls.config");
    // Only the exact name "server" selects the other path: case and a trailing blank count.
    for (const char* other : {"Server", "", "melloran", "server "})
        EXPECT_EQ(tlscipher::getTLSConfigPath(other), "/etc/opt/halvex/melloran/tls.config") << other;
}

TEST(TlsConfig, TablesHoldExactlyTheKnownNames) {
    // The size rules out extra names, while at() throws on a missing one and so fails the test.
    EXPECT_EQ(tlscipher::versionByName.size(), 4u);
    EXPECT_EQ(tlscipher::versionByName.at("TLS10"), 0x0301);
    EXPECT_EQ(tlscipher::versionByName.at("TLS13"), 0x0304);
    EXPECT_EQ(tlscipher::curveByName.size(), 4u);
    EXPECT_EQ(tlscipher::curveByName.at("P521"), 25);
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(tlscipher::defaultCurves, (std::vector<CurveID>{29, 23, 24}));
}

}  // namespace
