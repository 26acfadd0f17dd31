// Progress of a run for a display: bytes done of the download range, percent, and the time left
// at the rate seen since the first programmed byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qz {

class ProgressEstimate {
  public:
    // A run starts: nothing is known yet.
    void Start() { *this = ProgressEstimate{}; }

    // The link reports `done` of `total` bytes at `nowMs`.
    void Update(std::int64_t done, std::int64_t total, std::int64_t nowMs) {
        total_ = std::max<std::int64_t>(total, 0);
        done_ = std::clamp<std::int64_t>(done, 0, total_);
        nowMs_ = nowMs;
        if (!firstMs_ && done_ > 0) {
            firstMs_ = nowMs;
            firstDone_ = done_;
        }
    }

    std::int64_t Done() const { return done_; }
    std::int64_t Total() const { return total_; }

    // Percent of the range, 0 to 100; 0 while the total is not known.
    int Percent() const { return total_ <= 0 ? 0 : static_cast<int>(done_ * 100 / total_); }

    // Seconds left; nothing until at least a second of programming with bytes behind it.
    std::optional<std::int64_t> SecondsLeft() const {
        if (!firstMs_ || total_ <= 0) return std::nullopt;
        const std::int64_t elapsedMs = nowMs_ - *firstMs_;
        const std::int64_t bytes = done_ - firstDone_;
        if (elapsedMs < 1000 || bytes <= 0) return std::nullopt;
        const std::int64_t left = total_ - done_;
        // Rounded up: "0:00 left" while bytes remain would look stuck.
        return (left * elapsedMs + bytes * 1000 - 1) / (bytes * 1000);
    }

  private:
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    std::int64_t nowMs_ = 0;
    // The first sample with bytes done: the rate is measured from there, so the time spent
    // connecting and erasing does not count as slow programming.
    std::optional<std::int64_t> firstMs_;
    std::int64_t firstDone_ = 0;
};

}  // namespace qz
