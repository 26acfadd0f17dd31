// The progress line that qzdown keeps on a terminal: percent, bytes and the time left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qz::cli {

class Progress {
  public:
    // The link reports `done` of `total` image bytes at `nowMs`.
    void Update(std::int64_t done, std::int64_t total, std::int64_t nowMs);
    // "  42%  27648/65536 bytes  0:31 left"; empty while no total is known.
    std::string Line() const;
    // Seconds left at the rate seen since the first programmed byte; nothing before a second
    // of programming lies behind.
    std::optional<std::int64_t> SecondsLeft() const;

  private:
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    std::int64_t nowMs_ = 0;
    // Connecting and erasing take time before the first byte; the rate is measured after it.
    std::optional<std::int64_t> firstMs_;
    std::int64_t firstDone_ = 0;
};

}  // namespace qz::cli
