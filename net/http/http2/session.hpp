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
    std::size_t openStreams() const { return streams_.size(); }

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
    std::vector<Stream*> streams_;  // open streams, by id
    Stream* pending_ = nullptr;     // streams with frames in the output, closed or changed once sent
    std::string partial_;           // a frame cut off at the end of the input, until it is whole
    std::string block_;             // a header block waiting for its CONTINUATION frames
    std::string spill_;             // output moved out of the thread's shared output buffer

    // Input.
    std::uint32_t prefaceLeft_;     // bytes of the connection preface still to come
    bool settingsExpected_ = true;  // the client's first frame must be SETTINGS
    bool fatal_ = false;            // the session is over, without a GOAWAY
    bool terminating_ = false;      // a GOAWAY for a connection error is in the output
    bool terminated_ = false;       // ... and has been sent
    bool reportedThisRound_ = false;  // one violation reported per read from the client
    bool dateChecked_ = false;      // the answers' date is current for this read
    bool headerChecked_ = false;    // the header of the frame in partial_ has passed checkHeader()
    std::uint32_t skipLeft_ = 0;    // payload bytes of the current frame still to drop
    std::uint32_t dataStream_ = 0;  // stream of the DATA frame whose payload is arriving
    std::uint32_t dataLeft_ = 0;    // ... its data bytes still to come (padding follows them)
    bool dataEndsStream_ = false;
    bool dataDropped_ = false;              // ... on a stream closed or being reset
    std::uint32_t continuationStream_ = 0;  // stream whose header block goes on in CONTINUATION frames
    std::uint32_t continuations_ = 0;
    Clock::time_point blockStartedAt_{};  // when that block's HEADERS frame came in
    Block blockKind_ = Block::ignored;
    bool blockEndsStream_ = false;

    // Streams.
    std::uint32_t lastReceivedStream_ = 0;   // highest stream id the client opened (or tried to)
    std::uint32_t lastProcessedStream_ = 0;  // highest stream id whose request block was processed
    std::uint32_t lastSentGoAway_ = 0x7fffffff;
    std::uint32_t peerLastStream_ = 0x7fffffff;  // from the client's GOAWAY
    std::uint64_t closedByPeer_[4] = {};         // recently closed streams the client had ended, by id / 2 % 256
    std::uint64_t used_[4] = {};                 // recent stream ids the client opened (not skipped), likewise
    bool goAwaySent_ = false;
    bool goAwayReceived_ = false;

    // Settings and flow control.
    bool settingsUnacked_ = true;
    std::uint8_t noRfc7540Priorities_ = 2;  // 2: not sent
    std::uint32_t peerMaxFrameSize_ = 16384;
    std::int32_t peerInitialWindow_ = 65535;
    std::int64_t peerConnectionWindow_ = 65535;
    std::int32_t streamWindow_ = 65535;    // ours, for each stream; raised once our SETTINGS are acknowledged
    std::int32_t connectionReceived_ = 0;  // DATA bytes since the last connection WINDOW_UPDATE
    std::uint32_t acksQueued_ = 0;         // SETTINGS and PING acknowledgements in the output
    std::uint32_t encoderTableSize_ = hpack::kDefaultTableSize;
    std::uint32_t encoderTableMin_ = hpack::kDefaultTableSize;
    bool tableSizeChanged_ = false;  // the next header block must say so
    ClientBudgets budgets_;          // what the client may still cause: resets, stream errors, oversize lists, redirects
    Clock::time_point now_{};        // when the bytes being processed arrived

    // A shutdown's two GOAWAYs, as the connection asked for them.
    Clock::time_point quietSince_;    // when the last open stream ended (or the session began)
    Clock::time_point noticeSentAt_;  // when the socket took the notice
    bool noticeWanted_ = false;
    bool noticeSent_ = false;
    bool noticeInWrite_ = false;  // the notice is in the output being written
    bool finalWanted_ = false;
    bool finalSent_ = false;
    bool hadStreams_ = false;  // before the latest send
};

static_assert(ServerSession<Session>);

}  // namespace net::http2
