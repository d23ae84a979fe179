// The server side of HTTP/2, without I/O: received bytes go in, frames to
// send come out. Every request is answered as soon as its header block is
// complete; a request body is read and dropped, and its flow-control credit
// returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/handler.hpp"
#include "net/http/http2/frames.hpp"
#include "net/http/http2/hpack.hpp"
#include "net/http/http2/limits.hpp"
#include "net/http/server_session.hpp"
#include "net/http/shared_output.hpp"

namespace net::http2 {

class FieldChecker;
struct RequestFields;

// Told of what a client does against the protocol: the first violation of
// each receive(), with the time its bytes came. Logging is the caller's.
class ViolationListener {
public:
    virtual void violation(std::string_view reason, Clock::time_point now) = 0;

protected:
    ~ViolationListener() = default;
};

class Session {
public:
    // The connection is open from `now` on; `listener`, if any, hears of
    // the client's protocol violations. A connection whose TLS version or
    // suite HTTP/2 forbids (not `adequateTls`) is refused with
    // GOAWAY(INADEQUATE_SECURITY) after the server's SETTINGS.
    Session(const Handler& handler, Clock::time_point now, ViolationListener* listener = nullptr,
            bool adequateTls = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Processes bytes received at `now`. False when the connection must end
    // (a GOAWAY may then still be waiting in the output).
    bool receive(std::string_view data, Clock::time_point now);
    bool receive(std::string_view data) { return receive(data, Clock::now()); }

    // Appends every frame that is ready to `out`, a shutdown's GOAWAY too.
    void send(std::string& out);

    // Frames go out as soon as they are made: their write counts from `now`.
    Clock::time_point writeFrom(Clock::time_point now) const { return now; }

    // The output went out at `now`: a notice's grace counts from here,
    // however long the write ahead of it waited.
    void written(Clock::time_point now);

    // True while the session still wants to read or write; false once both
    // sides are done (after a GOAWAY, say).
    bool alive() const;

    // Frames, or a shutdown's GOAWAY, wait to be sent.
    bool holding() const;

    // A request must be complete within the read time-out of its HEADERS
    // frame, whatever else comes meanwhile (PING, SETTINGS, WINDOW_UPDATE);
    // a request that crossed the GOAWAY has its grace from the later of the
    // last stream's end and the notice; otherwise idle since the last stream.
    SessionWait waiting() const;

    // A shutdown is two GOAWAYs. The notice, sent with the next send(): a
    // GOAWAY naming the highest stream id, so requests already on their way
    // are still served.
    void noticeShutdown(Clock::time_point now);
    // The final GOAWAY, shortly before the shutdown's deadline: it names the
    // last stream served, and a request whose header block is still arriving.
    void noticeDeadline(Clock::time_point now);
    // Idle, a request too slow to arrive, or done after a shutdown notice:
    // the final GOAWAY, naming the streams served only.
    void endNow(std::string& out);

    // Client streams that are open (headers seen, not closed yet).
    std::size_t openStreams() const { return streams_.open.size(); }

    // When the HEADERS frame of the oldest request still being received
    // came in (a header block waiting for CONTINUATION frames, or a body not
    // ended yet); max() when there is none.
    Clock::time_point oldestIncompleteRequest() const;

    struct Stream;

private:
    // What a header block is for: nothing (its stream is closed, or came
    // after our GOAWAY), a request, trailers, or a stream past the
    // concurrency limit, refused once its block is known to decode.
    enum class Block : std::uint8_t { ignored, request, trailers, refused };

    bool receiveFrames(std::string_view data, Clock::time_point now);
    std::size_t payloadNeeded(const FrameHeader& h) const;
    bool checkHeader(const FrameHeader& h);
    bool blockBroken();
    void terminateInBlock(std::uint32_t errorCode, std::string_view reason);
    void processFrame(const FrameHeader& h, std::string_view payload);
    void onData(const FrameHeader& h, std::string_view payload);
    bool countData(std::uint32_t n);
    void endData();
    void onHeaders(const FrameHeader& h, std::string_view payload);
    void onContinuation(const FrameHeader& h, std::string_view payload);
    void onPriority(const FrameHeader& h, std::string_view payload);
    void onRstStream(const FrameHeader& h, std::string_view payload);
    void onSettings(const FrameHeader& h, std::string_view payload);
    void onPushPromise(const FrameHeader& h, std::string_view payload);
    void onPing(const FrameHeader& h, std::string_view payload);
    void onGoAway(const FrameHeader& h, std::string_view payload);
    void onWindowUpdate(const FrameHeader& h, std::string_view payload);
    void decodeBlock(std::string_view block, Block kind, std::uint32_t streamId, bool endStream);
    void answer(Stream& stream, const FieldChecker& request);
    static Request requestOf(const RequestFields& fields, const FieldChecker& checker);
    void writeAnswer(Stream& stream, const Response& response, bool head);
    void judgeBlock(Stream& stream, Block kind, const FieldChecker& checker, bool endStream);

    Stream* find(std::uint32_t id) const;
    Stream* open(std::uint32_t id);
    void close(Stream* stream);
    void remoteEnded(Stream* stream);
    void returnStreamCredit();
    bool idle(std::uint32_t id) const;
    bool recentlyClosedByPeer(std::uint32_t id) const;
    void markPending(Stream* stream);
    std::size_t pendingBytes();
    void dropAnswer(Stream& stream);

    std::string& output();
    bool hasOutput() const;
    void writeWindowUpdate(std::uint32_t stream, std::uint32_t increment);
    void writeGoAway(std::uint32_t lastStream, std::uint32_t errorCode, std::string_view debug);
    void reset(std::uint32_t id, Stream* stream, std::uint32_t errorCode, std::string_view reason);
    void terminate(std::uint32_t errorCode, std::string_view reason);
    void fail(std::string_view reason);
    void reportViolation(std::string_view reason);
    // The connection cannot be served: a GOAWAY with `errorCode`, and the
    // session ends once it is sent.
    void refuse(std::uint32_t errorCode);
    void goAway(std::uint32_t errorCode, bool endingNow);
    bool usedRecently(std::uint32_t id) const;
    void noteStreamsUpTo(std::uint32_t id);

    const Handler& handler_;
    ViolationListener* listener_;
    hpack::Decoder decoder_;
    std::string spill_;         // output moved out of the thread's shared output buffer
    bool fatal_ = false;        // the session is over, without a GOAWAY
    bool terminating_ = false;  // a GOAWAY for a connection error is in the output
    bool terminated_ = false;   // ... and has been sent

    // Where the client's bytes stand: the frame being read, a header block
    // being gathered, and what holds for the bytes of the current read.
    struct Input {
        std::string partial;                          // a frame cut off at the end of the input, until it is whole
        std::string block;                            // a header block waiting for its CONTINUATION frames
        std::uint32_t prefaceLeft = kPreface.size();  // bytes of the connection preface still to come
        bool settingsExpected = true;                 // the client's first frame must be SETTINGS
        bool reportedThisRound = false;               // one violation reported per read from the client
        bool dateChecked = false;                     // the answers' date is current for this read
        bool headerChecked = false;                   // the header of the frame in partial has passed checkHeader()
        std::uint32_t skipLeft = 0;                   // payload bytes of the current frame still to drop
        std::uint32_t dataStream = 0;                 // stream of the DATA frame whose payload is arriving
        std::uint32_t dataLeft = 0;                   // ... its data bytes still to come (padding follows them)
        bool dataEndsStream = false;
        bool dataDropped = false;              // ... on a stream closed or being reset
        std::uint32_t continuationStream = 0;  // stream whose header block goes on in CONTINUATION frames
        std::uint32_t continuations = 0;
        Clock::time_point blockStartedAt{};  // when that block's HEADERS frame came in
        Block blockKind = Block::ignored;
        bool blockEndsStream = false;
        Clock::time_point now{};  // when the bytes being processed arrived
    } in_;

    // The client's streams: those open, and what is known of the others.
    struct Streams {
        std::vector<Stream*> open;        // by id
        Stream* pending = nullptr;        // streams with frames in the output, closed or changed once sent
        std::uint32_t lastReceived = 0;   // highest stream id the client opened (or tried to)
        std::uint32_t lastProcessed = 0;  // highest stream id whose request block was processed
        std::uint32_t lastSentGoAway = 0x7fffffff;
        std::uint32_t peerLast = 0x7fffffff;  // from the client's GOAWAY
        std::uint64_t closedByPeer[4] = {};   // recently closed streams the client had ended, by id / 2 % 256
        std::uint64_t used[4] = {};           // recent stream ids the client opened (not skipped), likewise
        bool goAwaySent = false;
        bool goAwayReceived = false;
    } streams_;

    // Settings and flow control.
    struct Flow {
        bool settingsUnacked = true;
        std::uint8_t noRfc7540Priorities = 2;  // 2: not sent
        std::uint32_t peerMaxFrameSize = 16384;
        std::int32_t peerInitialWindow = 65535;
        std::int64_t peerConnectionWindow = 65535;
        std::int32_t streamWindow = 65535;    // ours, for each stream; raised once our SETTINGS are acknowledged
        std::int32_t connectionReceived = 0;  // DATA bytes since the last connection WINDOW_UPDATE
        std::uint32_t acksQueued = 0;         // SETTINGS and PING acknowledgements in the output
        std::uint32_t encoderTableSize = hpack::kDefaultTableSize;
        std::uint32_t encoderTableMin = hpack::kDefaultTableSize;
        bool tableSizeChanged = false;  // the next header block must say so
    } flow_;

    ClientBudgets budgets_;  // what the client may still cause: resets, stream errors, oversize lists, redirects

    // A shutdown's two GOAWAYs, as the connection asked for them.
    struct Shutdown {
        Clock::time_point quietSince{};    // when the last open stream ended (or the session began)
        Clock::time_point noticeSentAt{};  // when the socket took the notice
        bool noticeWanted = false;
        bool noticeSent = false;
        bool noticeInWrite = false;  // the notice is in the output being written
        bool finalWanted = false;
        bool finalSent = false;
        bool hadStreams = false;  // before the latest send
    } shutdown_;
};

static_assert(ServerSession<Session>);

}  // namespace net::http2
