/*
 * Runs the server side of an HTTP/2 connection on nghttp2, turning header blocks into requests for
 * the handler and its responses into HEADERS frames. receive() feeds bytes to nghttp2, which calls
 * back before it returns: a Stream is taken when a request opens, filled field by field, answered
 * once its block is complete and put back when the stream closes. Answers are only queued there;
 * send() collects the frames, and its callbacks log errors that show in outgoing ones. A flag
 * cleared by receive() limits the log across both calls. valid() must hold before either is
 * called.
 */
#include "net/http2.hpp"

#include <iterator>

#include <nghttp2/nghttp2.h>

#include "net/date_cache.hpp"
#include "net/log.hpp"

namespace net::http2 {
namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;      // lets uploads run without waiting for credit
constexpr std::int32_t kConnectionWindow = 4 << 20;
constexpr std::size_t kLargestKeptField = 1024;  // longer field buffers are freed when a stream ends

// The views point at literals, so they outlive the response being built. A status not listed here
// goes out as 500.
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

// nghttp2_nv has non-const pointers, hence the casts; nothing is written through them. Without the
// no-copy flags nghttp2 copies name and value when the response is submitted, so the views need to
// last only until then.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Log text from a client may hold anything; keep each entry on one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20 and become '?'. Bytes from 0x80 up pass unchanged.
    for (const char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

}  // namespace

// What is kept of one request between its first header field and its answer. The session's
// streams_ owns it; nghttp2 holds a plain pointer to it as the stream's user data.
struct Session::Stream {
    std::string method;
    std::string path;
    std::string authority;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    bool answered = false;

    void reset() {
        for (std::string* field : {&method, &path, &authority}) {
            // clear() alone would keep the capacity, so one long path would hold its memory for
            // the rest of the connection; swapping with an empty string gives it back. Shorter
            // buffers stay for the next request.
            if (field->capacity() > kLargestKeptField) std::string().swap(*field);
            field->clear();
        }
        headerBytes = 0;
        tooLarge = answered = false;
    }
};

// These run inside receive() or send(). They return 0 even after a violation, because nghttp2
// takes another value as a failure of the callback itself.
struct Session::Callbacks {
    static Session& self(void* user) { return *static_cast<Session*>(user); }

    static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
        // Trailers also arrive as HEADERS, but in another category. Without this test they would
        // take a second Stream for the same id and count it as open twice.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Session& session = self(user);
        Stream* stream = session.takeStream();
        nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, stream);
        ++session.openStreams_;
        return 0;
    }

    static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                        const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
        if (!stream) return 0;
        // The same accounting as SETTINGS_MAX_HEADER_LIST_SIZE: name, value and 32 per field.
        stream->headerBytes += nameLen + valueLen + 32;
        // A field ":method: GET" counts 7 + 3 + 32 = 42; a list of exactly 1052672 still passes.
        // Returning 0 lets nghttp2 decode the rest of the block, so the stream stays open and
        // answer() can send a 431.
        if (stream->headerBytes > kMaxHeaderListSize) {
            stream->tooLarge = true;
            return 0;
        }
        const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
        // Fields other than these count towards the limit but are not kept. Pseudo-header fields
        // come before regular ones, so :authority is already in place when host arrives, and host
        // only fills in for a missing one.
        if (n == ":method") stream->method.assign(v);
        else if (n == ":path") stream->path.assign(v);
        else if (n == ":authority") stream->authority.assign(v);
        else if (n == "host" && stream->authority.empty()) stream->authority.assign(v);
        return 0;
    }

    static int onFrameReceived(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
        // nghttp2 reports a HEADERS frame once its CONTINUATION frames are in too, so the fields
        // are complete here, while a body may still be on its way.
        if (stream && !stream->answered) self(user).answer(frame->hd.stream_id, *stream);
        return 0;
    }

    static int onStreamClose(nghttp2_session* s, std::int32_t streamId, std::uint32_t, void* user) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, streamId));
        // Only streams that went through onBeginHeaders carry a Stream; skipping the others keeps
        // openStreams_ in step with its increments.
        if (!stream) return 0;
        Session& session = self(user);
        --session.openStreams_;
        session.releaseStream(stream);
        return 0;
    }

    // Frames that break the protocol: the session resets the stream or ends
    // the connection itself; we only say so in the log.
    static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int libError, void* user) {
        // Indexed by the frame type's number, DATA being 0 and CONTINUATION 9, so the order is
        // fixed. A larger type, as an extension may use, is named "unknown" below.
        static constexpr const char* kFrameNames[] = {"DATA",   "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                                      "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE",
                                                      "CONTINUATION"};
        const unsigned type = frame->hd.type;
        std::string reason = nghttp2_strerror(libError);
        reason += " (";
        reason += type < std::size(kFrameNames) ? kFrameNames[type] : "unknown";
        reason += " frame on stream " + std::to_string(frame->hd.stream_id) + ")";
        self(user).logViolation(reason);
        return 0;
    }

    // Violations the session answers on its own, without another callback,
    // show in what it sends: a GOAWAY or RST_STREAM with an error code.
    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Session& session = self(user);
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
            !session.ownGoAway_) {
            const auto& goaway = frame->goaway;
            std::string reason = nghttp2_http2_strerror(goaway.error_code);
            // The debug data is raw bytes with a length and no terminator; logViolation() replaces
            // control characters in it.
            if (goaway.opaque_data_len > 0) {
                reason += ": ";
                reason.append(reinterpret_cast<const char*>(goaway.opaque_data), goaway.opaque_data_len);
            }
            session.logViolation(reason);
        } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_PROTOCOL_ERROR) {
            // Resets with other codes, such as a refused stream, are not logged. If receive() has
            // already logged something this round, this line is dropped.
            session.logViolation("malformed request on stream " + std::to_string(frame->hd.stream_id));
        }
        return 0;
    }

    static int onError(nghttp2_session*, int, const char* message, std::size_t length, void* user) {
        self(user).logViolation(std::string_view(message, length));
        return 0;
    }
};

