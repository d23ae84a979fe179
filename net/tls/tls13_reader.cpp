#include "net/tls/tls13_reader.hpp"

#include "net/base/invariant.hpp"

namespace net::tls13 {
namespace {

constexpr std::size_t kMaxInnerPlaintext = kMaxPlaintext + 1;  // content and its type, padding included

}  // namespace

std::size_t RecordReader::contentBound(const char* header) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(header);
    const std::size_t length = std::size_t{h[3]} << 8 | h[4];
    return length > kTagSize + 1 ? length - kTagSize - 1 : 0;
}

RecordReader::Step RecordReader::fail(std::uint8_t alert, const char* reason) {
    ended_ = true;
    Step step;
    step.kind = Kind::fatal;
    step.alert = alert;
    step.reason = reason;
    return step;
}

RecordReader::Step RecordReader::next(char* in, std::size_t size) {
    if (ended_) return fail(0, "tls: record after the end");
    if (size < kHeaderSize) return {};
    const auto* header = reinterpret_cast<const std::uint8_t*>(in);
    const std::size_t length = std::size_t{header[3]} << 8 | header[4];
    // In OpenSSL's order: the major version, the outer type (only
    // application data once the handshake is over), the minor version.
    if (header[1] != 3) return fail(alert::kProtocolVersion, "tls: wrong record version");
    if (header[0] != kApplicationData) return fail(alert::kUnexpectedMessage, "tls: unexpected record type");
    if (header[2] != 3) return fail(alert::kDecodeError, "tls: wrong record version");
    // Refused at the header, without waiting for a body that may never come.
    if (kHeaderSize + length > kMaxRecord) return fail(alert::kRecordOverflow, "tls: record overflow at its header");
    if (size < kHeaderSize + length) return {};

    const TrafficKeys::Opened opened = keys_.open(in, kHeaderSize + length);
    if (!opened.ok) return fail(alert::kBadRecordMac, "tls: bad record mac");
    auto* inner = reinterpret_cast<std::uint8_t*>(in + kHeaderSize);
    TRIVANE_INVARIANT(opened.size <= length);

    // The inner type is the last non-zero byte; zeros behind it are padding.
    std::size_t end = opened.size;
    while (end > 0 && inner[end - 1] == 0) --end;
    if (end == 0) return fail(alert::kUnexpectedMessage, "tls: record without a content type");
    const std::uint8_t type = inner[end - 1];
    const std::size_t contentSize = end - 1;
    if (type != kApplicationData && type != kAlert && type != kHandshake)
        return fail(alert::kUnexpectedMessage, "tls: unexpected content type");
    if (type != kApplicationData && contentSize == 0)
        return fail(alert::kUnexpectedMessage, "tls: empty handshake or alert record");
    if (contentSize > maxPlaintext_) return fail(alert::kRecordOverflow, "tls: record overflow");
    // RFC 8446 section 5.4: padding counts against the limit too. OpenSSL
    // checks only the content; this is stricter on purpose.
    if (opened.size > kMaxInnerPlaintext) return fail(alert::kRecordOverflow, "tls: record overflow with its padding");

    // Handshake messages may span records, but nothing may come between
    // their pieces (RFC 8446 section 5.1), not even an alert.
    if (type != kHandshake && pendingSize_ > 0)
        return fail(alert::kUnexpectedMessage, "tls: record inside a handshake message");
    Step step;
    if (type == kApplicationData) {
        step.kind = Kind::data;
        step.data = in + kHeaderSize;
        step.size = contentSize;
    } else if (type == kAlert) {
        step = alertRecord(inner, contentSize);
    } else {
        step = handshakeRecord(inner, contentSize);
    }
    if (step.kind == Kind::fatal || step.kind == Kind::closeNotify) {
        ended_ = true;
        step.used = kHeaderSize + length;
        return step;
    }
    // A flood of records that carry nothing would keep the connection busy for free.
    if (step.kind == Kind::data && step.size > 0) {
        emptyInARow_ = 0;
        warningsInARow_ = 0;
    } else if (++emptyInARow_ > kMaxEmptyInARow) {
        return fail(alert::kUnexpectedMessage, "tls: too many records without data");
    }
    step.used = kHeaderSize + length;
    TRIVANE_INVARIANT(step.used <= size && step.size <= maxPlaintext_ && pendingSize_ <= pending_.size());
    TRIVANE_INVARIANT(emptyInARow_ <= kMaxEmptyInARow && warningsInARow_ <= kMaxWarningsInARow);
    return step;
}

namespace {
constexpr std::uint8_t kWarningLevel = 1;
}  // namespace

RecordReader::Step RecordReader::alertRecord(const std::uint8_t* content, std::size_t size) {
    // RFC 8446 section 6: decode_error for an alert that cannot be parsed
    // (OpenSSL answers unexpected_message).
    if (size != 2) return fail(alert::kDecodeError, "tls: malformed alert");
    Step step;
    // As OpenSSL in TLS 1.3: user_canceled and every warning-level alert
    // count towards the cap on warnings first; then close_notify whatever its
    // level ends the connection, user_canceled is passed over (a close_notify
    // should follow), and every other alert is fatal.
    if ((content[0] == kWarningLevel || content[1] == alert::kUserCanceled) && ++warningsInARow_ > kMaxWarningsInARow)
        return fail(alert::kUnexpectedMessage, "tls: too many warnings");
    if (content[1] == alert::kCloseNotify) {
        step.kind = Kind::closeNotify;
    } else if (content[1] == alert::kUserCanceled) {
        step.kind = Kind::data;
    } else {
        step = fail(0, "tls: alert from the peer");
    }
    return step;
}

RecordReader::Step RecordReader::handshakeRecord(const std::uint8_t* content, std::size_t size) {
    // The only handshake message a client may send now is KeyUpdate: type,
    // 3-byte length (1), request_update. It may be cut into pieces over
    // several records; its end must also be the end of a record, as the
    // keys change there.
    std::size_t at = 0;
    while (pendingSize_ < pending_.size() && at < size) pending_[pendingSize_++] = content[at++];
    Step step;
    step.kind = Kind::data;  // nothing to pass on until the message is whole
    if (pendingSize_ < pending_.size()) return step;
    if (pending_[0] != kKeyUpdate) return fail(alert::kUnexpectedMessage, "tls: unexpected handshake message");
    const std::size_t length = std::size_t{pending_[1]} << 16 | std::size_t{pending_[2]} << 8 | pending_[3];
    // RFC 8446 section 6: decode_error for a wrong length (OpenSSL answers
    // illegal_parameter when the length is over its maximum).
    if (length > 1) return fail(alert::kDecodeError, "tls: malformed KeyUpdate");
    if (length == 1 && at == size) return step;  // request_update comes in the next record
    const bool whole = length == 1;
    const std::uint8_t request = whole ? content[at++] : 0;
    pendingSize_ = 0;
    if (at != size) return fail(alert::kUnexpectedMessage, "tls: KeyUpdate not at the end of a record");
    if (!whole) return fail(alert::kDecodeError, "tls: malformed KeyUpdate");
    if (request > 1) return fail(alert::kIllegalParameter, "tls: bad KeyUpdate request");
    if (!keys_.update()) return fail(alert::kInternalError, "tls: cannot update keys");
    warningsInARow_ = 0;  // as OpenSSL: a whole handshake message ends a run of warnings too
    step.kind = Kind::keyUpdate;
    step.updateRequested = request == 1;
    return step;
}

}  // namespace net::tls13
