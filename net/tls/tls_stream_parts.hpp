// What the two source files of TlsStream share: tls_stream.cpp (the
// handshake through OpenSSL and the hand-over of its secrets) and
// tls_stream_records.cpp (application data, in OpenSSL's records or ours).
// Not for use outside them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "net/tls/tls13_reader.hpp"
#include "net/tls/tls13_records.hpp"
#include "net/tls/tls_stream.hpp"

namespace net {

struct TlsStream::OwnRecords {
    tls13::RecordReader reader;  // with the read keys
    tls13::TrafficKeys write;
    std::uint16_t writeLimit = tls13::kMaxPlaintext;  // plaintext per record we send
};

namespace stream_detail {

// Scratch space of one event loop's thread. Nothing stays in it across a
// suspension: what must survive moves to the stream first. Inline, so that
// both files use the one copy per thread.
struct RecordScratch {
    char in[2 * tls13::kMaxRecord];
    std::string out;
};

inline RecordScratch& scratch() {
    thread_local RecordScratch s;
    return s;
}

inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace stream_detail
}  // namespace net
