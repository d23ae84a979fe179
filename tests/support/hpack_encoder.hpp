// nghttp2's HPACK encoder, an independent implementation for the tests and
// fuzz targets: it makes header blocks with indexed fields, Huffman-coded
// strings, table size updates and evictions by the same rules as a client.
// It writes whatever fields it is given, malformed ones included.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Encoder {
public:
    explicit Encoder(std::size_t tableSize = 4096) {
        if (nghttp2_hd_deflate_new(&deflater_, tableSize) != 0) std::abort();
    }
    ~Encoder() { nghttp2_hd_deflate_del(deflater_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::string encode(const Fields& fields, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (const auto& [n, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags});
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                             nva.data(), nva.size());
        if (n < 0) std::abort();  // only out of memory or a bound too small: a broken test set-up
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // The next block starts with a table size update to `size`.
    void changeTableSize(std::size_t size) { nghttp2_hd_deflate_change_table_size(deflater_, size); }
    std::size_t tableSize() const { return nghttp2_hd_deflate_get_dynamic_table_size(deflater_); }
    std::size_t entries() const { return nghttp2_hd_deflate_get_num_table_entries(deflater_) - 61; }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

}  // namespace h2test
