// What qzdown's tick loops share: the tick period, the shell's timers as flags and the sleep
// until the next thing is due.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/DownloadControl.h"

namespace qz::cli {

constexpr std::int64_t kTickMs = 100;

// The shell's two timers and the wake-up are flags: the loop asks which one runs.
class LoopTimers : public TimerControl {
  public:
    void SetTimerEnabled(Timer timer, bool enabled) override {
        (timer == Timer::QZ124CommTime ? qz124 : qz68) = enabled;
    }
    void WakeAt(std::optional<std::int64_t> atMs) override { wake = atMs; }
    bool qz124 = false;
    bool qz68 = false;
    std::optional<std::int64_t> wake;
};

// Sleeps until `deadlineMs` on the monotonic clock the SystemClock reads; a signal ends it early.
void SleepUntil(std::int64_t deadlineMs);

}  // namespace qz::cli
