#include "net/http/http2/http2.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "net/http/date_cache.hpp"
#include "net/base/invariant.hpp"
#include "net/base/log.hpp"

namespace net::http2 {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kPriority = 0x2;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kPushPromise = 0x5;
constexpr std::uint8_t kPing = 0x6;
constexpr std::uint8_t kGoAway = 0x7;
constexpr std::uint8_t kWindowUpdate = 0x8;
constexpr std::uint8_t kContinuation = 0x9;

constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriorityFlag = 0x20;

constexpr std::uint32_t kMaxFrameSize = 16384;  // ours: the default, as we announce no other
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;  // lets uploads run without waiting for credit
constexpr std::int32_t kConnectionWindow = 4 << 20;
constexpr std::int32_t kDefaultWindow = 65535;
constexpr std::int64_t kMaxWindow = 0x7fffffff;
constexpr std::uint32_t kMaxSettingsEntries = 32;
constexpr std::uint32_t kMaxContinuations = 128;   // per header block; legitimate blocks need up to 65
constexpr std::uint32_t kMaxQueuedAcks = 1000;     // SETTINGS and PING acknowledgements between two sends
constexpr double kResetBurst = 1000;               // RST_STREAM frames from the client at once,
constexpr double kResetRate = 33;                  // and per second after that
constexpr std::size_t kKeptBuffer = 256;           // larger partial-frame and block buffers are freed after use

std::uint32_t read32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

void put32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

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

// Log text from a client may hold anything; keep each entry on one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

bool shouldReturnCredit(std::int32_t window, std::int32_t received) {
    return received > 0 && received >= window / 2;
}

// Whether another line about a client's protocol error may be logged in
// the second `now` falls in, across every session of the process: a flood
// of bad frames must not become a flood of log lines.
bool violationLineAllowed(Clock::time_point now) {
    static std::atomic<std::int64_t> second{INT64_MIN};
    static std::atomic<std::uint32_t> used{0};
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t seen = second.load(std::memory_order_relaxed);
    if (s != seen && second.compare_exchange_strong(seen, s, std::memory_order_relaxed))
        used.store(0, std::memory_order_relaxed);
    return used.fetch_add(1, std::memory_order_relaxed) < kViolationLinesPerSecond;
}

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

// ---------------------------------------------------------------------------
// Character classes of header fields, as nghttp2 draws them

struct CharClasses {
    bool name[256]{};       // lower-case token characters
    bool value[256]{};      // HTAB, visible ASCII, space, obs-text
    bool method[256]{};     // token characters
    bool path[256]{};       // visible ASCII and obs-text
    bool authority[256]{};  // what an authority may hold
};

constexpr CharClasses makeCharClasses() {
    CharClasses c;
    constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    for (int i = 0; i < 256; ++i) {
        const bool digit = i >= '0' && i <= '9';
        const bool lower = i >= 'a' && i <= 'z';
        const bool upper = i >= 'A' && i <= 'Z';
        const bool symbol = i < 128 && tokenSymbols.find(static_cast<char>(i)) != std::string_view::npos;
        c.name[i] = digit || lower || symbol;
        c.method[i] = digit || lower || upper || symbol;
        c.value[i] = i == '\t' || (i >= 0x20 && i != 0x7f);
        c.path[i] = i > 0x20 && i != 0x7f;
        c.authority[i] = digit || lower || upper || (i < 128 && std::string_view("!$&'()*+,-.:;=@[]_~%").find(static_cast<char>(i)) != std::string_view::npos);
    }
    return c;
}

constexpr CharClasses kChars = makeCharClasses();

constexpr bool allOf(const bool (&table)[256], std::string_view s) {
    for (const char ch : s)
        if (!table[static_cast<unsigned char>(ch)]) return false;
    return true;
}

constexpr bool validName(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == ':') name.remove_prefix(1);
    return !name.empty() && allOf(kChars.name, name);
}

constexpr bool validValue(std::string_view v) {
    if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
    return allOf(kChars.value, v);
}

constexpr bool validScheme(std::string_view v) {
    if (v.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(v[0])) return false;
    for (const char c : v.substr(1))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerB[i]) return false;
    }
    return true;
}

// Names that get a rule of their own.
enum class Token : std::uint8_t {
    other,
    authority,
    method,
    path,
    scheme,
    protocol,
    host,
    contentLength,
    connectionSpecific,  // connection, keep-alive, proxy-connection, transfer-encoding, upgrade
    te,
};

constexpr Token lookupToken(std::string_view n) {
    switch (n.size()) {
        case 2: return n == "te" ? Token::te : Token::other;
        case 4: return n == "host" ? Token::host : Token::other;
        case 5: return n == ":path" ? Token::path : Token::other;
        case 7:
            if (n == ":method") return Token::method;
            if (n == ":scheme") return Token::scheme;
            if (n == "upgrade") return Token::connectionSpecific;
            return Token::other;
        case 9: return n == ":protocol" ? Token::protocol : Token::other;
        case 10:
            if (n == ":authority") return Token::authority;
            if (n == "connection" || n == "keep-alive") return Token::connectionSpecific;
            return Token::other;
        case 14: return n == "content-length" ? Token::contentLength : Token::other;
        case 16: return n == "proxy-connection" ? Token::connectionSpecific : Token::other;
        case 17: return n == "transfer-encoding" ? Token::connectionSpecific : Token::other;
        default: return Token::other;
    }
}

// What a field is, whatever request it comes in: its token, or why it makes
// the request malformed. Kept with the field's HPACK table entry, so a field
// sent again by index is not checked again.
enum class FieldKind : std::uint8_t { ok, badName, upperCaseName, badValue };

constexpr std::uint8_t kVerdictKnown = 0x80;

