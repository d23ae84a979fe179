#include "net/http/http1/session.hpp"

namespace net::http1 {

Session::Session(const Handler& handler, Clock::time_point now) : handler_(handler), since_(now) {}

Session::~Session() { SharedOutput::release(spill_); }

bool Session::receive(std::string_view data, Clock::time_point now) {
    if (closing_) return false;
    // The first bytes after an answer start the next request, even if they
    // turn out to be empty lines; the first request counts from the start.
    if (!begun_ && !inBody_ && !data.empty()) {
        if (!fresh_ && pending_.empty()) since_ = now;
        begun_ = true;
    }
    fresh_ = false;
    std::string_view input = data;
    if (!pending_.empty()) {
        pending_.append(data);
        input = pending_;
    }
    if (!holding_) process(input, now);
    keep(input);
    return !closing_;
}

void Session::send(std::string& out) {
    SharedOutput::moveTo(spill_, out);
    lastAnswerUnsent_ = false;
}

void Session::noticeShutdown(Clock::time_point) {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    if (closing_ || !lastAnswerUnsent_) return;
    // Answers have empty bodies: the latest one's head ends the output, with
    // its Connection header (if any) last.
    static constexpr std::string_view kKeepAliveEnd = "Connection: keep-alive\r\n\r\n";
    std::string& out = SharedOutput::latest(spill_);
    out.resize(out.size() - (out.ends_with(kKeepAliveEnd) ? kKeepAliveEnd.size() : 2));
    out += "Connection: close\r\n\r\n";
    lastAnswerUnsent_ = false;
    closing_ = true;
    holding_ = false;
}

void Session::written(Clock::time_point now) {
    if (waiting().what == Awaiting::idle) since_ = now;
    if (!holding_) return;
    std::string_view input = pending_;
    process(input, now);
    keep(input);
}

bool Session::holding() const { return holding_ || SharedOutput::holds(spill_); }

bool Session::alive() const { return !closing_ || SharedOutput::holds(spill_); }

SessionWait Session::waiting() const {
    if (inBody_) return {Awaiting::request, since_};
    if (begun_ || !pending_.empty()) return {Awaiting::requestHead, since_};
    return {fresh_ ? Awaiting::firstRequest : Awaiting::idle, since_};
}

// Answers every complete request at the front of `input`, consuming it.
void Session::process(std::string_view& input, Clock::time_point now) {
    holding_ = false;
    std::string& out = output();
    while (!closing_) {
        if (!inBody_) {
            if (scanned_ == 0) input.remove_prefix(leadingEmptyLines(input));
            if (input.empty()) return;
            const std::size_t end = findHeadEnd(input, scanned_);
            if (end == 0 && input.size() <= kMaxHeadBytes) return;
            const Refusal refusal =
                (end == 0 || end > kMaxHeadBytes) ? Refusal::headTooLarge : parseHead(input.substr(0, end), head_);
            if (refusal != Refusal::none) {
                out += refusalReply(refusal);
                closing_ = true;
                return;
            }
            answerStart_ = now;
            // Routed now: the request's views point into input, which may move.
            response_ = Response{};
            handler_.serve(response_, head_.request);
            headRequest_ = head_.request.method == "HEAD";
            head_.request = Request{};
            input.remove_prefix(end);
            scanned_ = 0;
            body_.start(head_);
            inBody_ = true;
            sentContinue_ = false;
        }
        const BodySkipper::Step step = body_.consume(input);
        input.remove_prefix(step.consumed);
        if (step.malformed) {
            out += refusalReply(Refusal::badRequest);
            closing_ = true;
            return;
        }
        if (!step.done) {
            if (head_.expectContinue && !sentContinue_) {
                out += kContinue;
                lastAnswerUnsent_ = false;
                sentContinue_ = true;
            }
            return;
        }
        inBody_ = false;
        const bool close = !head_.keepAlive || head_.closeAfterAnswer || response_.closeConnection || shuttingDown_;
        appendAnswer(
            response_,
            {.headRequest = headRequest_, .close = close, .keepAliveHeader = !close && head_.minorVersion == 0}, out);
        closing_ = close;
        lastAnswerUnsent_ = !close;
        // A pipelined request behind it is being read from now on; empty lines
        // that came with this one are its tail, and leave the connection idle.
        since_ = now;
        begun_ = false;
        if (!closing_ && out.size() >= kFlushAt) {
            holding_ = true;
            return;
        }
    }
}

// The caller's buffer is reused once this returns: what is left of the input
// moves into pending_, which is freed while nothing is left.
void Session::keep(std::string_view input) {
    if (input.empty()) {
        if (pending_.capacity() > 0) std::string().swap(pending_);
    } else if (!pending_.empty() && input.data() >= pending_.data() &&
               input.data() < pending_.data() + pending_.size()) {
        pending_.erase(0, static_cast<std::size_t>(input.data() - pending_.data()));
    } else {
        pending_.assign(input);
    }
}

}  // namespace net::http1
