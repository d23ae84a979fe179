// The session's DATA frames (flow control and content-length), its control
// frames, and the errors that end a stream or the connection.
#include "net/http/http2/session.hpp"

#include <algorithm>
#include <string>

#include "net/base/invariant.hpp"
#include "net/http/http2/stream.hpp"

namespace net::http2 {
namespace {

std::string_view errorName(std::uint32_t code) {
    switch (code) {
        case kNoError: return "NO_ERROR";
        case kProtocolError: return "PROTOCOL_ERROR";
        case kInternalError: return "INTERNAL_ERROR";
        case kFlowControlError: return "FLOW_CONTROL_ERROR";
        case kStreamClosed: return "STREAM_CLOSED";
        case kFrameSizeError: return "FRAME_SIZE_ERROR";
        case kRefusedStream: return "REFUSED_STREAM";
        case kCompressionError: return "COMPRESSION_ERROR";
        case kEnhanceYourCalm: return "ENHANCE_YOUR_CALM";
        case kInadequateSecurity: return "INADEQUATE_SECURITY";
        default: return "unknown";
    }
}

bool shouldReturnCredit(std::int32_t window, std::int32_t received) { return received > 0 && received >= window / 2; }

}  // namespace

// ---------------------------------------------------------------------------
// Errors

void Session::reportViolation(std::string_view reason) {
    if (in_.reportedThisRound) return;
    in_.reportedThisRound = true;
    if (listener_) listener_->violation(reason, in_.now);
}

// A connection error: a GOAWAY with the code, and the connection ends once
// it is sent. What the session made before it (answers, resets, window
// updates, acknowledgements) goes out first: the GOAWAY names the streams
// whose requests were processed, and those were answered.
void Session::terminate(std::uint32_t errorCode, std::string_view reason) {
    if (terminating_ || fatal_) return;
    terminating_ = true;
    writeGoAway(streams_.lastProcessed, errorCode, reason);
    std::string line(errorName(errorCode));
    if (!reason.empty()) {
        line += ": ";
        line += reason;
    }
    reportViolation(line);
}

// An error that ends the session at once, without a GOAWAY.
void Session::fail(std::string_view reason) {
    fatal_ = true;
    reportViolation(reason);
}

// A stream error: RST_STREAM with the code. A stream in the table closes
// once the frame is sent.
void Session::reset(std::uint32_t id, Stream* stream, std::uint32_t errorCode, std::string_view reason) {
    if (stream && stream->resetQueued) return;
    if (stream && stream->answerQueued) dropAnswer(*stream);
    appendRstStream(output(), id, errorCode);
    if (stream) {
        stream->resetQueued = true;
        markPending(stream);
    }
    if (reason.empty()) return;
    reportViolation(std::string(reason) + " on stream " + std::to_string(id));
    // A client that keeps sending malformed requests is cut off, rather
    // than answered with a reset (and a look at the log) each time.
    if (errorCode != kRefusedStream && !budgets_.streamError(in_.now))
        terminate(kEnhanceYourCalm, "too many stream errors");
}

// ---------------------------------------------------------------------------
// DATA

// The stream rules were checked with the frame header. The payload counts
// against the flow-control windows, and its data against content-length,
// as it arrives; a cut-off frame is only counted so far.
void Session::onData(const FrameHeader& h, std::string_view payload) {
    const Stream* s = find(h.stream);
    in_.dataStream = h.stream;
    in_.dataEndsStream = h.flags & kEndStream;
    in_.dataDropped = !s || s->resetQueued;  // on a stream closed or being reset
    in_.skipLeft = h.length;
    in_.dataLeft = h.length;
    if (!payload.empty()) {  // the pad length: flow-controlled, but neither data nor padding
        in_.skipLeft -= 1;
        in_.dataLeft = 0;
        if (!countData(1)) return;
        const std::uint32_t padding = static_cast<unsigned char>(payload[0]);
        if (!in_.dataDropped && padding > in_.skipLeft) return terminate(kProtocolError, "DATA: invalid padding");
        in_.dataLeft = in_.skipLeft - std::min(padding, in_.skipLeft);
    }
    if (in_.skipLeft == 0) endData();
}

// Counts `n` payload bytes of the current DATA frame that have arrived (and
// left in_.skipLeft already). False when the connection ends.
bool Session::countData(std::uint32_t n) {
    // Every byte counts against the connection's window, dropped or not.
    if (flow_.connectionReceived > kConnectionWindow - static_cast<std::int32_t>(n)) {
        terminate(kFlowControlError, "");
        return false;
    }
    flow_.connectionReceived += static_cast<std::int32_t>(n);
    TRIVANE_INVARIANT(flow_.connectionReceived > 0 && flow_.connectionReceived <= kConnectionWindow);
    if (shouldReturnCredit(kConnectionWindow, flow_.connectionReceived)) {
        writeWindowUpdate(0, static_cast<std::uint32_t>(flow_.connectionReceived));
        flow_.connectionReceived = 0;
    }
    const std::uint32_t data = std::min(n, in_.dataLeft);  // the rest is padding
    in_.dataLeft -= data;
    if (in_.dataDropped) return true;
    Stream* s = find(in_.dataStream);
    if (!s || s->resetQueued) {
        in_.dataDropped = true;
        return true;
    }
    if (s->received > flow_.streamWindow - static_cast<std::int32_t>(n)) {
        reset(s->id, s, kFlowControlError, "flow control window exceeded");
        in_.dataDropped = true;
        return true;
    }
    s->received += static_cast<std::int32_t>(n);
    TRIVANE_INVARIANT(s->received > 0 && s->received <= flow_.streamWindow);
    // No credit for the last bytes of a stream. The window opens now, but
    // the WINDOW_UPDATE waits for the end of the read, when it is dropped if
    // the client has ended the stream meanwhile.
    if ((in_.skipLeft > 0 || !in_.dataEndsStream) && shouldReturnCredit(flow_.streamWindow, s->received)) {
        if (s->creditOwed > kMaxWindow - s->received) {  // a read too long to hold it all back
            writeWindowUpdate(s->id, static_cast<std::uint32_t>(s->creditOwed));
            s->creditOwed = 0;
        }
        s->creditOwed += s->received;
        s->received = 0;
        markPending(s);
    }
    s->bodyBytes += data;
    if (s->contentLength >= 0 && s->bodyBytes > s->contentLength) {
        reset(s->id, s, kProtocolError, "more DATA than content-length");
        in_.dataDropped = true;
    }
    return true;
}

// The END_STREAM of a DATA frame takes effect once its payload is in.
void Session::endData() {
    const std::uint32_t id = in_.dataStream;
    in_.dataStream = 0;
    if (!in_.dataEndsStream || in_.dataDropped) return;
    Stream* s = find(id);
    if (!s || s->resetQueued) return;
    if (s->contentLength >= 0 && s->contentLength != s->bodyBytes) {
        s->remoteClosed = true;
        reset(id, s, kProtocolError, "DATA shorter than content-length");
        return;
    }
    remoteEnded(s);
}

// Stream credit goes out once the whole read is processed, and only to
// streams the client may still send on: a WINDOW_UPDATE after the client's
// END_STREAM or RST_STREAM would name a closed stream.
void Session::returnStreamCredit() {
    for (Stream* s = streams_.pending; s; s = s->nextPending) {
        if (s->creditOwed == 0) continue;
        const auto credit = static_cast<std::uint32_t>(s->creditOwed);
        s->creditOwed = 0;
        if (s->closed || s->remoteClosed || s->resetQueued || fatal_ || terminating_) continue;
        writeWindowUpdate(s->id, credit);
    }
}

// ---------------------------------------------------------------------------
// Other frames

void Session::onPriority(const FrameHeader& h, std::string_view payload) {
    if (flow_.noRfc7540Priorities == 1) return;
    if (h.stream == 0) return terminate(kProtocolError, "PRIORITY: stream_id == 0");
    if ((read32(payload.data()) & 0x7fffffff) == h.stream) return terminate(kProtocolError, "depend on itself");
}

void Session::onRstStream(const FrameHeader& h, std::string_view) {
    if (h.stream == 0) return terminate(kProtocolError, "RST_STREAM: stream_id == 0");
    if (idle(h.stream)) return terminate(kProtocolError, "RST_STREAM: stream in idle");
    if (Stream* s = find(h.stream)) {
        if (s->answerQueued) dropAnswer(*s);  // nghttp2 sends nothing more on a closed stream
        s->remoteClosed = true;
        close(s);
    }
    // Many resets in a short time: no new streams (the "rapid reset" attack).
    if (streams_.goAwaySent || budgets_.reset(in_.now)) return;
    streams_.goAwaySent = true;
    writeGoAway(streams_.lastReceived, kInternalError, "");
    reportViolation("INTERNAL_ERROR: too many RST_STREAM frames");
}

void Session::onSettings(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "SETTINGS: stream_id != 0");