constexpr std::uint8_t verdict(FieldKind kind, Token token = Token::other) {
    return static_cast<std::uint8_t>(kVerdictKnown | static_cast<std::uint8_t>(kind) << 4 | static_cast<std::uint8_t>(token));
}
constexpr FieldKind kindOf(std::uint8_t v) { return static_cast<FieldKind>((v >> 4) & 7); }
constexpr Token tokenOf(std::uint8_t v) { return static_cast<Token>(v & 15); }

constexpr std::uint8_t judge(std::string_view name, std::string_view value) {
    if (!validName(name)) {
        for (const char c : name)
            if (c >= 'A' && c <= 'Z') return verdict(FieldKind::upperCaseName);
        return verdict(FieldKind::badName);
    }
    const Token token = lookupToken(name);
    bool valueOk = false;
    switch (token) {
        case Token::method: valueOk = !value.empty() && allOf(kChars.method, value); break;
        case Token::path: valueOk = allOf(kChars.path, value); break;
        case Token::authority:
        case Token::host: valueOk = allOf(kChars.authority, value); break;
        case Token::scheme: valueOk = validScheme(value); break;
        default: valueOk = validValue(value); break;
    }
    if (!valueOk) return verdict(FieldKind::badValue);
    return verdict(FieldKind::ok, token);
}

struct StaticVerdicts {
    std::uint8_t of[62] = {};
};

constexpr StaticVerdicts judgeStaticTable() {
    StaticVerdicts v;
    for (std::size_t i = 0; i < std::size(hpack::kStaticTable); ++i)
        v.of[i + 1] = judge(hpack::kStaticTable[i].name, hpack::kStaticTable[i].value);
    return v;
}

constexpr StaticVerdicts kStaticVerdicts = judgeStaticTable();
static_assert(tokenOf(kStaticVerdicts.of[2]) == Token::method && kindOf(kStaticVerdicts.of[2]) == FieldKind::ok);
static_assert(kindOf(kStaticVerdicts.of[1]) == FieldKind::ok);  // ":authority" with an empty value: refused later

std::int64_t parseLength(std::string_view v) {
    if (v.empty()) return -1;
    std::int64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return -1;
        if (n > (INT64_MAX - (c - '0')) / 10) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string_view statusText(int status) {
    switch (status) {
        case 200: return "200";
        case 301: return "301";
        case 400: return "400";
        case 404: return "404";
        case 431: return "431";
        default: return "500";
    }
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
        block += "\x0f\x0d\x01"
                 "0";  // "content-length: 0"
        block += dateField;
        frame.assign(9, '\0');
        frame[0] = static_cast<char>(block.size() >> 16);
        frame[1] = static_cast<char>(block.size() >> 8);
        frame[2] = static_cast<char>(block.size());
        frame[3] = static_cast<char>(kHeaders);
        frame[4] = static_cast<char>(kEndStream | kEndHeaders);
        frame += block;
    }
};

AnswerTemplate& answerTemplate() {
    thread_local AnswerTemplate t;
    return t;
}

// What the request's header block said, kept for the handler. Per thread:
// a block is decoded and answered in one go.
struct RequestFields {
    std::string method;
    std::string path;
    std::string authority;
    std::string host;
    std::string scratch;  // an answer's header block, when it is not the template
};

RequestFields& requestFields() {
    thread_local RequestFields f;
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

struct Session::Stream {
    std::uint32_t id = 0;
    Clock::time_point startedAt{};  // when its HEADERS frame came in
    bool remoteClosed = false;   // END_STREAM or RST_STREAM seen from the client
    bool answerQueued = false;   // our answer is in the output, not sent yet
    bool localClosed = false;    // our answer has been sent
    bool resetQueued = false;    // our RST_STREAM is in the output: the stream closes when it is sent
    bool inPending = false;
    bool closed = false;         // out of the table; freed once the output holding its frames is sent
    bool carriesTableUpdate = false;  // its queued answer tells the client's decoder of a new table size
    std::int32_t received = 0;   // DATA bytes since credit was last given back for it
    std::int32_t creditOwed = 0; // credit given back in this read, sent as a WINDOW_UPDATE at its end
    std::int32_t peerWindow = 0; // the client's window for what we would send
    std::int64_t contentLength = -1;
    std::int64_t bodyBytes = 0;
    std::uint32_t answerAt = 0;  // where the answer is in the unsent output, while answerQueued
    std::uint32_t answerLength = 0;
    Stream* nextPending = nullptr;
};

namespace {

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
        if (spare.size() < 4096) spare.push_back(s);
        else delete s;
    }
};

