// The TLS code points the server knows, each beside OpenSSL's names for it:
// key-exchange groups and cipher suites. Written down here only; the policy,
// the records and the tests take them from this table.
#pragma once

#include <array>
#include <cstdint>

#include <openssl/obj_mac.h>

namespace net::tlsid {

// A key-exchange group: its IANA code (supported_groups, key_share,
// ServerKeyExchange), OpenSSL's NID, and OpenSSL's name in a group list.
struct NamedGroup {
    std::uint16_t code;
    int nid;
    const char* name;
};

inline constexpr NamedGroup kX25519{0x001d, NID_X25519, "X25519"};
inline constexpr NamedGroup kSecp256r1{0x0017, NID_X9_62_prime256v1, "P-256"};
inline constexpr NamedGroup kSecp384r1{0x0018, NID_secp384r1, "P-384"};
inline constexpr NamedGroup kSecp521r1{0x0019, NID_secp521r1, "P-521"};

// Every group the server implements, in its fixed ranking, best first.
inline constexpr std::array<NamedGroup, 4> kRankedGroups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1};

enum class Cipher : std::uint8_t { aesGcm, chacha20Poly1305, aesCbc };

// A cipher suite: its IANA id, OpenSSL's name for it, and its bulk cipher.
struct CipherSuite {
    std::uint16_t id;
    const char* name;
    Cipher cipher;
};

inline constexpr CipherSuite kAes128GcmSha256{0x1301, "TLS_AES_128_GCM_SHA256", Cipher::aesGcm};
inline constexpr CipherSuite kAes256GcmSha384{0x1302, "TLS_AES_256_GCM_SHA384", Cipher::aesGcm};
inline constexpr CipherSuite kChacha20Poly1305Sha256{0x1303, "TLS_CHACHA20_POLY1305_SHA256", Cipher::chacha20Poly1305};

// The TLS 1.3 suites the server offers, in its order of preference.
inline constexpr std::array<CipherSuite, 3> kSuites13 = {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256};

// The suites before TLS 1.3, in the server's order: ECDHE only, each cipher
// in its ECDSA form then its RSA form; OpenSSL uses whichever fits the
// certificate's key.
inline constexpr std::array<CipherSuite, 10> kSuites12 = {{
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", Cipher::aesGcm},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", Cipher::aesGcm},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", Cipher::aesGcm},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", Cipher::aesGcm},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", Cipher::chacha20Poly1305},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", Cipher::chacha20Poly1305},
    {0xC009, "ECDHE-ECDSA-AES128-SHA", Cipher::aesCbc},
    {0xC013, "ECDHE-RSA-AES128-SHA", Cipher::aesCbc},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA", Cipher::aesCbc},
    {0xC014, "ECDHE-RSA-AES256-SHA", Cipher::aesCbc},
}};

// Null when the server does not implement the group.
constexpr const NamedGroup* findGroup(std::uint16_t code) {
    for (const NamedGroup& g : kRankedGroups)
        if (g.code == code) return &g;
    return nullptr;
}

// Null when the server offers no suite of that id, in any version.
constexpr const CipherSuite* findSuite(std::uint16_t id) {
    for (const CipherSuite& s : kSuites13)
        if (s.id == id) return &s;
    for (const CipherSuite& s : kSuites12)
        if (s.id == id) return &s;
    return nullptr;
}

}  // namespace net::tlsid
