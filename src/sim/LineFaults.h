// Faults of the line itself, between the tool and a controller: an adapter or cable that gives
// back what the tool sends (local echo, TX tied to RX), and another device that talks on the line
// at its own rate. Each wraps the controller (or stands alone, with none behind it) and is itself
// the far end of the line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "SimController.h"

namespace qz::sim {

struct LineFaultOptions {
    bool Echo = false;             // every byte the tool sends comes back at once
    std::optional<int> NoiseBaud;  // another device sends a short text every NoiseEveryMs at
    int NoiseEveryMs = 100;        // this rate: garbage to a tool that listens at another one
    bool NoController = false;     // nothing behind the line but its faults
};

// The controller behind the faults of `options`; the controller itself when there are none.
std::unique_ptr<SimController> WithLineFaults(std::unique_ptr<SimController> controller,
                                              const LineFaultOptions& options);

class FaultyLineEnd : public SimController {
  public:
    FaultyLineEnd(std::unique_ptr<SimController> controller, LineFaultOptions options)
        : controller_(std::move(controller)), options_(options) {}
    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override;
    Bytes Transmit(std::int64_t nowMs) override;
    std::optional<std::int64_t> NextTransmitMs() const override;

  private:
    std::unique_ptr<SimController> controller_;
    LineFaultOptions options_;
    Bytes echo_;
    LineSettings toolLine_{9600, 'N', 8, 1};
    std::optional<std::int64_t> nextNoiseMs_;
    std::uint32_t noiseSeed_ = 0x2545F491u;
};

}  // namespace qz::sim
