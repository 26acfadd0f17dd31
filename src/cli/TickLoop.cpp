/*
 * Sleeps to an absolute monotonic deadline, so resuming after an interrupting signal adds no
 * delay, while a stop request ends the wait.
 */
#include "TickLoop.h"

#include <time.h>

#include <cerrno>

#include "QzDown.h"

namespace qz::cli {

void SleepUntil(std::int64_t deadlineMs) {
    timespec ts{static_cast<time_t>(deadlineMs / 1000),
                static_cast<long>((deadlineMs % 1000) * 1'000'000)};
    while (!gStopRequested) {
        const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc != EINTR) return;
    }
}

}  // namespace qz::cli
