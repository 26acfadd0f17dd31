/*
 * Gives each byte the moment its last bit ends and queues it, one queue per direction, until the
 * caller's time reaches that moment. Both directions share Enqueue but keep separate free times,
 * so neither delays the other. ControllerClock converts between these microseconds and the
 * controller's milliseconds, counted from the last byte received.
 */
#include "LineTiming.h"

#include <algorithm>

namespace qz::sim {

std::int64_t CharacterTimeUs(const LineSettings& line) {
    const int baud = line.Baud > 0 ? line.Baud : 1;
    // Rounds up so that no byte finishes early: 10 bits at 115200 baud take 87 us, not 86.
    return (static_cast<std::int64_t>(line.BitsPerByte()) * 1'000'000 + baud - 1) / baud;
}

void LineTiming::Enqueue(std::deque<TimedByte>& queue, std::int64_t& freeUs, const Bytes& data,
                         const LineSettings& line, std::int64_t nowUs) {
    const std::int64_t each = CharacterTimeUs(line);
    // After an idle spell freeUs lies in the past, and starting there would backdate the new
    // bytes.
    std::int64_t at = std::max(freeUs, nowUs);
    for (std::uint8_t b : data) {
        at += each;
        queue.push_back({b, line, at});
    }
    freeUs = at;
}

void LineTiming::ToolSent(const Bytes& data, const LineSettings& line, std::int64_t nowUs) {
    Enqueue(toController_, toControllerFreeUs_, data, line, nowUs);
}

std::vector<LineTiming::Delivery> LineTiming::ArrivedBy(std::int64_t nowUs) {
    std::vector<Delivery> out;
    // End times never decrease along the queue, so checking the front is enough.
    while (!toController_.empty() && toController_.front().DoneUs <= nowUs) {
        const TimedByte& b = toController_.front();
        if (out.empty() || !(out.back().Line == b.Line)) out.push_back({{}, b.Line, 0});
        out.back().Data.push_back(b.Value);
        out.back().DoneUs = b.DoneUs;
        toController_.pop_front();
    }
    return out;
}

void LineTiming::ControllerSent(const Bytes& data, const LineSettings& line, std::int64_t nowUs) {
    Enqueue(toTool_, toToolFreeUs_, data, line, nowUs);
}

Bytes LineTiming::LeftBy(std::int64_t nowUs) {
    Bytes out;
    while (!toTool_.empty() && toTool_.front().DoneUs <= nowUs) {
        out.push_back(toTool_.front().Value);
        toTool_.pop_front();
    }
    return out;
}

std::optional<std::int64_t> LineTiming::AllArrivedUs() const {
    if (toController_.empty()) return std::nullopt;
    return toController_.back().DoneUs;
}

std::optional<std::int64_t> LineTiming::NextLeftUs() const {
    if (toTool_.empty()) return std::nullopt;
    return toTool_.front().DoneUs;
}

std::int64_t ControllerClock::Received(std::int64_t doneUs) {
    lastUs_ = doneUs;
    return doneUs / 1000;
}

std::int64_t ControllerClock::MsAt(std::int64_t us) const {
    // With lastUs_ at 5700, 6699 still gives 5 ms and 6700 gives 6.
    return lastUs_ / 1000 + std::max<std::int64_t>(us - lastUs_, 0) / 1000;
}

std::int64_t ControllerClock::UsOf(std::int64_t ms) const {
    // Inverse of MsAt: with lastUs_ at 5700, 7 ms is reached at 7700.
    return lastUs_ + (ms - lastUs_ / 1000) * 1000;
}

}  // namespace qz::sim
