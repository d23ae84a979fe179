#include "net/http/http1/session.hpp"

namespace net::http1 {

Session::Session(const Handler& handler, std::string& out, const std::atomic<bool>& shuttingDown, Clock::time_point now)
    : handler_(handler), out_(out), shuttingDown_(shuttingDown), since_(now) {}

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

void Session::resume(Clock::time_point now) {
    std::string_view input = pending_;
    process(input, now);
    keep(input);
}

void Session::written(Clock::time_point now) {
    if (waiting() == Waiting::nextRequest) since_ = now;
}

Session::Waiting Session::waiting() const {
    if (inBody_) return Waiting::body;
    if (begun_ || !pending_.empty()) return Waiting::head;
    return fresh_ ? Waiting::firstRequest : Waiting::nextRequest;
}

// Answers every complete request at the front of `input`, consuming it.
void Session::process(std::string_view& input, Clock::time_point now) {
    holding_ = false;
    while (!closing_) {
        if (!inBody_) {
            if (scanned_ == 0) input.remove_prefix(leadingEmptyLines(input));
            if (input.empty()) return;
            const std::size_t end = findHeadEnd(input, scanned_);
            if (end == 0 && input.size() <= kMaxHeadBytes) return;
            const Refusal refusal =
                (end == 0 || end > kMaxHeadBytes) ? Refusal::headTooLarge : parseHead(input.substr(0, end), head_);
            if (refusal != Refusal::none) {
                out_ += refusalReply(refusal);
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
            out_ += refusalReply(Refusal::badRequest);
            closing_ = true;
            return;
        }
        if (!step.done) {
            if (head_.expectContinue && !sentContinue_) {
                out_ += kContinue;
                sentContinue_ = true;
            }
            return;
        }
        inBody_ = false;
        const bool close = !head_.keepAlive || head_.closeAfterAnswer || response_.closeConnection ||
                           shuttingDown_.load(std::memory_order_relaxed);
        appendAnswer(
            response_,
            {.headRequest = headRequest_, .close = close, .keepAliveHeader = !close && head_.minorVersion == 0}, out_);
        closing_ = close;
        // A pipelined request behind it is being read from now on; empty lines
        // that came with this one are its tail, and leave the connection idle.
        since_ = now;
        begun_ = false;
        if (!closing_ && out_.size() >= kFlushAt) {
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
