// The HTTP/2 session's input and answers: the per-thread buffers and pools,
// frames read from the bytes as they come, header blocks and the answers
// to their requests, and what a send does to the streams. Control frames
// and errors are in control.cpp.
#include "net/http/http2/session.hpp"

#include <algorithm>
#include <cstring>

#include "net/base/invariant.hpp"
#include "net/http/date_cache.hpp"
#include "net/http/http2/fields.hpp"
#include "net/http/http2/stream.hpp"
#include "net/http/status.hpp"
#include "net/http/target.hpp"

namespace net::http2 {
namespace {

// Bits for the last 256 client stream ids (ids are odd: id / 2 % 256).
bool testBit(const std::uint64_t (&bits)[4], std::uint32_t id) {
    const std::uint32_t bit = (id >> 1) & 255;
    return (bits[bit >> 6] >> (bit & 63)) & 1;
}
void setBit(std::uint64_t (&bits)[4], std::uint32_t id, bool on) {
    const std::uint32_t bit = (id >> 1) & 255;
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    bits[bit >> 6] = on ? bits[bit >> 6] | mask : bits[bit >> 6] & ~mask;
}

// Static-table index of ":status: NNN", or 0.
std::uint8_t statusIndex(std::string_view status) {
    if (status == "200") return 8;
    if (status == "400") return 12;
    if (status == "404") return 13;
    if (status == "500") return 14;
    return 0;
}

// ---------------------------------------------------------------------------
// Per-thread state shared by the sessions of one event loop

// The answer to a plain request, prepared once a second: a HEADERS frame
// with ":status: 200", "content-length: 0" and "date", the stream id left
// as zero. Also the "date" field alone, for other answers.
struct AnswerTemplate {
    char date[29] = {};
    std::string dateField;
    std::string frame;