StreamPool& streamPool() {
    thread_local StreamPool pool;
    return pool;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output

// Frames made while receiving wait here until send(). One buffer per thread
// serves every session of the thread: the connection sends right after it
// receives, so the buffer rarely holds more than one session's frames; when
// another session claims it, what is left moves to the owner's own spill_.
struct OutputArea {
    Session* owner = nullptr;
    std::string bytes;

    static OutputArea& get() {
        thread_local OutputArea area;
        return area;
    }
};

std::string& Session::output() {
    OutputArea& area = OutputArea::get();
    if (area.owner != this) {
        if (area.owner && !area.bytes.empty()) {
            area.owner->spill_ += area.bytes;
            area.bytes.clear();
        }
        area.owner = this;
    }
    return area.bytes;
}

bool Session::hasOutput() const {
    const OutputArea& area = OutputArea::get();
    return !spill_.empty() || (area.owner == this && !area.bytes.empty());
}

void Session::writeFrameHeader(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                               std::uint32_t stream) {
    char h[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                 static_cast<char>(type), static_cast<char>(flags)};
    put32(h + 5, stream);
    out.append(h, sizeof h);
}

void Session::writeWindowUpdate(std::uint32_t stream, std::uint32_t increment) {
    std::string& out = output();
    writeFrameHeader(out, 4, kWindowUpdate, 0, stream);
    char v[4];
    put32(v, increment);
    out.append(v, 4);
}

void Session::writeGoAway(std::uint32_t lastStream, std::uint32_t errorCode, std::string_view debug) {
    lastStream = std::min(lastStream, lastSentGoAway_);
    lastSentGoAway_ = lastStream;
    std::string& out = output();
    writeFrameHeader(out, 8 + debug.size(), kGoAway, 0, 0);
    char v[8];
    put32(v, lastStream);
    put32(v + 4, errorCode);
    out.append(v, 8);
    out += debug;
}

// ---------------------------------------------------------------------------
// Session

Session::Session(const Handler& handler, std::string peer)
    : handler_(handler),
      peer_(std::move(peer)),
      prefaceLeft_(kPreface.size()),
      resets_{kResetBurst},
      streamErrors_{kStreamErrorBurst} {
    std::string& out = output();
    writeFrameHeader(out, 24, kSettings, 0, 0);
    const std::pair<std::uint16_t, std::uint32_t> settings[] = {
        {0x3, kMaxConcurrentStreams},  // MAX_CONCURRENT_STREAMS
        {0x4, kStreamWindow},          // INITIAL_WINDOW_SIZE
        {0x6, kMaxHeaderListSize},     // MAX_HEADER_LIST_SIZE
        {0x2, 0},                      // ENABLE_PUSH
    };
    for (const auto& [id, value] : settings) {
        char entry[6] = {static_cast<char>(id >> 8), static_cast<char>(id)};
        put32(entry + 2, value);
        out.append(entry, sizeof entry);
    }
    writeWindowUpdate(0, kConnectionWindow - kDefaultWindow);
}

Session::~Session() {
    OutputArea& area = OutputArea::get();
    if (area.owner == this) {
        area.bytes.clear();
        area.owner = nullptr;
    }
    StreamPool& pool = streamPool();
    for (Stream* s : streams_)
        if (!s->inPending) pool.give(s);
    for (Stream* s = pending_; s;) {
        Stream* next = s->nextPending;
        pool.give(s);
        s = next;
    }
}

bool TokenBucket::take(double burst, double perSecond, Clock::time_point now) {
    if (now > at) {
        const double elapsed = std::chrono::duration<double>(now - at).count();
        tokens = at == Clock::time_point{} ? burst : std::min(burst, tokens + perSecond * elapsed);
        at = now;
    }
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

void Session::logViolation(std::string_view reason) {
    if (loggedThisRound_) return;
    loggedThisRound_ = true;
    if (!violationLineAllowed(now_)) return;
    log::info("http2: protocol error from " + peer_ + ": " + printable(reason));
}

// A connection error: a GOAWAY with the code, and the connection ends once
// it is sent. What the session made before it (answers, resets, window
// updates, acknowledgements) goes out first: the GOAWAY names the streams
// whose requests were processed, and those were answered.
void Session::terminate(std::uint32_t errorCode, std::string_view reason) {
    if (terminating_ || fatal_) return;
    terminating_ = true;
    writeGoAway(lastProcessedStream_, errorCode, reason);
    std::string line(errorName(errorCode));
    if (!reason.empty()) {
        line += ": ";
        line += reason;
    }
    logViolation(line);
}

// An error that ends the session at once, without a GOAWAY.
void Session::fail(std::string_view reason) {
    fatal_ = true;
    logViolation(reason);
}

// A stream error: RST_STREAM with the code. A stream in the table closes
// once the frame is sent.
void Session::reset(std::uint32_t id, Stream* stream, std::uint32_t errorCode, std::string_view reason) {
    if (stream && stream->resetQueued) return;
    if (stream && stream->answerQueued) dropAnswer(*stream);
    std::string& out = output();
    writeFrameHeader(out, 4, kRstStream, 0, id);
    char v[4];
    put32(v, errorCode);
    out.append(v, 4);
    if (stream) {
        stream->resetQueued = true;
        markPending(stream);
    }
    if (reason.empty()) return;
    logViolation(std::string(reason) + " on stream " + std::to_string(id));
    // A client that keeps sending malformed requests is cut off, rather
    // than answered with a reset (and a look at the log) each time.
    if (errorCode != kRefusedStream && !streamErrors_.take(kStreamErrorBurst, kStreamErrorRate, now_))
        terminate(kEnhanceYourCalm, "too many stream errors");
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
    if (at < spill_.size()) spill_.erase(at, n);
    else output().erase(at - spill_.size(), n);
    for (Stream* s = pending_; s; s = s->nextPending)
        if (s->answerQueued && s->answerAt > at) s->answerAt -= static_cast<std::uint32_t>(n);
}

void Session::markPending(Stream* stream) {
    if (stream->inPending) return;
    stream->inPending = true;
    stream->nextPending = pending_;
    pending_ = stream;
}

Session::Stream* Session::find(std::uint32_t id) const {
    // Ids only grow, so the table is sorted; most frames are for recent streams.
    if (streams_.empty() || id > streams_.back()->id) return nullptr;
    if (streams_.back()->id == id) return streams_.back();
    const auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                                     [](const Stream* s, std::uint32_t v) { return s->id < v; });
    return it != streams_.end() && (*it)->id == id ? *it : nullptr;
}

Session::Stream* Session::open(std::uint32_t id) {
    Stream* s = streamPool().take();
    s->id = id;
    s->peerWindow = peerInitialWindow_;
    s->startedAt = now_;
    streams_.push_back(s);
    return s;
}

void Session::close(Stream* stream) {
    const auto it = std::lower_bound(streams_.begin(), streams_.end(), stream->id,
                                     [](const Stream* s, std::uint32_t v) { return s->id < v; });
    if (it != streams_.end() && *it == stream) streams_.erase(it);
    if (streams_.empty() && streams_.capacity() > 16) std::vector<Stream*>().swap(streams_);
    if (stream->remoteClosed && stream->id + 512 > lastReceivedStream_) setBit(closedByPeer_, stream->id, true);
    if (stream->inPending) stream->closed = true;  // freed by send(), which walks the list
    else streamPool().give(stream);
}

bool Session::idle(std::uint32_t id) const {
    // Even ids would be ours, and we open none.
    return (id & 1) == 0 || id > lastReceivedStream_;
}

// Whether a stream that is no longer open was closed after the client had
// ended it; frames on such a stream break the protocol, while frames on a
// stream we reset may just have crossed our RST_STREAM. Remembered for the
// last 256 client stream ids.
bool Session::recentlyClosedByPeer(std::uint32_t id) const {
    if ((id & 1) == 0 || id > lastReceivedStream_ || lastReceivedStream_ - id >= 512) return false;
    return testBit(closedByPeer_, id);
}

// Whether a stream id below the highest one the client used was never used
// itself, but skipped: a HEADERS frame on it goes backwards. Known for the
// last 256 client stream ids; older ones count as used.
bool Session::usedRecently(std::uint32_t id) const {
    if ((id & 1) == 0 || id > lastReceivedStream_ || lastReceivedStream_ - id >= 512) return true;
    return testBit(used_, id);
}

// The client opens stream `id`: the ids it skipped over are closed now.
void Session::noteStreamsUpTo(std::uint32_t id) {
    const std::uint32_t from = lastReceivedStream_;
    lastReceivedStream_ = id;
    if (id - from >= 512) {
        std::fill(std::begin(closedByPeer_), std::end(closedByPeer_), 0);
        std::fill(std::begin(used_), std::end(used_), 0);
    } else {
        for (std::uint32_t skipped = from == 0 ? 1 : from + 2; skipped < id; skipped += 2) {
            setBit(closedByPeer_, skipped, false);
            setBit(used_, skipped, false);
        }
        setBit(closedByPeer_, id, false);
    }
    setBit(used_, id, true);
}

Clock::time_point Session::oldestIncompleteRequest() const {
    Clock::time_point oldest = continuationStream_ != 0 ? blockStartedAt_ : Clock::time_point::max();
    // Streams open after a send() are those whose body is still to come;
    // ids, and so arrival times, only grow along the table.
    for (const Stream* s : streams_) {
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
    now_ = now;
    loggedThisRound_ = false;
    dateChecked_ = false;
    if (fatal_ || terminating_) return false;

    if (prefaceLeft_ > 0) {
        const std::size_t n = std::min<std::size_t>(prefaceLeft_, data.size());
        if (data.substr(0, n) != kPreface.substr(kPreface.size() - prefaceLeft_, n)) {
            fail("bad connection preface");
            return false;
        }
        prefaceLeft_ -= static_cast<std::uint32_t>(n);
        data.remove_prefix(n);
    }

    while (!data.empty() && !fatal_ && !terminating_) {
        if (skipLeft_ > 0) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(skipLeft_, data.size()));
            skipLeft_ -= n;
            data.remove_prefix(n);
            if (dataStream_ != 0) {  // DATA, not an unknown frame
                if (!countData(n)) break;
                if (skipLeft_ == 0) endData();
            }
            continue;
        }

        // A frame header, and as much of the payload as the frame needs at
        // once: in place when the input holds it, else gathered in partial_.
        if (partial_.empty() && data.size() >= 9) {
            const FrameHeader h = parseHeader(data.data());
            if (!checkHeader(h)) break;
            const std::size_t needed = 9 + payloadNeeded(h);
            if (data.size() < needed) {
                partial_.assign(data);
                headerChecked_ = true;
                break;
            }
            const std::string_view payload = data.substr(9, needed - 9);
            data.remove_prefix(needed);
            processFrame(h, payload);
            continue;
        }
        if (partial_.size() < 9) {
            const std::size_t n = std::min(9 - partial_.size(), data.size());
            partial_.append(data.data(), n);
            data.remove_prefix(n);
            if (partial_.size() < 9) break;
        }
        const FrameHeader h = parseHeader(partial_.data());
        if (!headerChecked_) {
            if (!checkHeader(h)) break;
            headerChecked_ = true;
        }
        const std::size_t needed = 9 + payloadNeeded(h);
        const std::size_t n = std::min(needed - partial_.size(), data.size());
        partial_.append(data.data(), n);
        data.remove_prefix(n);
        if (partial_.size() < needed) break;
        headerChecked_ = false;
        processFrame(h, std::string_view(partial_).substr(9));
        if (partial_.capacity() > kKeptBuffer) std::string().swap(partial_);
        else partial_.clear();
    }
    returnStreamCredit();
    return !fatal_ && !terminating_;
}