// Each early return leaves session_ null, which is what valid() reports; the other methods hand
// session_ to nghttp2 unchecked.
Session::Session(const Handler& handler, std::string peer) : handler_(handler), peer_(std::move(peer)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::onFrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::onStreamClose);
    nghttp2_session_callbacks_set_error_callback2(callbacks, &Callbacks::onError);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &Callbacks::onInvalidFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::onFrameSent);

    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Bound what a client can make us hold: closed streams kept for priority, reserved streams.
    nghttp2_option_set_max_reserved_remote_streams(option, 0);
    // nghttp2 copies the callbacks and options, so both are freed right away, whether or not this
    // succeeded. It keeps `this` as the callbacks' user pointer, so the Session must stay at its
    // address.
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return;
    }

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    // Both calls only queue frames, which leave with the first send(). The connection's window is
    // not a setting: it starts at 65535 and is raised by a WINDOW_UPDATE of 4194304 - 65535 =
    // 4128769.
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
        nghttp2_session_del(session_);
        session_ = nullptr;
    }
}

Session::~Session() {
    if (session_) nghttp2_session_del(session_);
}

// Spare streams come first and need no clearing, as releaseStream() has reset them. A new one is
// allocated on its own, so pointers held by nghttp2 stay good when streams_ grows.
Session::Stream* Session::takeStream() {
    if (spareStreams_.empty()) return streams_.emplace_back(std::make_unique<Stream>()).get();
    Stream* stream = spareStreams_.back();
    spareStreams_.pop_back();
    return stream;
}

void Session::releaseStream(Stream* stream) {
    stream->reset();
    spareStreams_.push_back(stream);
}

void Session::answer(std::int32_t streamId, Stream& stream) {
    stream.answered = true;
    Request request;
    Response response;
    // Fields past the limit were dropped, so the request may be incomplete and the handler is not
    // called.
    if (stream.tooLarge) {
        response.status = 431;
    } else {
        // The request holds views into the Stream's strings, which stay untouched until the stream
        // closes.
        request.method = stream.method;
        request.authority = stream.authority;
        const std::string_view target = stream.path;
        // A CONNECT request names only an authority and has no :path, so the path stays empty and
        // the form tells the handler why.
        if (stream.method == "CONNECT" && target.empty()) {
            request.form = TargetForm::authority;
        } else if (target == "*") {
            request.form = TargetForm::asterisk;
            request.path = target;
        } else {
            // "/a?x=1" splits at 2 into "/a" and "x=1". "/a?" sets hasQuery with an empty query;
            // without a '?', substr(0, npos) takes the whole target.
            const std::size_t q = target.find('?');
            request.path = target.substr(0, q);
            request.hasQuery = q != std::string_view::npos;
            if (request.hasQuery) request.query = target.substr(q + 1);
        }
        handler_.serve(response, request);
    }

    const std::string_view date = httpDate();
    // Four is the most that can be added below; a further field needs a larger array. :status goes
    // first because pseudo-header fields must precede the others.
    nghttp2_nv headers[4];
    std::size_t count = 0;
    headers[count++] = header(":status", statusText(response.status));
    if (stream.method != "HEAD") headers[count++] = header("content-length", "0");
    if (!response.location.empty()) headers[count++] = header("location", response.location);
    headers[count++] = header("date", date);
    // No data provider: the HEADERS frame ends the stream.
    nghttp2_submit_response(session_, streamId, headers, count, nullptr);
}

void Session::logViolation(std::string_view reason) {
    // One mistake can reach several callbacks, so the first reason wins until the next receive().
    if (loggedThisRound_) return;
    loggedThisRound_ = true;
    log::info("http2: protocol error from " + peer_ + ": " + printable(reason));
}

bool Session::receive(std::string_view data) {
    loggedThisRound_ = false;
    // The handler runs inside this call, through onFrameReceived. A result that is not negative
    // does not rule out a violation: nghttp2 may have queued a GOAWAY, and alive() turns false
    // once that is done with.
    const auto consumed =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (consumed < 0) {
        if (consumed == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
            logViolation("bad connection preface");
        else
            logViolation(nghttp2_strerror(static_cast<int>(consumed)));
        return false;
    }
    return true;
}

bool Session::send(std::string& out) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) return true;
        // The chunk belongs to nghttp2 and is good only until the next call, so it is copied
        // before the loop goes round.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

bool Session::alive() const {
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

// The notice carries no error code, so onFrameSent does not log it. It does not end the session;
// goAway() is the step that follows.
void Session::noticeShutdown() { nghttp2_submit_shutdown_notice(session_); }

void Session::goAway(std::uint32_t errorCode) {
    // Set before the frame is queued, because onFrameSent looks at it only when send() runs. It is
    // not cleared again, so later GOAWAY frames of this session are not logged there either.
    ownGoAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), errorCode,
                          nullptr, 0);
}

}  // namespace net::http2
