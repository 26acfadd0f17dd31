/*
 * Wraps a simulated controller in faults of the line. Bytes written by the tool go to the
 * controller and, with echo on, into a buffer that the next Transmit hands out first; the
 * controller's reply follows, then noise. Receive also records the tool's line settings, and these
 * decide whether noise arrives as text or garbage.
 */
#include "LineFaults.h"

#include <string_view>

namespace qz::sim {

namespace {

// What the other device says on the line.
constexpr std::string_view kNoiseText = "STATUS OK\r\n";

}  // namespace

std::unique_ptr<SimController> WithLineFaults(std::unique_ptr<SimController> controller,
                                              const LineFaultOptions& options) {
    // Without a fault the caller gets its own controller back, with no wrapper in between.
    if (!options.Echo && !options.NoiseBaud && !options.NoController) return controller;
    if (options.NoController) controller.reset();
    return std::make_unique<FaultyLineEnd>(std::move(controller), options);
}

void FaultyLineEnd::Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) {
    toolLine_ = line;
    if (options_.Echo) echo_.insert(echo_.end(), data.begin(), data.end());
    if (controller_) controller_->Receive(data, line, nowMs);
}

Bytes FaultyLineEnd::Transmit(std::int64_t nowMs) {
    Bytes out = std::move(echo_);
    echo_.clear();
    if (controller_) {
        const Bytes reply = controller_->Transmit(nowMs);
        out.insert(out.end(), reply.begin(), reply.end());
    }
    if (options_.NoiseBaud) {
        // The first Transmit starts the schedule, so noise begins at once. Later calls catch up:
        // with 100 ms spacing and calls at 0 and 250, the second adds the texts due at 100 and
        // 200.
        if (!nextNoiseMs_) nextNoiseMs_ = nowMs;
        while (*nextNoiseMs_ <= nowMs) {
            *nextNoiseMs_ += options_.NoiseEveryMs;
            if (toolLine_.Baud == *options_.NoiseBaud) {
                out.insert(out.end(), kNoiseText.begin(), kNoiseText.end());
                continue;
            }
            // At another rate the text is a handful of arbitrary bytes to the tool's receiver.
            const std::size_t count = 1 + kNoiseText.size() *
                                              static_cast<std::size_t>(toolLine_.Baud) /
                                              static_cast<std::size_t>(*options_.NoiseBaud);
            // A tool at 9600 against noise at 19200 gets 1 + 11 * 9600 / 19200 = 6 bytes; 64 is
            // the cap. The fixed seed repeats the same bytes in each run, and the set low bit
            // keeps 0x00 out.
            for (std::size_t i = 0; i < count && i < 64; ++i) {
                noiseSeed_ ^= noiseSeed_ << 13;
                noiseSeed_ ^= noiseSeed_ >> 17;
                noiseSeed_ ^= noiseSeed_ << 5;
                out.push_back(static_cast<std::uint8_t>(noiseSeed_ | 0x01));
            }
        }
    }
    return out;
}

std::optional<std::int64_t> FaultyLineEnd::NextTransmitMs() const {
    std::optional<std::int64_t> next = controller_ ? controller_->NextTransmitMs() : std::nullopt;
    if (nextNoiseMs_ && (!next || *nextNoiseMs_ < *next)) next = nextNoiseMs_;
    return next;
}

}  // namespace qz::sim