// Stream credit goes out once the whole read is processed, and only to
// streams the client may still send on: a WINDOW_UPDATE after the client's
// END_STREAM or RST_STREAM would name a closed stream.
void Session::returnStreamCredit() {
    for (Stream* s = pending_; s; s = s->nextPending) {
        if (s->creditOwed == 0) continue;
        const auto credit = static_cast<std::uint32_t>(s->creditOwed);
        s->creditOwed = 0;
        if (s->closed || s->remoteClosed || s->resetQueued || fatal_ || terminating_) continue;
        writeWindowUpdate(s->id, credit);
    }
}

Session::FrameHeader Session::parseHeader(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return {std::uint32_t{u[0]} << 16 | std::uint32_t{u[1]} << 8 | u[2], u[3], u[4], read32(p + 5) & 0x7fffffff};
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
    if (settingsExpected_) {
        if (h.type != kSettings || (h.flags & kAck)) {
            terminate(kProtocolError, "SETTINGS expected");
            return false;
        }
        settingsExpected_ = false;
    }
    if (continuationStream_ != 0) {
        // A header block is open: a compression error in what came of it
        // so far counts first, as nghttp2 decodes blocks as they arrive.
        if (h.type != kContinuation || h.stream != continuationStream_) {
            terminateInBlock(kProtocolError, "unexpected non-CONTINUATION frame or stream_id is invalid");
            return false;
        }
        if (h.length > kMaxFrameSize) {
            terminateInBlock(kFrameSizeError, "too large frame size");
            return false;
        }
        if (++continuations_ > kMaxContinuations || block_.size() + h.length > kMaxHeaderBlock) {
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
            if (!s && (h.stream & 1) == 0) return terminate(kProtocolError, "request HEADERS: invalid stream_id"), false;
            if (!s && h.stream <= lastReceivedStream_ && recentlyClosedByPeer(h.stream))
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
                if (acksQueued_ >= kMaxQueuedAcks) return fail("flood of SETTINGS frames"), false;
                if (h.length / 6 > kMaxSettingsEntries)
                    return terminate(kEnhanceYourCalm, "SETTINGS: too many setting entries"), false;
            }
            return true;
        case kPushPromise:
            if (padded && h.length < 1) return terminate(kProtocolError, "PUSH_PROMISE: insufficient padding space"), false;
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
        void field(std::string_view, std::string_view, hpack::FieldOrigin) override {}
    } ignore;
    return !decoder_.decode(block_, ignore, false);
}

