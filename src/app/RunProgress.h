// What the status bar shows during a run: bytes and percent of the download range, and an
// estimate of the time left from the rate seen so far.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace qz::app {

class RunProgress {
  public:
    // A run starts at `nowMs`.
    void Start(std::int64_t nowMs);
    // The link reports `done` of `total` bytes at `nowMs`.
    void Update(std::int64_t done, std::int64_t total, std::int64_t nowMs);

    std::int64_t Done() const { return done_; }
    std::int64_t Total() const { return total_; }
    // Percent of the range, 0 to 100; 0 while the total is not known.
    int Percent() const;
    // Seconds left at the rate since the first programmed byte; nothing until the rate is known
    // (at least one second of programming and some bytes behind it).
    std::optional<std::int64_t> SecondsLeft() const;

    // "12544 / 65536 bytes", in the program's language.
    QString BytesText(bool chinese) const;
    // "about 0:42 left", empty while no estimate exists.
    QString TimeLeftText(bool chinese) const;

  private:
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    std::int64_t now_ = 0;
    // The first sample with bytes done: the rate is measured from there, so the time spent
    // connecting and erasing does not count as slow programming.
    std::optional<std::int64_t> firstMs_;
    std::int64_t firstDone_ = 0;
};

}  // namespace qz::app
