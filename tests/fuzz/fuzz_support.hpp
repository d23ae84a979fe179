// Helpers shared by the fuzz targets: a check that survives a closed stderr,
// exact-size copies so ASan sees reads past a view's end, and a deterministic
// way to cut an input into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <chrono>

#include "net/http/router.hpp"
#include "tests/support/ok_router.hpp"

#include <sanitizer/common_interface_defs.h>

namespace fuzz {

// Reports through the sanitizer's report stream (still open when the run is
// started with -close_fd_mask=2), then aborts so libFuzzer keeps the input.
[[noreturn]] inline void checkFailed(const char* file, int line, const char* what) {
    char text[1024];
    std::snprintf(text, sizeof text, "fuzz check failed: %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(text);
    std::abort();
}

#define FUZZ_CHECK(cond)                                             \
    do {                                                             \
        if (!(cond)) ::fuzz::checkFailed(__FILE__, __LINE__, #cond); \
    } while (0)

// A heap copy of exactly the given bytes: a read one byte past the end of
// the view it hands out is a heap-buffer-overflow, not a silent read of
// whatever followed in a larger buffer.
class ExactCopy {
public:
    explicit ExactCopy(std::string_view text)
        : size_(text.size()), bytes_(new char[text.size() == 0 ? 1 : text.size()]) {
        if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// A small generator seeded from the input itself, so a given input always
// yields the same pieces and a crash replays exactly.
class Splitter {
public:
    explicit Splitter(std::string_view input, std::uint64_t salt = 0) {
        std::uint64_t h = 0xcbf29ce484222325ULL ^ salt;  // FNV-1a
        for (unsigned char c : input) h = (h ^ c) * 0x100000001b3ULL;
        state_ = h;
    }

    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // The length of the next piece of `left` bytes: mostly short pieces, so
    // boundaries land everywhere, sometimes everything that is left.
    std::size_t pieceLength(std::size_t left) {
        if (left == 0) return 0;
        const std::uint64_t r = next();
        std::size_t n;
        switch (r & 3) {
            case 0: n = 1; break;
            case 1: n = 1 + (r >> 8) % 8; break;
            case 2: n = 1 + (r >> 8) % 64; break;
            default: n = left; break;
        }
        return n < left ? n : left;
    }

private:
    std::uint64_t state_;
};

// The service's routing: one route for every path, answered with 200.
inline const net::Router& router() { return testing_support::okRouter(); }

// The time every read of the sessions is said to arrive at: their budgets
// refill by time, and a run must not depend on how fast the machine ran it.
inline const std::chrono::steady_clock::time_point kFixedNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

// The fuzzer's input read front to back; past its end every read is zero or empty.
class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::size_t u16() { return std::size_t{byte()} << 8 | byte(); }
    std::string take(std::size_t n) {
        std::string out(bytes_.substr(0, n));
        bytes_.remove_prefix(out.size());
        return out;
    }

private:
    std::string_view bytes_;
};

}  // namespace fuzz
