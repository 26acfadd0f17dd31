#include "LinkEngine.h"

#include <algorithm>
#include <utility>

namespace qz {

const char* DoctorCauseCode(DoctorCause cause) {
    switch (cause) {
        case DoctorCause::Answers:
            return "answers";
        case DoctorCause::DeviceMissing:
            return "device_missing";
        case DoctorCause::NoPermission:
            return "permission_denied";
        case DoctorCause::DeviceBusy:
            return "device_busy";
        case DoctorCause::Echo:
            return "echo";
        case DoctorCause::Noise:
            return "noise";
        case DoctorCause::WrongSeries:
            return "wrong_series";
        case DoctorCause::NoAnswer:
            return "no_answer";
    }
    return "no_answer";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Finished:
            return "finished";
        case Outcome::Refused:
            return "refused";
        case Outcome::Failed:
            return "failed";
        case Outcome::TimedOut:
            return "timed_out";
        case Outcome::StoppedByUser:
            return "stopped";
        case Outcome::PortLost:
            return "port_lost";
    }
    return "failed";
}

LinkEngine::LinkEngine(RunPlan plan, LinkTexts texts, ImageSource& image)
    : plan_(std::move(plan)), texts_(std::move(texts)), image_(image), line_(plan_.StartLine) {
    run_.DownloadAddress = plan_.PlcAddress;
    run_.DownloadLength = plan_.DownloadLength();
}

void LinkEngine::Begin(std::int64_t nowMs) {
    now_ = nowMs;
    nextLookMs_ = nowMs + ClassicSchedule::kTickMs;
    nextTickMs_ = nowMs + ClassicSchedule::kTickMs;
    OnBegin();
}

void LinkEngine::Service(std::int64_t nowMs, const Bytes& arrived) {
    if (plan_.FastLink) {
        ServiceFast(nowMs, arrived);
    } else {
        ServiceClassic(nowMs, arrived);
    }
}

void LinkEngine::ServiceClassic(std::int64_t nowMs, const Bytes& arrived) {
    now_ = nowMs;
    if (ended_) return;
    // Between ticks the bytes wait, as they would in the port's receive buffer.
    heldInput_.insert(heldInput_.end(), arrived.begin(), arrived.end());
    if (pauseUntil_) {
        if (nowMs < *pauseUntil_) return;
        EndPause(nowMs);
        // The ticks start again 100 ms after the held frames went out.
        nextTickMs_ = nowMs + ClassicSchedule::kTickMs;
        return;
    }
    if (nowMs < nextTickMs_) return;
    // A late tick delays the following ones; missed ticks are not made up.
    nextTickMs_ += ClassicSchedule::kTickMs;
    if (nextTickMs_ <= nowMs) nextTickMs_ = nowMs + ClassicSchedule::kTickMs;
    ClassicTick();
}

void LinkEngine::ClassicTick() {
    // One read of the receive buffer: at most 256 bytes; after a full read the rest is dropped.
    Bytes chunk = std::move(heldInput_);
    heldInput_.clear();
    const std::size_t limit = ClassicReadLimit();
    if (chunk.size() > limit) chunk.resize(limit);
    ClassicSchedule::CountTick(run_.TickCount);
    if (!chunk.empty()) {
        run_.RxText.insert(run_.RxText.end(), chunk.begin(), chunk.end());
        CopyRxBytes();
    }
    OnTick(!chunk.empty());
}

void LinkEngine::EndPause(std::int64_t nowMs) {
    pauseUntil_.reset();
    for (Effect& e : held_) {
        // A transmission drops what waited at the port meanwhile.
        if (e.kind == Effect::Kind::Transmit) heldInput_.clear();
        out_.push_back(std::move(e));
    }
    held_.clear();
    // What waited behind the pause goes out now: the time-out counts from here.
    nextLookMs_ = nowMs + ClassicSchedule::kTickMs;
}

void LinkEngine::ServiceFast(std::int64_t nowMs, const Bytes& arrived) {
    now_ = nowMs;
    if (ended_) return;
    if (pauseUntil_) {
        // The line is silent; whatever comes meanwhile is dropped by the next transmission.
        if (nowMs < *pauseUntil_) return;
        EndPause(nowMs);
    }
    if (!arrived.empty()) {
        run_.RxText.insert(run_.RxText.end(), arrived.begin(), arrived.end());
        unjudged_ = true;
        lastArrivalMs_ = nowMs;
    }
    judgeAtMs_.reset();
    if (unjudged_ && JudgeOnArrival() && run_.RxText.size() >= ExpectedReplyLength()) {
        if (nowMs < lastArrivalMs_ + QuietMsBehindReply()) {
            // Whatever comes before the line falls quiet is judged with the reply.
            judgeAtMs_ = lastArrivalMs_ + QuietMsBehindReply();
        } else if (JudgeCompleteReply()) {
            return;
        }
    }
    while (!ended_ && !pauseUntil_ && nowMs >= nextLookMs_) {
        // A complete reply waiting for the quiet line is judged first; the look waits for it,
        // but no longer than the quiet time.
        if (judgeAtMs_ && nowMs < nextLookMs_ + QuietMsBehindReply()) break;
        nextLookMs_ += ClassicSchedule::kTickMs;
        ClassicSchedule::CountTick(run_.TickCount);
        // A reply of known length that is not complete yet waits for the time-out, and so does
        // one that waits for the quiet line: a line that never falls quiet answers nothing.
        const bool look = unjudged_ && !JudgeOnArrival();
        if (look) {
            CopyRxBytes();
            unjudged_ = false;
        }
        OnTick(look);
    }
}

