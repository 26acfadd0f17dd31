// The handshake link against the simulated QZ6/QZ8 controller on the classic or the fast
// schedule, with line faults chosen by the input: late, lost, duplicated and held-back answers,
// and refusals of the clear or of a write, and busy flash. Property: a run that ends finished has
// put the whole range into the controller's memory; and where no answer is lost and no copy
// comes apart from its original, a run that fails names a refusal that the controller gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../FuzzCheck.h"
#include "handshake/HandshakeLink.h"
#include "protocol/MemoryImage.h"
#include "sim/HandshakeSim.h"

namespace {

using qz::Bytes;
using qz::sim::HandshakeSim;

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

HandshakeSim::Frame FrameOf(std::uint8_t b) {
    static constexpr HandshakeSim::Frame kFrames[] = {
        HandshakeSim::Frame::ReadVersion, HandshakeSim::Frame::Poll, HandshakeSim::Frame::Clear,
        HandshakeSim::Frame::Write, HandshakeSim::Frame::End};
    return kFrames[b % 5];
}

const char* FrameName(const Bytes& frame) {
    if (frame.size() == 1) return "end byte";
    if (frame.size() < 2) return "?";
    switch (frame[1]) {
        case 0x41:
            return "read version";
        case 0x43:
            return "clear";
        case 0x46:
            return "poll";
        case 0x57:
            return "write";
        default:
            return "connect request";
    }
}

const char* SimFrameName(const std::optional<HandshakeSim::Frame>& frame) {
    if (!frame) return "-";
    static constexpr const char* kNames[] = {"connect", "version", "poll", "clear", "write", "end"};
    return kNames[static_cast<int>(*frame)];
}

std::string HexBytes(const Bytes& bytes) {
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < 12; ++i) {
        std::snprintf(b, sizeof b, " %02X", bytes[i]);
        text += b;
    }
    if (bytes.size() > 12) text += " ...";
    return text;
}

