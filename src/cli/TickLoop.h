// What qzdown's tick loops share: the tick period, the shell's timers as flags and the sleep
// until the next thing is due.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/DownloadControl.h"

namespace qz::cli {

constexpr std::int64_t kTickMs = 100;


// Sleeps until `deadlineMs` on the monotonic clock the SystemClock reads; a signal ends it early.
void SleepUntil(std::int64_t deadlineMs);

}  // namespace qz::cli