void Session::terminateInBlock(std::uint32_t errorCode, std::string_view reason) {
    if (blockBroken()) terminate(kCompressionError, "");
    else terminate(errorCode, reason);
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
        default: skipLeft_ = h.length; return;  // unknown frame types are ignored
    }
}

// ---------------------------------------------------------------------------
// DATA

// The stream rules were checked with the frame header. The payload counts
// against the flow-control windows, and its data against content-length,
// as it arrives; a cut-off frame is only counted so far.
void Session::onData(const FrameHeader& h, std::string_view payload) {
    const Stream* s = find(h.stream);
    dataStream_ = h.stream;
    dataEndsStream_ = h.flags & kEndStream;
    dataDropped_ = !s || s->resetQueued;  // on a stream closed or being reset
    skipLeft_ = h.length;
    dataLeft_ = h.length;
    if (!payload.empty()) {  // the pad length: flow-controlled, but neither data nor padding
        skipLeft_ -= 1;
        dataLeft_ = 0;
        if (!countData(1)) return;
        const std::uint32_t padding = static_cast<unsigned char>(payload[0]);
        if (!dataDropped_ && padding > skipLeft_) return terminate(kProtocolError, "DATA: invalid padding");
        dataLeft_ = skipLeft_ - std::min(padding, skipLeft_);
    }
    if (skipLeft_ == 0) endData();
}

// Counts `n` payload bytes of the current DATA frame that have arrived (and
// left skipLeft_ already). False when the connection ends.
bool Session::countData(std::uint32_t n) {
    // Every byte counts against the connection's window, dropped or not.
    if (connectionReceived_ > kConnectionWindow - static_cast<std::int32_t>(n)) {
        terminate(kFlowControlError, "");
        return false;
    }
    connectionReceived_ += static_cast<std::int32_t>(n);
    TRIVANE_INVARIANT(connectionReceived_ > 0 && connectionReceived_ <= kConnectionWindow);
    if (shouldReturnCredit(kConnectionWindow, connectionReceived_)) {
        writeWindowUpdate(0, static_cast<std::uint32_t>(connectionReceived_));
        connectionReceived_ = 0;
    }
    const std::uint32_t data = std::min(n, dataLeft_);  // the rest is padding
    dataLeft_ -= data;
    if (dataDropped_) return true;
    Stream* s = find(dataStream_);
    if (!s || s->resetQueued) {
        dataDropped_ = true;
        return true;
    }
    if (s->received > streamWindow_ - static_cast<std::int32_t>(n)) {
        reset(s->id, s, kFlowControlError, "flow control window exceeded");
        dataDropped_ = true;
        return true;
    }
    s->received += static_cast<std::int32_t>(n);
    TRIVANE_INVARIANT(s->received > 0 && s->received <= streamWindow_);
    // No credit for the last bytes of a stream. The window opens now, but
    // the WINDOW_UPDATE waits for the end of the read, when it is dropped if
    // the client has ended the stream meanwhile.
    if ((skipLeft_ > 0 || !dataEndsStream_) && shouldReturnCredit(streamWindow_, s->received)) {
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
        dataDropped_ = true;
    }
    return true;
}

// The END_STREAM of a DATA frame takes effect once its payload is in.
void Session::endData() {
    const std::uint32_t id = dataStream_;
    dataStream_ = 0;
    if (!dataEndsStream_ || dataDropped_) return;
    Stream* s = find(id);
    if (!s || s->resetQueued) return;
    if (s->contentLength >= 0 && s->contentLength != s->bodyBytes) {
        s->remoteClosed = true;
        reset(id, s, kProtocolError, "DATA shorter than content-length");
        return;
    }
    remoteEnded(s);
}

// ---------------------------------------------------------------------------
// HEADERS and CONTINUATION

