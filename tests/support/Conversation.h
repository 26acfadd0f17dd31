// A link against a simulated controller with nothing between them: the test is the executor.
// Bytes and times go in, effects come out; the identity write-back patches the run's own copy of
// the image. No port, no file, no clock: a run takes milliseconds.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "sim/SimController.h"
#include "support/EngineBench.h"

namespace qz::test {

// Runs a link on the schedule its plan names. Classic: a tick every 100 ms, a pause ended at its
// deadline with the ticks going on 100 ms after it. Fast: the clock moves in 1 ms steps, and the
// link is served whenever bytes arrive or its wake-up time has come.
class Conversation {
  public:
    Conversation(LinkEngine& link, sim::SimController& far, MemoryImage& image)
        : link_(link), far_(far), image_(image), line_(link.plan().StartLine) {}

    // True when the run ended within `maxSteps` ticks (classic) or milliseconds (fast).
    bool Run(int maxSteps = 10'000'000) {
        link_.Begin(now_);
        Pump();
        for (int i = 0; i < maxSteps && !link_.Ended(); ++i) {
            if (link_.Fast()) {
                FastStep();
            } else {
                ClassicStep();
            }
        }
        return link_.Ended();
    }

    struct Sent {
        std::int64_t AtMs;
        Bytes Frame;
    };
    std::int64_t NowMs() const { return now_; }
    const std::vector<Sent>& Writes() const { return sent_; }
    const EffectLog& Effects() const { return effects_; }
    int IdentityWrites() const { return identityWrites_; }
    // Reply bytes that were still due to the link when it transmitted again: the answer to a
    // command it did not wait for.
    int StrayBytes() const { return strayBytes_; }
    const LineSettings& Line() const { return line_; }

  private:
    // The classic link is served at its wake-ups only: the end of a pause (the bytes that came
    // meanwhile stay on their way until the next transmission drops them) and its ticks.
    void ClassicStep() {
        const std::optional<std::int64_t> wake = link_.NextWakeMs();
        if (!wake) return;
        const bool pauseEnds = link_.NextDeadline().has_value();
        now_ = std::max(now_, *wake);
        link_.Service(now_, pauseEnds ? Bytes{} : far_.Transmit(now_));
        Pump();
    }
    void FastStep() {
        const Bytes arrived = far_.Transmit(now_);
        const std::optional<std::int64_t> wake = link_.NextWakeMs();
        if (arrived.empty() && !(wake && now_ >= *wake)) {
            ++now_;
            return;
        }
        link_.Service(now_, arrived);
        Pump();
    }
    void Pump() {
        // Effects can lead to more effects (the identity write-back), so take until none come.
        for (std::size_t done = effects_.all.size();;) {
            effects_.Take(link_);
            if (done == effects_.all.size()) return;
            for (; done < effects_.all.size(); ++done) Execute(effects_.all[done]);
        }
    }
    void Execute(const Effect& e) {
        switch (e.kind) {
            case Effect::Kind::Transmit:
                // What is still on its way is dropped with the rest of the pending input.
                strayBytes_ += static_cast<int>(far_.Transmit(now_).size());
                [[fallthrough]];
            case Effect::Kind::WriteDirect:
                far_.Receive(e.bytes, line_, now_);
                sent_.push_back({now_, e.bytes});
                break;
            case Effect::Kind::SetLine:
                line_ = e.line;
                break;
            case Effect::Kind::WriteIdentity:
                ++identityWrites_;
                link_.IdentityWritten({image_.WriteAt(e.offset, e.bytes)
                                           ? IdentityWriteResult::Status::Written
                                           : IdentityWriteResult::Status::WriteFailed,
                                       "no room"});
                break;
            case Effect::Kind::Log:
            case Effect::Kind::IdentityKnown:
            case Effect::Kind::End:
                break;
        }
    }

    LinkEngine& link_;
    sim::SimController& far_;
    MemoryImage& image_;
    LineSettings line_;
    std::int64_t now_ = 0;
    EffectLog effects_;
    std::vector<Sent> sent_;
    int identityWrites_ = 0;
    int strayBytes_ = 0;
};

}  // namespace qz::test
