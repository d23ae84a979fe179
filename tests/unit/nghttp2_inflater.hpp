// nghttp2's HPACK decoder, an independent implementation: the unit tests
// read our answers with it as a client would, and the HPACK fuzz target
// holds our decoder's results against it. No test framework here, so the
// fuzz build can include it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Inflater {
public:
    Inflater() { nghttp2_hd_inflate_new(&inflater_); }
    ~Inflater() { nghttp2_hd_inflate_del(inflater_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False when nghttp2 refuses the block. With `complete` false the block
    // is the start of one still to be continued: false only when nghttp2
    // already knows it cannot decode, and the inflater is left mid-block.
    bool decode(std::string_view block, Fields& fields, bool complete = true) {
        fields.clear();
        const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, complete ? 1 : 0);
            if (n < 0) return false;
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT)
                fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
            if (!complete && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return true;
        }
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
    }
    // As a client does when it sends SETTINGS_HEADER_TABLE_SIZE.
    void changeTableSize(std::size_t size) { nghttp2_hd_inflate_change_table_size(inflater_, size); }

    // The dynamic table: its HPACK size, limit and entries (0: the newest).
    std::size_t tableSize() const { return nghttp2_hd_inflate_get_dynamic_table_size(inflater_); }
    std::size_t tableLimit() const { return nghttp2_hd_inflate_get_max_dynamic_table_size(inflater_); }
    std::size_t entries() const { return nghttp2_hd_inflate_get_num_table_entries(inflater_) - 61; }
    std::pair<std::string_view, std::string_view> entry(std::size_t age) const {
        const nghttp2_nv* nv = nghttp2_hd_inflate_get_table_entry(inflater_, 62 + age);
        if (!nv) return {};
        return {{reinterpret_cast<const char*>(nv->name), nv->namelen},
                {reinterpret_cast<const char*>(nv->value), nv->valuelen}};
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace h2test