// Checks each field of a header block the way nghttp2 does for a server,
// and keeps what the handler needs. After the first malformed field the
// stream is reset and the rest of the block only decoded.
class Session::FieldChecker final : public hpack::FieldSink {
public:
    enum : std::uint16_t {
        kMethod = 1 << 0,
        kPath = 1 << 1,
        kScheme = 1 << 2,
        kAuthority = 1 << 3,
        kHost = 1 << 4,
        kPseudoDone = 1 << 5,  // a regular field came: no pseudo-header may follow
        kConnect = 1 << 6,
        kOptions = 1 << 7,
        kHead = 1 << 8,
        kHttpScheme = 1 << 9,
        kRegularPath = 1 << 10,
        kAsteriskPath = 1 << 11,
    };

    FieldChecker(bool trailers, std::int64_t contentLength, RequestFields& fields)
        : trailers_(trailers), contentLength_(contentLength), fields_(fields) {}

    void field(std::string_view name, std::string_view value, hpack::FieldOrigin origin) override {
        if (malformed_) return;
        std::uint8_t v;
        if (origin.staticIndex != 0) {
            v = kStaticVerdicts.of[origin.staticIndex];
        } else if (origin.memo && *origin.memo != 0) {
            v = *origin.memo;
        } else {
            v = judge(name, value);
            if (origin.memo) *origin.memo = v;
        }
        switch (kindOf(v)) {
            case FieldKind::ok: break;
            case FieldKind::badName: return bad("invalid field name");
            case FieldKind::upperCaseName: return bad("upper-case field name");
            case FieldKind::badValue: return bad("invalid field value");
        }
        const Token token = tokenOf(v);
        const bool pseudo = name[0] == ':';
        if (pseudo && (trailers_ || (flags_ & kPseudoDone))) return bad("misplaced pseudo-header");
        switch (token) {
            case Token::authority:
                if (!once(kAuthority, value)) return bad("bad :authority");
                break;
            case Token::method:
                if (!once(kMethod, value)) return bad("bad :method");
                if (value == "HEAD") flags_ |= kHead;
                else if (value == "CONNECT") flags_ |= kConnect;
                else if (value == "OPTIONS") flags_ |= kOptions;
                break;
            case Token::path:
                if (!once(kPath, value)) return bad("bad :path");
                if (value[0] == '/') flags_ |= kRegularPath;
                else if (value == "*") flags_ |= kAsteriskPath;
                break;
            case Token::scheme:
                if (!once(kScheme, value)) return bad("bad :scheme");
                if (equalsIgnoringCase(value, "http") || equalsIgnoringCase(value, "https")) flags_ |= kHttpScheme;
                break;
            case Token::protocol: return bad("unexpected :protocol");
            case Token::host:
                if (!once(kHost, value)) return bad("bad host");
                break;
            case Token::contentLength:
                if (contentLength_ != -1) return bad("repeated content-length");
                contentLength_ = parseLength(value);
                if (contentLength_ == -1) return bad("bad content-length");
                break;
            case Token::connectionSpecific: return bad("connection-specific field");
            case Token::te:
                if (!equalsIgnoringCase(value, "trailers")) return bad("te other than trailers");
                break;
            case Token::other:
                if (pseudo) return bad("unknown pseudo-header");
                break;
        }
        if (!pseudo) flags_ |= kPseudoDone;
        if (trailers_) return;

        // The same accounting as SETTINGS_MAX_HEADER_LIST_SIZE: name, value and 32 per field.
        headerBytes_ += name.size() + value.size() + 32;
        if (headerBytes_ > kMaxHeaderListSize) {
            tooLarge_ = true;
            return;
        }
        switch (token) {
            case Token::method: fields_.method.assign(value); break;
            case Token::path: fields_.path.assign(value); break;
            case Token::authority: fields_.authority.assign(value); break;
            case Token::host: fields_.host.assign(value); break;
            default: break;
        }
    }

    // Whether the whole list makes a request (at the end of the block).
    bool validRequest() const {
        if (flags_ & kConnect) return !(flags_ & (kScheme | kPath)) && (flags_ & kAuthority);
        if ((flags_ & (kMethod | kPath | kScheme)) != (kMethod | kPath | kScheme)) return false;
        if (!(flags_ & (kAuthority | kHost))) return false;
        // For http and https, :path is a path, or "*" for OPTIONS only.
        return !(flags_ & kHttpScheme) || (flags_ & kRegularPath) || ((flags_ & kOptions) && (flags_ & kAsteriskPath));
    }

    bool malformed() const { return malformed_; }
    std::string_view reason() const { return reason_; }
    bool tooLarge() const { return tooLarge_; }
    std::uint16_t flags() const { return flags_; }
    std::int64_t contentLength() const { return contentLength_; }

private:
    void bad(const char* reason) {
        malformed_ = true;
        reason_ = reason;
    }
    bool once(std::uint16_t flag, std::string_view value) {
        if ((flags_ & flag) || value.empty()) return false;
        flags_ |= flag;
        return true;
    }

