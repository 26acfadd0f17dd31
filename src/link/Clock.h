// Time for the links: the boot-mode pauses go through it, so tests never sleep.
#pragma once

#include <cstdint>

namespace qz {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start.
    virtual std::int64_t NowMs() const = 0;
    // Holds the caller for `ms` milliseconds; no tick runs meanwhile.
    virtual void Pause(int ms) = 0;
};

// Real time: a monotonic clock and a sleeping pause.
class SystemClock : public Clock {
  public:
    std::int64_t NowMs() const override;
    void Pause(int ms) override;
};

// Time that moves only when told: Advance by the ticks of a test, and Pause moves it at once.
class ManualClock : public Clock {
  public:
    std::int64_t NowMs() const override { return now_; }
    void Pause(int ms) override { now_ += ms; }
    void Advance(int ms) { now_ += ms; }

  private:
    std::int64_t now_ = 0;
};

}  // namespace qz
