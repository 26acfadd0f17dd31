/*
 * Reads the steady clock in whole milliseconds, so a change of the system date cannot disturb
 * measured intervals.
 */
#include "Clock.h"

#include <chrono>
#include <thread>

namespace qz {

std::int64_t SystemClock::NowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qz