    if (h.flags & kAck) {
        if (!flow_.settingsUnacked) return terminate(kProtocolError, "SETTINGS: unexpected ACK");
        flow_.settingsUnacked = false;
        // Our INITIAL_WINDOW_SIZE holds from now on.
        flow_.streamWindow = kStreamWindow;
        for (Stream* s : streams_.open) {
            if (shouldReturnCredit(flow_.streamWindow, s->received)) {
                writeWindowUpdate(s->id, static_cast<std::uint32_t>(s->received));
                s->received = 0;
            }
        }
        return;
    }

    for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const auto* u = reinterpret_cast<const unsigned char*>(payload.data() + at);
        const std::uint16_t id = static_cast<std::uint16_t>(u[0] << 8 | u[1]);
        const std::uint32_t value = read32(payload.data() + at + 2);
        switch (id) {
            case 0x1:  // HEADER_TABLE_SIZE: the largest table our encoder may use
                if (const std::uint32_t size = std::min(value, hpack::kDefaultTableSize);
                    size != flow_.encoderTableSize) {
                    flow_.encoderTableSize = size;
                    flow_.encoderTableMin = std::min(flow_.encoderTableMin, size);
                    flow_.tableSizeChanged = true;
                }
                break;
            case 0x2:  // ENABLE_PUSH
                if (value > 1) return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_ENBLE_PUSH");
                break;
            case 0x4: {  // INITIAL_WINDOW_SIZE
                if (value > kMaxWindow)
                    return terminate(kFlowControlError, "SETTINGS: too large SETTINGS_INITIAL_WINDOW_SIZE");
                // A window pushed past 2^31-1 breaks the connection's flow
                // control as a whole, not one stream's.
                const std::int64_t delta = static_cast<std::int64_t>(value) - flow_.peerInitialWindow;
                for (const Stream* s : streams_.open)
                    if (s->peerWindow + delta > kMaxWindow)
                        return terminate(kFlowControlError, "SETTINGS: INITIAL_WINDOW_SIZE overflows a stream window");
                for (Stream* s : streams_.open) {
                    s->peerWindow = static_cast<std::int32_t>(s->peerWindow + delta);
                    TRIVANE_INVARIANT(s->peerWindow >= 0);  // we send no DATA: it only ever grew from a window >= 0
                }
                flow_.peerInitialWindow = static_cast<std::int32_t>(value);
                break;
            }
            case 0x5:  // MAX_FRAME_SIZE
                if (value < 16384 || value > 16777215)
                    return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_MAX_FRAME_SIZE");
                flow_.peerMaxFrameSize = value;
                break;
            case 0x8:  // ENABLE_CONNECT_PROTOCOL
                if (value > 1) return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_ENABLE_CONNECT_PROTOCOL");
                break;
            case 0x9:  // NO_RFC7540_PRIORITIES
                if (value > 1) return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_NO_RFC7540_PRIORITIES");
                if (flow_.noRfc7540Priorities != 2 && flow_.noRfc7540Priorities != value)
                    return terminate(kProtocolError, "SETTINGS: SETTINGS_NO_RFC7540_PRIORITIES cannot be changed");
                flow_.noRfc7540Priorities = static_cast<std::uint8_t>(value);
                break;
            default: break;  // MAX_CONCURRENT_STREAMS and MAX_HEADER_LIST_SIZE bind what we send; we send little
        }
    }
    if (flow_.noRfc7540Priorities == 2) flow_.noRfc7540Priorities = 0;
    appendFrameHeader(output(), 0, kSettings, kAck, 0);
    ++flow_.acksQueued;
}

