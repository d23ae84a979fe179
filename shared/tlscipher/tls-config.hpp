// TLS settings of a component of the product family, read from its "tls.config".
//
// The reader never fails: a missing or unreadable file, unknown names and
// malformed lines all fall back to fixed defaults, silently.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tlscipher {

// TLS protocol version as carried on the wire (0x0303 is TLS 1.2).
using Version = std::uint16_t;
// IANA TLS named-group code (29 is x25519).
using CurveID = std::uint16_t;

inline constexpr Version kVersionTLS10 = 0x0301;
inline constexpr Version kVersionTLS11 = 0x0302;
inline constexpr Version kVersionTLS12 = 0x0303;
inline constexpr Version kVersionTLS13 = 0x0304;

inline constexpr CurveID kX25519 = 29;
inline constexpr CurveID kP256 = 23;
inline constexpr CurveID kP384 = 24;
inline constexpr CurveID kP521 = 25;

// Name tables, built during static initialisation and read-only afterwards.
extern const std::map<std::string, Version, std::less<>> versionByName;
extern const std::map<std::string, CurveID, std::less<>> curveByName;
extern const std::vector<CurveID> defaultCurves;

struct TLSSettings {
    Version minVersion = kVersionTLS12;
    Version maxVersion = kVersionTLS13;
    std::vector<CurveID> curves;  // never empty in a result of readTLSConfig
};

// The settings file of a component: "server" (exactly) is this service,
// every other name the sibling component.
std::string getTLSConfigPath(std::string_view component);

// Reads the component's settings file anew on every call.
TLSSettings readTLSConfig(std::string_view component);

// The two steps of readTLSConfig, open to tests that cannot use the fixed
// paths: reading a given file (defaults when it cannot be read), and applying
// the line rules to text already in memory.
TLSSettings readTLSConfigFile(const std::string& path);
TLSSettings parseTLSConfig(std::string_view content);

Version GetMinVersion(std::string_view component);
Version GetMaxVersion(std::string_view component);
std::vector<CurveID> GetCurvePreferences(std::string_view component);

}  // namespace tlscipher