    bool trailers_;
    bool malformed_ = false;
    bool tooLarge_ = false;
    std::uint16_t flags_ = 0;
    std::int64_t contentLength_;
    std::size_t headerBytes_ = 0;
    const char* reason_ = "";
    RequestFields& fields_;
};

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
    } else if (h.stream <= lastReceivedStream_) {
        // A closed stream: an error if the client had ended it or never
        // opened it, else perhaps trailers that crossed our RST_STREAM.
        if (recentlyClosedByPeer(h.stream)) return terminate(kStreamClosed, "HEADERS: stream closed");
        if (!usedRecently(h.stream))
            return terminate(kProtocolError, "request HEADERS: stream id lower than one already used");
    } else {
        noteStreamsUpTo(h.stream);
        if (!settingsUnacked_ && streams_.size() >= kMaxConcurrentStreams)
            return terminate(kProtocolError, "request HEADERS: max concurrent streams exceeded");
        if (!goAwaySent_) {
            if (dependency == h.stream && (h.flags & kPriorityFlag))
                return terminate(kProtocolError, "request HEADERS: depend on itself");
            if (streams_.size() >= kMaxConcurrentStreams) {
                reset(h.stream, nullptr, kRefusedStream, "concurrent stream limit reached");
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
    block_.assign(fragment);
    continuationStream_ = h.stream;
    continuations_ = 0;
    blockStartedAt_ = now_;
    blockKind_ = kind;
    blockEndsStream_ = h.flags & kEndStream;
}

void Session::onContinuation(const FrameHeader& h, std::string_view payload) {
    block_.append(payload);
    if (!(h.flags & kEndHeaders)) return;
    continuationStream_ = 0;
    decodeBlock(block_, blockKind_, h.stream, blockEndsStream_);
    if (block_.capacity() > kKeptBuffer) std::string().swap(block_);
    else block_.clear();
}

void Session::decodeBlock(std::string_view block, Block kind, std::uint32_t streamId, bool endStream) {
    Stream* s = kind == Block::ignored ? nullptr : find(streamId);
    RequestFields& fields = requestFields();
    fields.method.clear();
    fields.path.clear();
    fields.authority.clear();
    fields.host.clear();
    FieldChecker checker(kind == Block::trailers, s ? s->contentLength : -1, fields);
    if (!decoder_.decode(block, checker)) return terminate(kCompressionError, "header block cannot be decoded");
    if (!s) return;
    if (kind == Block::request) lastProcessedStream_ = std::max(lastProcessedStream_, streamId);
    if (checker.malformed()) return reset(streamId, s, kProtocolError, checker.reason());

    if (kind == Block::trailers) {
        if (!endStream) return reset(streamId, s, kProtocolError, "trailers without END_STREAM");
        s->contentLength = checker.contentLength();
        if (s->contentLength >= 0 && s->contentLength != s->bodyBytes) {
            s->remoteClosed = true;
            return reset(streamId, s, kProtocolError, "DATA shorter than content-length");
        }
        return remoteEnded(s);
    }

    if (!checker.validRequest() || (endStream && checker.contentLength() > 0)) {
        if (endStream) s->remoteClosed = true;
        return reset(streamId, s, kProtocolError, "malformed request");
    }
    s->contentLength = checker.contentLength();
    answer(*s, checker);
    if (endStream) s->remoteClosed = true;  // the stream closes once the answer is sent
}

void Session::answer(Stream& stream, const FieldChecker& checker) {
    RequestFields& fields = requestFields();
    Request request;
    Response response;
    if (checker.tooLarge()) {
        response.status = 431;
    } else {
        request.method = fields.method;
        request.authority = fields.authority.empty() ? std::string_view(fields.host) : fields.authority;
        const std::string_view target = fields.path;
        if ((checker.flags() & FieldChecker::kConnect) && target.empty()) {
            request.form = TargetForm::authority;
        } else if (target == "*") {
            request.form = TargetForm::asterisk;
            request.path = target;
        } else {
            const std::size_t q = target.find('?');
            request.path = target.substr(0, q);
            request.hasQuery = q != std::string_view::npos;
            if (request.hasQuery) request.query = target.substr(q + 1);
        }
        handler_.serve(response, request);
    }
    const bool head = fields.method == "HEAD";

    AnswerTemplate& t = answerTemplate();
    if (!dateChecked_) {  // once per read is often enough
        t.refresh();
        dateChecked_ = true;
    }
    stream.answerAt = static_cast<std::uint32_t>(pendingBytes());
    std::string& out = output();
    stream.answerQueued = true;
    markPending(&stream);
    if (response.status == 200 && !head && response.location.empty() && !tableSizeChanged_) {
        const std::size_t at = out.size();
        out += t.frame;
        put32(out.data() + at + 5, stream.id);
        stream.answerLength = static_cast<std::uint32_t>(t.frame.size());
        return;
    }

    std::string& block = fields.scratch;
    block.clear();
    if (tableSizeChanged_) {
        // The client lowered its table size: say what we use now, the
        // smallest value first if it went lower in between.
        if (encoderTableMin_ < encoderTableSize_) hpack::appendInteger(block, 0x20, 5, encoderTableMin_);
        hpack::appendInteger(block, 0x20, 5, encoderTableSize_);
        encoderTableMin_ = encoderTableSize_;
        tableSizeChanged_ = false;
        stream.carriesTableUpdate = true;
    }
    const std::string_view status = statusText(response.status);
    if (const std::uint8_t index = statusIndex(status)) {
        block += static_cast<char>(0x80 | index);
    } else {
        block += '\x08';  // literal without indexing, name ":status"
        block += static_cast<char>(status.size());
        block += status;
    }
    if (!head) block += "\x0f\x0d\x01" "0";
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
        const std::size_t n = std::min<std::size_t>(rest.size(), peerMaxFrameSize_);
        writeFrameHeader(out, n, type, flags | (n == rest.size() ? kEndHeaders : 0), stream.id);
        out.append(rest.data(), n);
        rest.remove_prefix(n);
        type = kContinuation;
        flags = 0;
    } while (!rest.empty());
    stream.answerLength = static_cast<std::uint32_t>(pendingBytes() - stream.answerAt);
}

// ---------------------------------------------------------------------------
// Other frames

void Session::onPriority(const FrameHeader& h, std::string_view payload) {
    if (noRfc7540Priorities_ == 1) return;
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
    if (goAwaySent_ || resets_.take(kResetBurst, kResetRate, now_)) return;
    goAwaySent_ = true;
    writeGoAway(lastReceivedStream_, kInternalError, "");
    logViolation("INTERNAL_ERROR: too many RST_STREAM frames");
}

void Session::onSettings(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "SETTINGS: stream_id != 0");

    if (h.flags & kAck) {
        if (!settingsUnacked_) return terminate(kProtocolError, "SETTINGS: unexpected ACK");
        settingsUnacked_ = false;
        // Our INITIAL_WINDOW_SIZE holds from now on.
        streamWindow_ = kStreamWindow;
        for (Stream* s : streams_) {
            if (shouldReturnCredit(streamWindow_, s->received)) {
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
                if (const std::uint32_t size = std::min(value, hpack::kDefaultTableSize); size != encoderTableSize_) {
                    encoderTableSize_ = size;
                    encoderTableMin_ = std::min(encoderTableMin_, size);
                    tableSizeChanged_ = true;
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
                const std::int64_t delta = static_cast<std::int64_t>(value) - peerInitialWindow_;
                for (const Stream* s : streams_)
                    if (s->peerWindow + delta > kMaxWindow)
                        return terminate(kFlowControlError, "SETTINGS: INITIAL_WINDOW_SIZE overflows a stream window");
                for (Stream* s : streams_) {
                    s->peerWindow = static_cast<std::int32_t>(s->peerWindow + delta);
                    TRIVANE_INVARIANT(s->peerWindow >= 0);  // we send no DATA: it only ever grew from a window >= 0
                }
                peerInitialWindow_ = static_cast<std::int32_t>(value);
                break;
            }
            case 0x5:  // MAX_FRAME_SIZE
                if (value < 16384 || value > 16777215)
                    return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_MAX_FRAME_SIZE");
                peerMaxFrameSize_ = value;
                break;
            case 0x8:  // ENABLE_CONNECT_PROTOCOL
                if (value > 1) return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_ENABLE_CONNECT_PROTOCOL");
                break;
            case 0x9:  // NO_RFC7540_PRIORITIES
                if (value > 1) return terminate(kProtocolError, "SETTINGS: invalid SETTINGS_NO_RFC7540_PRIORITIES");
                if (noRfc7540Priorities_ != 2 && noRfc7540Priorities_ != value)
                    return terminate(kProtocolError, "SETTINGS: SETTINGS_NO_RFC7540_PRIORITIES cannot be changed");
                noRfc7540Priorities_ = static_cast<std::uint8_t>(value);
                break;
            default: break;  // MAX_CONCURRENT_STREAMS and MAX_HEADER_LIST_SIZE bind what we send; we send little
        }
    }
    if (noRfc7540Priorities_ == 2) noRfc7540Priorities_ = 0;
    writeFrameHeader(output(), 0, kSettings, kAck, 0);
    ++acksQueued_;
}

void Session::onPushPromise(const FrameHeader& h, std::string_view payload) {
    if ((h.flags & kPadded) && static_cast<unsigned char>(payload[0]) + 4u > h.length - 1)
        return terminate(kProtocolError, "PUSH_PROMISE: invalid padding");
    terminate(kProtocolError, h.stream == 0 ? "PUSH_PROMISE: stream_id == 0" : "PUSH_PROMISE: push disabled");
}

void Session::onPing(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "PING: stream_id != 0");
    if (h.flags & kAck) return;
    if (acksQueued_ >= kMaxQueuedAcks) return fail("flood of PING frames");
    std::string& out = output();
    writeFrameHeader(out, 8, kPing, kAck, 0);
    out += payload;
    ++acksQueued_;
}