void Session::onPushPromise(const FrameHeader& h, std::string_view payload) {
    if ((h.flags & kPadded) && static_cast<unsigned char>(payload[0]) + 4u > h.length - 1)
        return terminate(kProtocolError, "PUSH_PROMISE: invalid padding");
    terminate(kProtocolError, h.stream == 0 ? "PUSH_PROMISE: stream_id == 0" : "PUSH_PROMISE: push disabled");
}

void Session::onPing(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "PING: stream_id != 0");
    if (h.flags & kAck) return;
    if (flow_.acksQueued >= kMaxQueuedAcks) return fail("flood of PING frames");
    std::string& out = output();
    appendFrameHeader(out, 8, kPing, kAck, 0);
    out += payload;
    ++flow_.acksQueued;
}

void Session::onGoAway(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "GOAWAY: stream_id != 0");
    const std::uint32_t last = read32(payload.data()) & 0x7fffffff;
    // It names the last of our streams the client processed; we open none.
    // 2^31-1 is what a graceful shutdown sends first (RFC 9113 section 6.8).
    if ((last > 0 && (last & 1) && last != 0x7fffffff) || last > streams_.peerLast)
        return terminate(kProtocolError, "GOAWAY: invalid last_stream_id");
    streams_.goAwayReceived = true;
    streams_.peerLast = last;
}

void Session::onWindowUpdate(const FrameHeader& h, std::string_view payload) {
    const std::uint32_t increment = read32(payload.data()) & 0x7fffffff;
    if (h.stream == 0) {
        if (increment == 0) return terminate(kProtocolError, "WINDOW_UPDATE: window_size_increment == 0");
        if (flow_.peerConnectionWindow + increment > kMaxWindow) return terminate(kFlowControlError, "");
        flow_.peerConnectionWindow += increment;
        return;
    }
    if (idle(h.stream)) return terminate(kProtocolError, "WINDOW_UPDATE to idle stream");
    Stream* s = find(h.stream);
    if (!s) return;
    if (increment == 0) return terminate(kProtocolError, "WINDOW_UPDATE: window_size_increment == 0");
    if (std::int64_t{s->peerWindow} + increment > kMaxWindow)
        return reset(h.stream, s, kFlowControlError, "window overflow");
    s->peerWindow += static_cast<std::int32_t>(increment);
}

}  // namespace net::http2