bool LinkEngine::JudgeCompleteReply() {
    const std::size_t expected = ExpectedReplyLength();
    const BytesBehind behind =
        run_.RxText.size() > expected ? BytesBehindReply() : BytesBehind::Dropped;
    unjudged_ = false;
    if (behind == BytesBehind::ReplyUnjudged) return false;
    if (behind == BytesBehind::Dropped) run_.RxText.resize(expected);
    CopyRxBytes();
    OnTick(true);
    return true;
}

void LinkEngine::CopyRxBytes() {
    run_.RxBytes = run_.RxText;
    run_.RxBytes.push_back(0x00);
}

std::optional<std::int64_t> LinkEngine::NextWakeMs() const {
    if (ended_) return std::nullopt;
    if (pauseUntil_) return pauseUntil_;
    if (!plan_.FastLink) return nextTickMs_;
    if (judgeAtMs_) return std::min(*judgeAtMs_, nextLookMs_ + QuietMsBehindReply());
    return nextLookMs_;
}

void LinkEngine::IdentityWritten(const IdentityWriteResult&) {}

std::vector<Effect> LinkEngine::TakeEffects() {
    return std::exchange(out_, {});
}

void LinkEngine::Emit(Effect effect) {
    if (ended_) return;
    if (effect.kind == Effect::Kind::End) {
        // Nothing that waited behind a pause goes out after the end.
        held_.clear();
        pauseUntil_.reset();
        ended_ = true;
    }
    (pauseUntil_ ? held_ : out_).push_back(std::move(effect));
}

void LinkEngine::TransmitData() {
    run_.RxText.clear();
    // Held behind a pause, the transmission drops the input when it goes out.
    if (!pauseUntil_) heldInput_.clear();
    unjudged_ = false;
    judgeAtMs_.reset();
    nextLookMs_ = now_ + ClassicSchedule::kTickMs;
    Effect e;
    e.kind = Effect::Kind::Transmit;
    e.bytes = run_.TxBuffer;
    Emit(std::move(e));
    run_.TickCount = 0;
}

void LinkEngine::SendData() {
    TransmitData();
    run_.ResendCount = 0;
}

void LinkEngine::SendFrame(Bytes frame) {
    run_.TxBuffer = std::move(frame);
    SendData();
}

void LinkEngine::WriteTxBufferDirect() {
    Effect e;
    e.kind = Effect::Kind::WriteDirect;
    e.bytes = run_.TxBuffer;
    Emit(std::move(e));
}

void LinkEngine::SetLine(const LineSettings& line) {
    line_ = line;
    Effect e;
    e.kind = Effect::Kind::SetLine;
    e.line = line;
    Emit(std::move(e));
}

void LinkEngine::AddMessage(const std::string& text) {
    Effect e;
    e.kind = Effect::Kind::Log;
    e.text = text;
    Emit(std::move(e));
}

int LinkEngine::LineTimeMs(std::size_t bytes) const {
    const std::int64_t bits = static_cast<std::int64_t>(bytes) * line_.BitsPerByte();
    const std::int64_t baud = std::max(line_.Baud, 1);
    return static_cast<int>((bits * 1000 + baud - 1) / baud);
}

void LinkEngine::Pause(int ms) {
    if (ended_) return;
    pauseUntil_ = (pauseUntil_ ? *pauseUntil_ : now_) + ms;
}

void LinkEngine::RequestIdentityWrite(std::int64_t offset, Bytes bytes) {
    Effect e;
    e.kind = Effect::Kind::WriteIdentity;
    e.offset = offset;
    e.bytes = std::move(bytes);
    Emit(std::move(e));
}

void LinkEngine::NoteIdentity(Bytes identity, std::optional<std::uint8_t> versionLow,
                              std::optional<std::uint8_t> versionHigh) {
    Effect e;
    e.kind = Effect::Kind::IdentityKnown;
    e.bytes = std::move(identity);
    e.versionLow = versionLow;
    e.versionHigh = versionHigh;
    Emit(std::move(e));
}

void LinkEngine::End(Outcome outcome, const std::string& message) {
    Effect e;
    e.kind = Effect::Kind::End;
    e.outcome = outcome;
    e.text = message;
    Emit(std::move(e));
}

}  // namespace qz
