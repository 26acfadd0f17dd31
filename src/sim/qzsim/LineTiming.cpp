#include "LineTiming.h"

#include <algorithm>

namespace qz::sim {

std::int64_t CharacterTimeUs(const LineSettings& line) {
    const int baud = line.Baud > 0 ? line.Baud : 1;
    return (static_cast<std::int64_t>(line.BitsPerByte()) * 1'000'000 + baud - 1) / baud;
}

void LineTiming::Enqueue(std::deque<TimedByte>& queue, std::int64_t& freeUs, const Bytes& data,
                         const LineSettings& line, std::int64_t nowUs) {
    const std::int64_t each = CharacterTimeUs(line);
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

std::optional<std::int64_t> LineTiming::NextEventUs() const {
    std::optional<std::int64_t> next;
    if (!toController_.empty()) next = toController_.front().DoneUs;
    if (!toTool_.empty())
        next = next ? std::min(*next, toTool_.front().DoneUs) : toTool_.front().DoneUs;
    return next;
}

}  // namespace qz::sim
