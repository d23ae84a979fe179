// nghttp2's HPACK encoder and decoder, an independent implementation for the
// tests: the encoder (tests/support/hpack_encoder.hpp) makes header blocks,
// the decoder reads our answers as a client would.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "tests/support/hpack_encoder.hpp"

namespace h2test {

class Inflater {
public:
    Inflater() { nghttp2_hd_inflate_new(&inflater_); }
    ~Inflater() { nghttp2_hd_inflate_del(inflater_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False when nghttp2 refuses the block.
    bool decode(std::string block, Fields& fields) {
        fields.clear();
        auto* in = reinterpret_cast<std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) return false;
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT)
                fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
        }
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
    }
    // As a client does when it sends SETTINGS_HEADER_TABLE_SIZE.
    void changeTableSize(std::size_t size) { nghttp2_hd_inflate_change_table_size(inflater_, size); }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace h2test
