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

namespace net::http2 {

class FieldChecker;

class Session {
public:
    // `peer` names the client in log lines.
    Session(const Handler& handler, std::string peer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Processes bytes received at `now`. False when the connection must end
    // (a GOAWAY may then still be waiting in the output).
    bool receive(std::string_view data, Clock::time_point now);
    bool receive(std::string_view data) { return receive(data, Clock::now()); }

    // Appends every frame that is ready to `out`.
    void send(std::string& out);

    // True while the session still wants to read or write; false once both
    // sides are done (after a GOAWAY, say).
    bool alive() const;

    // Client streams that are open (headers seen, not closed yet).
    std::size_t openStreams() const { return streams_.size(); }

    // When the HEADERS frame of the oldest request still being received
    // came in (a header block waiting for CONTINUATION frames, or a body not
    // ended yet); max() when there is none. The request must be complete
    // within the read time-out from then, whatever else the client sends.
    Clock::time_point oldestIncompleteRequest() const;

    // First step of a graceful close: a GOAWAY naming the highest stream id,
    // so requests already on their way are still served.
    void noticeShutdown();
    // The final GOAWAY, naming the last stream served, with `errorCode`. A
    // request whose header block is still arriving is named too, and served,
    // unless the connection is `endingNow`, right after the GOAWAY is sent.
    void goAway(std::uint32_t errorCode, bool endingNow = false);

    struct Stream;

private:
    // What a header block is for: nothing (its stream is closed, or came
    // after our GOAWAY), a request, trailers, or a stream past the
    // concurrency limit, refused once its block is known to decode.
    enum class Block : std::uint8_t { ignored, request, trailers, refused };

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
    void logViolation(std::string_view reason);
    bool usedRecently(std::uint32_t id) const;
    void noteStreamsUpTo(std::uint32_t id);

    friend struct OutputArea;

    const Handler& handler_;
    std::string peer_;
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
    bool loggedThisRound_ = false;  // one log line per read from the client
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
};

}  // namespace net::http2