void Session::onGoAway(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return terminate(kProtocolError, "GOAWAY: stream_id != 0");
    const std::uint32_t last = read32(payload.data()) & 0x7fffffff;
    // It names the last of our streams the client processed; we open none.
    if ((last > 0 && (last & 1)) || last > peerLastStream_)
        return terminate(kProtocolError, "GOAWAY: invalid last_stream_id");
    goAwayReceived_ = true;
    peerLastStream_ = last;
}

void Session::onWindowUpdate(const FrameHeader& h, std::string_view payload) {
    const std::uint32_t increment = read32(payload.data()) & 0x7fffffff;
    if (h.stream == 0) {
        if (increment == 0) return terminate(kProtocolError, "WINDOW_UPDATE: window_size_increment == 0");
        if (peerConnectionWindow_ + increment > kMaxWindow) return terminate(kFlowControlError, "");
        peerConnectionWindow_ += increment;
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

// ---------------------------------------------------------------------------
// Sending and closing

bool Session::send(std::string& out) {
    if (!spill_.empty()) {
        out += spill_;
        std::string().swap(spill_);
    }
    OutputArea& area = OutputArea::get();
    if (area.owner == this) {
        out += area.bytes;
        area.bytes.clear();
        if (area.bytes.capacity() > (1u << 20)) std::string().swap(area.bytes);
        area.owner = nullptr;
    }
    acksQueued_ = 0;
    if (terminating_) terminated_ = true;

    // What the sent frames did to their streams.
    StreamPool& pool = streamPool();
    for (Stream* s = pending_; s;) {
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
    pending_ = nullptr;
    return true;
}

bool Session::alive() const {
    if (fatal_ || terminated_) return false;
    if (hasOutput() || !streams_.empty()) return true;
    return !goAwaySent_ && !goAwayReceived_;
}

void Session::noticeShutdown() {
    if (fatal_ || terminating_) return;
    writeGoAway(0x7fffffff, kNoError, "");
}

void Session::goAway(std::uint32_t errorCode, bool endingNow) {
    if (fatal_ || terminating_) return;
    goAwaySent_ = true;
    std::uint32_t last = lastProcessedStream_;
    if (!endingNow && continuationStream_ != 0 && blockKind_ == Block::request) last = std::max(last, continuationStream_);
    writeGoAway(last, errorCode, "");
}

}  // namespace net::http2
