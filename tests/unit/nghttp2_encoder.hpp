// nghttp2's HPACK encoder and decoder, an independent implementation for the
// tests: the encoder makes header blocks (indexed fields, Huffman-coded
// strings, table size updates, evictions by the same rules), the decoder
// (nghttp2_inflater.hpp) reads our answers as a client would.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "nghttp2_inflater.hpp"

namespace h2test {

class Encoder {
public:
    explicit Encoder(std::size_t tableSize = 4096) { nghttp2_hd_deflate_new(&deflater_, tableSize); }
    ~Encoder() { nghttp2_hd_deflate_del(deflater_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::string encode(const Fields& fields, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags});
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                             nva.data(), nva.size());
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
    void changeTableSize(std::size_t size) { nghttp2_hd_deflate_change_table_size(deflater_, size); }
    std::size_t tableSize() const { return nghttp2_hd_deflate_get_dynamic_table_size(deflater_); }
    std::size_t entries() const { return nghttp2_hd_deflate_get_num_table_entries(deflater_) - 61; }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

}  // namespace h2test