    void refresh() {
        const std::string_view now = httpDate();
        if (!frame.empty() && std::memcmp(date, now.data(), sizeof date) == 0) return;
        std::memcpy(date, now.data(), sizeof date);
        dateField.clear();
        hpack::appendInteger(dateField, 0x00, 4, 33);  // literal without indexing, name "date"
        hpack::appendString(dateField, now);
        std::string block;
        block += '\x88';  // ":status: 200"
        block +=
            "\x0f\x0d\x01"
            "0";  // "content-length: 0"
        block += dateField;
        frame.clear();
        appendFrameHeader(frame, block.size(), kHeaders, kEndStream | kEndHeaders, 0);
        frame += block;
    }
};

AnswerTemplate& answerTemplate() {
    thread_local AnswerTemplate t;
    return t;
}

// What the request's header block said, kept for the handler, and an
// answer's header block when it is not the template. Per thread: a block
// is decoded and answered in one go.
struct RequestScratch {
    RequestFields fields;
    std::string block;
};

RequestScratch& requestScratch() {
    thread_local RequestScratch s;
    return s;
}

// Stream states are reused across the sessions of a thread, so a new
// stream costs no allocation in the steady state and an idle session
// holds none.
struct StreamPool {
    std::vector<Session::Stream*> spare;
    ~StreamPool() {
        for (Session::Stream* s : spare) delete s;
    }
    Session::Stream* take() {
        if (spare.empty()) return new Session::Stream;
        Session::Stream* s = spare.back();
        spare.pop_back();
        *s = Session::Stream{};
        return s;
    }
    void give(Session::Stream* s) {
        if (spare.size() < 4096)
            spare.push_back(s);
        else
            delete s;
    }
};

StreamPool& streamPool() {
    thread_local StreamPool pool;
    return pool;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output

// Frames made while receiving wait in the thread's shared output until send().
std::string& Session::output() { return SharedOutput::claim(spill_); }

bool Session::hasOutput() const { return SharedOutput::holds(spill_); }

void Session::writeWindowUpdate(std::uint32_t stream, std::uint32_t increment) {
    appendWindowUpdate(output(), stream, increment);
}

void Session::writeGoAway(std::uint32_t lastStream, std::uint32_t errorCode, std::string_view debug) {
    lastStream = std::min(lastStream, streams_.lastSentGoAway);
    streams_.lastSentGoAway = lastStream;
    appendGoAway(output(), lastStream, errorCode, debug);
}

// ---------------------------------------------------------------------------
// Session

Session::Session(const Handler& handler, Clock::time_point now, ViolationListener* listener, bool adequateTls)
    : handler_(handler), listener_(listener) {
    shutdown_.quietSince = now;
    std::string& out = output();
    appendFrameHeader(out, 24, kSettings, 0, 0);
    const std::pair<std::uint16_t, std::uint32_t> settings[] = {
        {0x3, kMaxConcurrentStreams},  // MAX_CONCURRENT_STREAMS
        {0x4, kStreamWindow},          // INITIAL_WINDOW_SIZE
        {0x6, kMaxHeaderListSize},     // MAX_HEADER_LIST_SIZE
        {0x2, 0},                      // ENABLE_PUSH
    };
    for (const auto& [id, value] : settings) appendSetting(out, id, value);
    writeWindowUpdate(0, kConnectionWindow - kDefaultWindow);
    if (!adequateTls) refuse(kInadequateSecurity);
}

Session::~Session() {
    SharedOutput::release(spill_);
    StreamPool& pool = streamPool();
    for (Stream* s : streams_.open)
        if (!s->inPending) pool.give(s);
    for (Stream* s = streams_.pending; s;) {
        Stream* next = s->nextPending;
        pool.give(s);
        s = next;
    }
}

// An answer still in the output goes unsent when its stream is reset, as
// with nghttp2. Offsets count from the start of the session's unsent bytes:
// spill_, then its share of the shared buffer.
std::size_t Session::pendingBytes() {
    std::string& out = output();
    return spill_.size() + out.size();
}

void Session::dropAnswer(Stream& stream) {
    stream.answerQueued = false;
    // An answer that tells the client's decoder of a new table size must
    // reach it, stream closed or not: the next header block relies on it.
    if (stream.carriesTableUpdate) return;
    const std::size_t at = stream.answerAt;
    const std::size_t n = stream.answerLength;
    TRIVANE_INVARIANT(at + n <= pendingBytes());
    if (at < spill_.size())
        spill_.erase(at, n);
    else
        output().erase(at - spill_.size(), n);
    for (Stream* s = streams_.pending; s; s = s->nextPending)
        if (s->answerQueued && s->answerAt > at) s->answerAt -= static_cast<std::uint32_t>(n);
}

void Session::markPending(Stream* stream) {
    if (stream->inPending) return;
    stream->inPending = true;
    stream->nextPending = streams_.pending;
    streams_.pending = stream;
}

Session::Stream* Session::find(std::uint32_t id) const {
    // Ids only grow, so the table is sorted; most frames are for recent streams.
    if (streams_.open.empty() || id > streams_.open.back()->id) return nullptr;
    if (streams_.open.back()->id == id) return streams_.open.back();
    const auto it = std::lower_bound(streams_.open.begin(), streams_.open.end(), id,
                                     [](const Stream* s, std::uint32_t v) { return s->id < v; });
    return it != streams_.open.end() && (*it)->id == id ? *it : nullptr;
}

Session::Stream* Session::open(std::uint32_t id) {
    Stream* s = streamPool().take();
    s->id = id;
    s->peerWindow = flow_.peerInitialWindow;
    s->startedAt = in_.now;
    streams_.open.push_back(s);
    return s;
}

void Session::close(Stream* stream) {
    const auto it = std::lower_bound(streams_.open.begin(), streams_.open.end(), stream->id,
                                     [](const Stream* s, std::uint32_t v) { return s->id < v; });
    if (it != streams_.open.end() && *it == stream) streams_.open.erase(it);
    if (streams_.open.empty() && streams_.open.capacity() > 16) std::vector<Stream*>().swap(streams_.open);
    if (stream->remoteClosed && stream->id + 512 > streams_.lastReceived)
        setBit(streams_.closedByPeer, stream->id, true);
    if (stream->inPending)
        stream->closed = true;  // freed by send(), which walks the list
    else
        streamPool().give(stream);
}

bool Session::idle(std::uint32_t id) const {
    // Even ids would be ours, and we open none.
    return (id & 1) == 0 || id > streams_.lastReceived;
}

// Whether a stream that is no longer open was closed after the client had
// ended it; frames on such a stream break the protocol, while frames on a
// stream we reset may just have crossed our RST_STREAM. Remembered for the
// last 256 client stream ids.
bool Session::recentlyClosedByPeer(std::uint32_t id) const {
    if ((id & 1) == 0 || id > streams_.lastReceived || streams_.lastReceived - id >= 512) return false;
    return testBit(streams_.closedByPeer, id);
}

// Whether a stream id below the highest one the client used was never used
// itself, but skipped: a HEADERS frame on it goes backwards. Known for the
// last 256 client stream ids; older ones count as used.
bool Session::usedRecently(std::uint32_t id) const {
    if ((id & 1) == 0 || id > streams_.lastReceived || streams_.lastReceived - id >= 512) return true;
    return testBit(streams_.used, id);
}

// The client opens stream `id`: the ids it skipped over are closed now.
void Session::noteStreamsUpTo(std::uint32_t id) {
    const std::uint32_t from = streams_.lastReceived;
    streams_.lastReceived = id;
    if (id - from >= 512) {
        std::fill(std::begin(streams_.closedByPeer), std::end(streams_.closedByPeer), 0);
        std::fill(std::begin(streams_.used), std::end(streams_.used), 0);
    } else {
        for (std::uint32_t skipped = from == 0 ? 1 : from + 2; skipped < id; skipped += 2) {
            setBit(streams_.closedByPeer, skipped, false);
            setBit(streams_.used, skipped, false);
        }
        setBit(streams_.closedByPeer, id, false);
    }
    setBit(streams_.used, id, true);
}

Clock::time_point Session::oldestIncompleteRequest() const {
    Clock::time_point oldest = in_.continuationStream != 0 ? in_.blockStartedAt : Clock::time_point::max();
    // Streams open after a send() are those whose body is still to come;
    // ids, and so arrival times, only grow along the table.
    for (const Stream* s : streams_.open) {
        if (s->remoteClosed || s->resetQueued) continue;
        return std::min(oldest, s->startedAt);
    }
    return oldest;
}

// The client has ended its side of the stream.
void Session::remoteEnded(Stream* stream) {
    stream->remoteClosed = true;
    if (stream->localClosed) close(stream);
}

bool Session::receive(std::string_view data, Clock::time_point now) {
    const bool streamsBefore = !streams_.open.empty();
    const bool goesOn = receiveFrames(data, now);
    // Frames without a request (PING, SETTINGS, WINDOW_UPDATE) leave the session as quiet as it was.
    if (goesOn && streamsBefore && streams_.open.empty()) shutdown_.quietSince = now;
    return goesOn;
}

bool Session::receiveFrames(std::string_view data, Clock::time_point now) {
    in_.now = now;
    in_.reportedThisRound = false;
    in_.dateChecked = false;
    if (fatal_ || terminating_) return false;

    if (in_.prefaceLeft > 0) {
        const std::size_t n = std::min<std::size_t>(in_.prefaceLeft, data.size());
        if (data.substr(0, n) != kPreface.substr(kPreface.size() - in_.prefaceLeft, n)) {
            fail("bad connection preface");
            return false;
        }
        in_.prefaceLeft -= static_cast<std::uint32_t>(n);
        data.remove_prefix(n);
    }

    while (!data.empty() && !fatal_ && !terminating_) {
        if (in_.skipLeft > 0) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(in_.skipLeft, data.size()));
            in_.skipLeft -= n;
            data.remove_prefix(n);
            if (in_.dataStream != 0) {  // DATA, not an unknown frame
                if (!countData(n)) break;
                if (in_.skipLeft == 0) endData();
            }
            continue;
        }

        // A frame header, and as much of the payload as the frame needs at
        // once: in place when the input holds it, else gathered in in_.partial.
        if (in_.partial.empty() && data.size() >= 9) {
            const FrameHeader h = parseFrameHeader(data.data());
            if (!checkHeader(h)) break;
            const std::size_t needed = 9 + payloadNeeded(h);
            if (data.size() < needed) {
                in_.partial.assign(data);
                in_.headerChecked = true;
                break;
            }
            const std::string_view payload = data.substr(9, needed - 9);
            data.remove_prefix(needed);
            processFrame(h, payload);
            continue;
        }
        if (in_.partial.size() < 9) {
            const std::size_t n = std::min(9 - in_.partial.size(), data.size());
            in_.partial.append(data.data(), n);
            data.remove_prefix(n);
            if (in_.partial.size() < 9) break;
        }
        const FrameHeader h = parseFrameHeader(in_.partial.data());
        if (!in_.headerChecked) {
            if (!checkHeader(h)) break;
            in_.headerChecked = true;
        }
        const std::size_t needed = 9 + payloadNeeded(h);
        const std::size_t n = std::min(needed - in_.partial.size(), data.size());
        in_.partial.append(data.data(), n);
        data.remove_prefix(n);
        if (in_.partial.size() < needed) break;
        in_.headerChecked = false;
        processFrame(h, std::string_view(in_.partial).substr(9));
        if (in_.partial.capacity() > kKeptBuffer)
            std::string().swap(in_.partial);
        else
            in_.partial.clear();
    }
    returnStreamCredit();
    return !fatal_ && !terminating_;
}

// How much of a frame's payload must be at hand before it is processed; the
// rest (of DATA and of unknown frames) is dropped as it arrives.
std::size_t Session::payloadNeeded(const FrameHeader& h) const {
    switch (h.type) {
        case kData: return (h.flags & kPadded) && h.length > 0 ? 1 : 0;
        case kPushPromise: return (h.flags & kPadded) ? 1 : 4;  // enough to refuse it
        case kHeaders:
        case kPriority:
        case kRstStream:
        case kSettings:
        case kPing:
        case kGoAway:
        case kWindowUpdate:
        case kContinuation: return std::min(h.length, kMaxFrameSize);
        default: return 0;
    }
}

// Checks that need only the frame header, made as soon as it is in (as
// nghttp2 makes them). False when the connection ends.
bool Session::checkHeader(const FrameHeader& h) {
    if (in_.settingsExpected) {
        if (h.type != kSettings || (h.flags & kAck)) {
            terminate(kProtocolError, "SETTINGS expected");
            return false;
        }
        in_.settingsExpected = false;
    }
    if (in_.continuationStream != 0) {
        // A header block is open: a compression error in what came of it
        // so far counts first, as nghttp2 decodes blocks as they arrive.
        if (h.type != kContinuation || h.stream != in_.continuationStream) {
            terminateInBlock(kProtocolError, "unexpected non-CONTINUATION frame or stream_id is invalid");
            return false;
        }
        if (h.length > kMaxFrameSize) {
            terminateInBlock(kFrameSizeError, "too large frame size");
            return false;
        }
        if (++in_.continuations > kMaxContinuations || in_.block.size() + h.length > kMaxHeaderBlock) {
            terminateInBlock(kEnhanceYourCalm, "header block too large or in too many CONTINUATION frames");
            return false;
        }
        return true;
    }
    if (h.length > kMaxFrameSize) {
        terminate(kFrameSizeError, "too large frame size");
        return false;
    }

    const bool padded = h.flags & kPadded;
    switch (h.type) {
        case kData: {
            if (h.stream == 0) return terminate(kProtocolError, "DATA: stream_id == 0"), false;
            if (idle(h.stream)) return terminate(kProtocolError, "DATA: stream in idle"), false;
            const Stream* s = find(h.stream);
            if (!s && recentlyClosedByPeer(h.stream)) return terminate(kStreamClosed, "DATA: stream closed"), false;
            if (s && s->remoteClosed) return terminate(kStreamClosed, "DATA: stream in half-closed(remote)"), false;
            if (s && !s->resetQueued && padded && h.length < 1)
                return terminate(kProtocolError, "DATA: insufficient padding space"), false;
            return true;
        }
        case kHeaders: {
            if (padded && h.length < 1) return terminate(kProtocolError, "HEADERS: insufficient padding space"), false;
            if (!padded && (h.flags & kPriorityFlag) && h.length < 5)
                return terminate(kFrameSizeError, "HEADERS: too short for its priority"), false;
            // The stream rules that need no payload (onHeaders applies them all).
            const Stream* s = find(h.stream);
            if (s && s->remoteClosed) return terminate(kStreamClosed, "HEADERS: stream closed"), false;
            if (!s && h.stream == 0) return terminate(kProtocolError, "request HEADERS: stream_id == 0"), false;
            if (!s && (h.stream & 1) == 0)
                return terminate(kProtocolError, "request HEADERS: invalid stream_id"), false;
            if (!s && h.stream <= streams_.lastReceived && recentlyClosedByPeer(h.stream))
                return terminate(kStreamClosed, "HEADERS: stream closed"), false;
            if (!s && !usedRecently(h.stream))
                return terminate(kProtocolError, "request HEADERS: stream id lower than one already used"), false;
            return true;
        }
        case kPriority:
            if (h.length != 5) return terminate(kFrameSizeError, "PRIORITY: bad length"), false;
            return true;
        case kRstStream:
        case kWindowUpdate:
            if (h.length != 4) return terminate(kFrameSizeError, "RST_STREAM or WINDOW_UPDATE: bad length"), false;
            return true;
        case kSettings:
            if (h.length % 6 != 0 || ((h.flags & kAck) && h.length > 0))
                return terminate(kFrameSizeError, "SETTINGS: bad length"), false;
            if (!(h.flags & kAck)) {
                if (flow_.acksQueued >= kMaxQueuedAcks) return fail("flood of SETTINGS frames"), false;
                if (h.length / 6 > kMaxSettingsEntries)
                    return terminate(kEnhanceYourCalm, "SETTINGS: too many setting entries"), false;
            }
            return true;
        case kPushPromise:
            if (padded && h.length < 1)
                return terminate(kProtocolError, "PUSH_PROMISE: insufficient padding space"), false;
            if (!padded && h.length < 4) return terminate(kFrameSizeError, "PUSH_PROMISE: bad length"), false;
            return true;
        case kPing:
            if (h.length != 8) return terminate(kFrameSizeError, "PING: bad length"), false;
            return true;
        case kGoAway:
            if (h.length < 8) return terminate(kFrameSizeError, "GOAWAY: bad length"), false;
            return true;
        case kContinuation: return terminate(kProtocolError, "CONTINUATION: unexpected"), false;
        default: return true;
    }
}

// Whether what came so far of the open header block cannot be
// decoded whatever comes next. The connection is ending: the decoder's
// table does not matter any more.
bool Session::blockBroken() {
    struct Ignore final : hpack::FieldSink {
        bool field(std::string_view, std::string_view, hpack::FieldOrigin) override { return false; }
    } ignore;
    return !decoder_.decode(in_.block, ignore, false) && decoder_.failure() == hpack::Decoder::Failure::invalid;
}

void Session::terminateInBlock(std::uint32_t errorCode, std::string_view reason) {
    if (blockBroken())
        terminate(kCompressionError, "");
    else
        terminate(errorCode, reason);
}

void Session::processFrame(const FrameHeader& h, std::string_view payload) {
    switch (h.type) {
        case kData: onData(h, payload); return;
        case kHeaders: onHeaders(h, payload); return;
        case kPriority: onPriority(h, payload); return;
        case kRstStream: onRstStream(h, payload); return;
        case kSettings: onSettings(h, payload); return;
        case kPushPromise: onPushPromise(h, payload); return;
        case kPing: onPing(h, payload); return;
        case kGoAway: onGoAway(h, payload); return;
        case kWindowUpdate: onWindowUpdate(h, payload); return;
        case kContinuation: onContinuation(h, payload); return;
        default: in_.skipLeft = h.length; return;  // unknown frame types are ignored
    }
}

// ---------------------------------------------------------------------------
// HEADERS and CONTINUATION

void Session::onHeaders(const FrameHeader& h, std::string_view payload) {
    std::size_t begin = 0;
    std::size_t padding = 0;
    if (h.flags & kPadded) {
        padding = static_cast<unsigned char>(payload[0]);
        begin = 1;
        if (padding + ((h.flags & kPriorityFlag) ? 5 : 0) > h.length - 1)
            return terminate(kProtocolError, "HEADERS: invalid padding");
    }
    std::uint32_t dependency = 0;
    if (h.flags & kPriorityFlag) {
        if (h.length - begin < 5) return terminate(kFrameSizeError, "HEADERS: too short for its priority");
        dependency = read32(payload.data() + begin) & 0x7fffffff;
        begin += 5;
    }
    const std::string_view fragment = payload.substr(begin, payload.size() - begin - padding);

    Block kind = Block::ignored;
    if (Stream* s = find(h.stream)) {
        if (s->remoteClosed) return terminate(kStreamClosed, "HEADERS: stream closed");
        if (!s->resetQueued) kind = Block::trailers;
    } else if (h.stream == 0) {
        return terminate(kProtocolError, "request HEADERS: stream_id == 0");
    } else if ((h.stream & 1) == 0) {
        return terminate(kProtocolError, "request HEADERS: invalid stream_id");
    } else if (h.stream <= streams_.lastReceived) {
        // A closed stream: an error if the client had ended it or never
        // opened it, else perhaps trailers that crossed our RST_STREAM.
        if (recentlyClosedByPeer(h.stream)) return terminate(kStreamClosed, "HEADERS: stream closed");
        if (!usedRecently(h.stream))
            return terminate(kProtocolError, "request HEADERS: stream id lower than one already used");
    } else {
        noteStreamsUpTo(h.stream);
        if (!flow_.settingsUnacked && streams_.open.size() >= kMaxConcurrentStreams)
            return terminate(kProtocolError, "request HEADERS: max concurrent streams exceeded");
        if (!streams_.goAwaySent) {
            if (dependency == h.stream && (h.flags & kPriorityFlag))
                return terminate(kProtocolError, "request HEADERS: depend on itself");
            if (streams_.open.size() >= kMaxConcurrentStreams) {
                kind = Block::refused;
            } else {
                open(h.stream);
                kind = Block::request;
            }
        }
    }

    if (h.flags & kEndHeaders) {
        decodeBlock(fragment, kind, h.stream, h.flags & kEndStream);
        return;
    }
    in_.block.assign(fragment);
    in_.continuationStream = h.stream;
    in_.continuations = 0;
    in_.blockStartedAt = in_.now;
    in_.blockKind = kind;
    in_.blockEndsStream = h.flags & kEndStream;
}

void Session::onContinuation(const FrameHeader& h, std::string_view payload) {
    in_.block.append(payload);
    if (!(h.flags & kEndHeaders)) return;
    in_.continuationStream = 0;
    decodeBlock(in_.block, in_.blockKind, h.stream, in_.blockEndsStream);
    if (in_.block.capacity() > kKeptBuffer)
        std::string().swap(in_.block);
    else
        in_.block.clear();
}

void Session::decodeBlock(std::string_view block, Block kind, std::uint32_t streamId, bool endStream) {
    Stream* s = kind == Block::request || kind == Block::trailers ? find(streamId) : nullptr;
    RequestFields& fields = requestScratch().fields;
    fields.method.clear();
    fields.path.clear();
    fields.authority.clear();
    fields.host.clear();
    budgets_.headerBlock(block.size());
    FieldChecker checker(kind == Block::trailers, s ? s->contentLength : -1, fields, s != nullptr);
    const bool decoded = decoder_.decode(block, checker);
    if (!decoded && decoder_.failure() == hpack::Decoder::Failure::invalid)
        return terminate(kCompressionError, "header block cannot be decoded");
    // Stopped for its cost: the request is refused as its fields said so
    // far, and the connection ends, as the table is no longer in step.
    if (s) judgeBlock(*s, kind, checker, endStream);
    if (kind == Block::refused) reset(streamId, nullptr, kRefusedStream, "concurrent stream limit reached");
    if (checker.tooLarge() && !budgets_.oversizeList(in_.now))
        terminate(kEnhanceYourCalm, "too many header lists over the size limit");
    if (!decoded) terminate(kEnhanceYourCalm, "header block adds too much to the table");
}

void Session::judgeBlock(Stream& stream, Block kind, const FieldChecker& checker, bool endStream) {
    Stream* s = &stream;
    const std::uint32_t streamId = stream.id;
    if (kind == Block::request) streams_.lastProcessed = std::max(streams_.lastProcessed, streamId);
    if (checker.malformed()) return reset(streamId, s, kProtocolError, checker.reason());

    if (kind == Block::trailers) {
        if (!endStream) return reset(streamId, s, kProtocolError, "trailers without END_STREAM");
        if (checker.tooLarge()) {
            s->remoteClosed = true;
            return reset(streamId, s, kEnhanceYourCalm, "trailers over the header list limit");
        }
        s->contentLength = checker.contentLength();
        if (s->contentLength >= 0 && s->contentLength != s->bodyBytes) {
            s->remoteClosed = true;
            return reset(streamId, s, kProtocolError, "DATA shorter than content-length");
        }
        return remoteEnded(s);
    }

    // A list over the limit is answered with 431, whatever the fields that
    // were not looked at would have said.
    if (!checker.tooLarge() && (!checker.validRequest() || (endStream && checker.contentLength() > 0))) {
        if (endStream) s->remoteClosed = true;
        return reset(streamId, s, kProtocolError, "malformed request");
    }
    s->contentLength = checker.tooLarge() ? -1 : checker.contentLength();
    answer(*s, checker);
    if (endStream) s->remoteClosed = true;  // the stream closes once the answer is sent
}

// A request's answer in three steps: the request as the handler sees it,
// the handler's response (within the client's redirect credit), and the
// answer's frames.
void Session::answer(Stream& stream, const FieldChecker& checker) {
    const RequestFields& fields = requestScratch().fields;
    Response response;
    if (checker.tooLarge()) {
        response.status = 431;
    } else {
        handler_.serve(response, requestOf(fields, checker));
        // Redirects cost the client in proportion too: past its credit the
        // connection is cut off rather than answered.
        if (!response.location.empty() && !budgets_.redirect(response.location.size())) {
            reset(stream.id, &stream, kEnhanceYourCalm, "");
            return terminate(kEnhanceYourCalm, "redirects out of proportion to the requests");
        }
    }
    writeAnswer(stream, response, fields.method == "HEAD");
}

Request Session::requestOf(const RequestFields& fields, const FieldChecker& checker) {
    Request request;
    request.method = fields.method;
    request.authority = fields.authority.empty() ? std::string_view(fields.host) : fields.authority;
    if ((checker.flags() & FieldChecker::kConnect) && fields.path.empty())
        request.form = TargetForm::authority;
    else
        splitTarget(fields.path, request);
    return request;
}

void Session::writeAnswer(Stream& stream, const Response& response, bool head) {
    AnswerTemplate& t = answerTemplate();
    if (!in_.dateChecked) {  // once per read is often enough
        t.refresh();
        in_.dateChecked = true;
    }
    stream.answerAt = static_cast<std::uint32_t>(pendingBytes());
    std::string& out = output();
    stream.answerQueued = true;
    markPending(&stream);
    if (response.status == 200 && !head && response.location.empty() && !flow_.tableSizeChanged) {
        const std::size_t at = out.size();
        out += t.frame;
        put32(out.data() + at + 5, stream.id);
        stream.answerLength = static_cast<std::uint32_t>(t.frame.size());
        return;
    }

    std::string& block = requestScratch().block;
    block.clear();
    if (flow_.tableSizeChanged) {
        // The client lowered its table size: say what we use now, the
        // smallest value first if it went lower in between.
        if (flow_.encoderTableMin < flow_.encoderTableSize) hpack::appendInteger(block, 0x20, 5, flow_.encoderTableMin);
        hpack::appendInteger(block, 0x20, 5, flow_.encoderTableSize);
        flow_.encoderTableMin = flow_.encoderTableSize;
        flow_.tableSizeChanged = false;
        stream.carriesTableUpdate = true;
    }
    const std::string_view status = statusOf(response.status).digits;
    if (const std::uint8_t index = statusIndex(status)) {
        block += static_cast<char>(0x80 | index);
    } else {
        block += '\x08';  // literal without indexing, name ":status"
        block += static_cast<char>(status.size());
        block += status;
    }
    if (!head)
        block +=
            "\x0f\x0d\x01"
            "0";
    if (!response.location.empty()) {
        hpack::appendInteger(block, 0x00, 4, 46);  // literal without indexing, name "location"
        hpack::appendString(block, response.location);
    }
    block += t.dateField;

    // One HEADERS frame, and CONTINUATION frames if the block is larger than the client takes.
    std::string_view rest = block;
    std::uint8_t type = kHeaders;
    std::uint8_t flags = kEndStream;
    do {
        const std::size_t n = std::min<std::size_t>(rest.size(), flow_.peerMaxFrameSize);
        appendFrameHeader(out, n, type, flags | (n == rest.size() ? kEndHeaders : 0), stream.id);
        out.append(rest.data(), n);
        rest.remove_prefix(n);
        type = kContinuation;
        flags = 0;
    } while (!rest.empty());
    stream.answerLength = static_cast<std::uint32_t>(pendingBytes() - stream.answerAt);
}

// ---------------------------------------------------------------------------
// Sending and closing

void Session::send(std::string& out) {
    if (!fatal_ && !terminating_) {
        if (shutdown_.noticeWanted && !shutdown_.noticeSent) {
            writeGoAway(0x7fffffff, kNoError, "");
            shutdown_.noticeSent = true;
            shutdown_.noticeInWrite = true;
        }
        if (shutdown_.finalWanted && !shutdown_.finalSent) {
            goAway(kNoError, false);
            shutdown_.finalSent = true;
        }
    }
    shutdown_.hadStreams = !streams_.open.empty();
    SharedOutput::moveTo(spill_, out);
    flow_.acksQueued = 0;
    if (terminating_) terminated_ = true;

    // What the sent frames did to their streams.
    StreamPool& pool = streamPool();
    for (Stream* s = streams_.pending; s;) {
        Stream* next = s->nextPending;
        s->inPending = false;
        s->nextPending = nullptr;
        if (s->closed) {
            pool.give(s);
        } else if (s->resetQueued) {
            close(s);
        } else if (s->answerQueued) {
            s->answerQueued = false;
            s->localClosed = true;
            if (s->remoteClosed) close(s);
        }
        s = next;
    }
    streams_.pending = nullptr;
}

bool Session::alive() const {
    if (fatal_ || terminated_) return false;
    if (hasOutput() || !streams_.open.empty()) return true;
    return !streams_.goAwaySent && !streams_.goAwayReceived;
}

void Session::written(Clock::time_point now) {
    if (shutdown_.noticeInWrite) shutdown_.noticeSentAt = now;
    shutdown_.noticeInWrite = false;
    if (shutdown_.hadStreams && streams_.open.empty()) shutdown_.quietSince = now;
}

bool Session::holding() const {
    const bool noticeDue =
        !fatal_ && !terminating_ &&
        ((shutdown_.noticeWanted && !shutdown_.noticeSent) || (shutdown_.finalWanted && !shutdown_.finalSent));
    return noticeDue || hasOutput();
}

SessionWait Session::waiting() const {
    if (const Clock::time_point started = oldestIncompleteRequest(); started != Clock::time_point::max())
        return {Awaiting::request, started};
    if (shutdown_.noticeSent) return {Awaiting::goAwayGrace, std::max(shutdown_.quietSince, shutdown_.noticeSentAt)};
    return {Awaiting::idle, shutdown_.quietSince};
}

void Session::noticeShutdown(Clock::time_point) { shutdown_.noticeWanted = true; }

void Session::noticeDeadline(Clock::time_point) { shutdown_.finalWanted = true; }

void Session::endNow(std::string& out) {
    goAway(kNoError, true);
    send(out);
}

void Session::refuse(std::uint32_t errorCode) {
    if (fatal_ || terminating_) return;
    terminating_ = true;
    writeGoAway(streams_.lastProcessed, errorCode, "");
}

void Session::goAway(std::uint32_t errorCode, bool endingNow) {
    if (fatal_ || terminating_) return;
    streams_.goAwaySent = true;
    std::uint32_t last = streams_.lastProcessed;
    if (!endingNow && in_.continuationStream != 0 && in_.blockKind == Block::request)
        last = std::max(last, in_.continuationStream);
    writeGoAway(last, errorCode, "");
}

}  // namespace net::http2