constexpr std::int32_t kPlcAddress = 0x1000;
constexpr std::int32_t kFileStart = 0x100;
constexpr std::int32_t kLength = 301;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    HandshakeSim::Options o;
    const std::uint8_t faults = in.Next();
    if (faults & 0x01) o.ReplyDelayMs = in.Next() * 10;
    if (faults & 0x02) {
        o.DuplicateAnswer = HandshakeSim::AnswersOf{FrameOf(in.Next()), {}};
        o.DuplicateAnswer->pick.First = 1 + in.Next() % 8;
        o.DuplicateAnswer->pick.Every = in.Next() % 4;
        o.DuplicateGapMs = in.Next() * 10;
    }
    if (faults & 0x04) {
        o.HoldAnswer = HandshakeSim::AnswersOf{FrameOf(in.Next()), {}};
        o.HoldAnswer->pick.First = 1 + in.Next() % 8;
        // One answer held until its frame is sent again. A controller that holds every answer
        // until the next frame of its kind is one answer behind for good, which no count of
        // answers can tell from a healthy one.
    }
    if (faults & 0x08) {
        o.LoseAnswer =
            HandshakeSim::LostAnswer{FrameOf(in.Next()), 1 + in.Next() % 8, 1 + in.Next() % 4};
    }
    if (faults & 0x10) o.RefuseClear = (in.Next() & 1) ? 0x18 : 0x1B;
    if (faults & 0x20) {
        o.RefuseWrite = (in.Next() & 1) ? 0x18 : 0x1B;
        o.RefuseWriteAt = 1 + in.Next() % 3;
    }
    if (faults & 0x40) o.WriteBusyMs = in.Next() * 10;
    if (faults & 0x80) o.ClearBusyMs = in.Next() * 10;
    // Read last, so that an input written for the classic schedule alone keeps its meaning.
    const bool fast = (in.Next() & 0x01) != 0;
    // Two kinds of fault are kept apart, because together they make a conversation that no link
    // can tell from a healthy one: an answer that comes out of turn (a copy of an answer that
    // comes after the original was judged, or an answer held back that a later frame of its kind
    // lets go, when the link did not send its own frame again) is taken for the answer to the
    // frame then outstanding; when that frame's own answer is a refusal that is lost (or held for
    // good), the line carries one single-byte answer per frame, each at a time a busy controller
    // could take, and single-byte answers carry no sequence number. So a copy comes right behind
    // its original when an answer is lost or held, and a held answer is not combined with a lost
    // one.
    if (o.DuplicateAnswer && (o.LoseAnswer || o.HoldAnswer)) o.DuplicateGapMs = 0;
    if (o.LoseAnswer && o.HoldAnswer) o.HoldAnswer.reset();

    Bytes file(0x400);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(0x80 | ((i * 37 + 11) & 0x7F));
    qz::MemoryImage image(file);
    qz::RunPlan plan;
    plan.series = qz::Series::QZ68;
    plan.PlcAddress = kPlcAddress;
    plan.FileStartAddress = kFileStart;
    plan.FileEndAddress = kFileStart + kLength - 1;
    plan.FileLowVer = 3;
    plan.FileHighVer = 7;
    plan.StartLine = {57600, 'E', 8, 1};
    plan.FastLink = fast;
    HandshakeSim controller(o);
    qz::HandshakeLink link(plan, qz::LinkTexts{}, image);

    // QZ_FUZZ_TRACE=1 prints the conversation of each input: what the link sent, what reached
    // it at which tick, its log and its end (run the harness on one input to read a finding). The
    // link has no language texts here: its log lines show their literal parts only.
    static const bool trace = std::getenv("QZ_FUZZ_TRACE") != nullptr;
    if (trace) {
        const auto frameOf = [](const auto& fault) {
            return fault ? std::optional(fault->frame) : std::nullopt;
        };
        std::fprintf(
            stderr,
            "faults %02X delay %d dup %s first %d every %d gap %d hold %s first %d "
            "lose %s at %d times %d refuseClear %02X refuseWrite %02X at %d "
            "writeBusy %d clearBusy %d %s\n",
            faults, o.ReplyDelayMs, SimFrameName(frameOf(o.DuplicateAnswer)),
            o.DuplicateAnswer ? o.DuplicateAnswer->pick.First : 0,
            o.DuplicateAnswer ? o.DuplicateAnswer->pick.Every : 0, o.DuplicateGapMs,
            SimFrameName(frameOf(o.HoldAnswer)), o.HoldAnswer ? o.HoldAnswer->pick.First : 0,
            SimFrameName(frameOf(o.LoseAnswer)), o.LoseAnswer ? o.LoseAnswer->occurrence : 0,
            o.LoseAnswer ? o.LoseAnswer->times : 0, o.RefuseClear, o.RefuseWrite, o.RefuseWriteAt,
            o.WriteBusyMs, o.ClearBusyMs, fast ? "fast" : "classic");
    }
    std::int64_t now = 0;
    qz::Outcome outcome = qz::Outcome::Failed;
    bool ended = false;
    std::string stopText;
    const auto pump = [&] {
        for (const qz::Effect& e : link.TakeEffects()) {
            if (trace && e.kind == qz::Effect::Kind::Transmit)
                std::fprintf(stderr, "%6lld  -> %s\n", static_cast<long long>(now),
                             FrameName(e.bytes));
            if (trace && (e.kind == qz::Effect::Kind::Log || e.kind == qz::Effect::Kind::End))
                std::fprintf(stderr, "%6lld     %s%s", static_cast<long long>(now),
                             e.kind == qz::Effect::Kind::End ? "END " : "", e.text.c_str());
            if (e.kind == qz::Effect::Kind::Transmit || e.kind == qz::Effect::Kind::WriteDirect)
                controller.Receive(e.bytes, plan.StartLine, now);
            if (e.kind == qz::Effect::Kind::End) {
                ended = true;
                outcome = e.outcome;
                stopText = e.text;
            }
        }
    };
    const auto traceArrived = [&](const Bytes& arrived) {
        if (trace && !arrived.empty())
            std::fprintf(stderr, "%6lld  <-%s\n", static_cast<long long>(now),
                         HexBytes(arrived).c_str());
    };
    link.Begin(now);
    pump();
    constexpr std::int64_t kRunLimitMs = 2'000'000;
    while (!link.Ended() && now < kRunLimitMs) {
        // Served the moment bytes arrive or the link's wake-up time has come (on the classic
        // schedule the link holds the bytes until its tick), on a 1 ms clock; the time in
        // between, when neither happens, is skipped.
        std::int64_t next = now + 1;
        const std::optional<std::int64_t> wake = link.NextWakeMs();
        const std::optional<std::int64_t> due = controller.NextTransmitMs();
        std::int64_t until = kRunLimitMs;
        if (wake) until = std::min(until, *wake);
        if (due) until = std::min(until, *due);
        next = std::max(next, until);
        now = next;
        const Bytes arrived = controller.Transmit(now);
        traceArrived(arrived);
        link.Service(now, arrived);
        pump();
    }
    if (trace) {
        std::fprintf(stderr, "ended %d outcome %s stored writes %d\n", ended,
                     qz::OutcomeName(outcome), controller.StoredWrites());
    }
    // Answers that only come late, twice right behind themselves or held back (none lost): a run
    // that fails names a refusal that the controller gave, or ends with a time-out. A refusal
    // before the first write frame is the clear's; a later one names a write that the controller
    // refused, or none when the link cannot tell which (a held answer let go at once by the
    // re-sent frame looks like a quick answer to it, and the frame's own answer, a time-out
    // later, like the answer to the next frame). A copy is not combined with answers later than
    // the time-out.
    const bool lateAnswers = o.ReplyDelayMs + std::max(o.ClearBusyMs, o.WriteBusyMs) >= 1000;
    const bool onlyTimeFaults = !o.LoseAnswer && !(o.DuplicateAnswer && o.DuplicateGapMs > 0) &&
                                !(o.DuplicateAnswer && lateAnswers);
    if (ended && onlyTimeFaults && outcome != qz::Outcome::Finished &&
        outcome != qz::Outcome::TimedOut) {
        using State = qz::HandshakeLink::State;
        const State at = link.state();
        const bool namesWrite = stopText.starts_with("Writing Address :0x");
        bool given = false;
        if (at == State::PollBeforeClear || at == State::Clear ||
            (at == State::Transfer && link.run().AreaBytesSent == 0)) {
            given = o.RefuseClear != 0 && !namesWrite;
        } else if (at == State::Transfer || at == State::End) {
            const std::vector<std::uint32_t>& refused = controller.RefusedWrites();
            const auto named = static_cast<std::uint32_t>(link.run().LastPageAddress);
            given = namesWrite ? std::find(refused.begin(), refused.end(), named) != refused.end()
                               : !refused.empty();
        }
        if (trace && !given) std::fprintf(stderr, "failed in state %d\n", static_cast<int>(at));
        QZ_FUZZ_CHECK(given);
    }
    if (ended && outcome == qz::Outcome::Finished) {
        QZ_FUZZ_CHECK(controller.MemoryAt(kPlcAddress, kLength) ==
                      Bytes(file.begin() + kFileStart, file.begin() + kFileStart + kLength));
    }
    return 0;
}
