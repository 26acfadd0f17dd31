// Time for the executor: it reads the clock for the links, so tests never sleep.
#pragma once

#include <cstdint>

namespace qz {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start.
    virtual std::int64_t NowMs() const = 0;
};

// Real time: a monotonic clock.
class SystemClock : public Clock {
  public:
    std::int64_t NowMs() const override;
};

// Time that moves only when told: Advance by the ticks of a test.
class ManualClock : public Clock {
  public:
    std::int64_t NowMs() const override { return now_; }
    void Advance(std::int64_t ms) { now_ += ms; }

  private:
    std::int64_t now_ = 0;
};

}  // namespace qz
