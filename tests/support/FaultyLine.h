// A serial line with faults between a link and a simulated controller: one delivery of reply
// bytes held back (what follows waits behind it, as on a real line), a run of reply bytes lost,
// one reply byte and one byte of a frame to the controller changed. Reply bytes are counted from
// 0 over the whole run, frames to the controller from 0 in the order they are written.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimController.h"

namespace qz::test {

struct LineFaults {
    // The delivery that holds reply byte HoldAt arrives HoldMs later.
    std::optional<std::size_t> HoldAt;
    int HoldMs = 0;
    // Reply bytes LoseAt to LoseAt + LoseCount - 1 never arrive.
    std::optional<std::size_t> LoseAt;
    std::size_t LoseCount = 0;
    // Reply byte FlipReplyAt arrives XORed with ReplyMask.
    std::optional<std::size_t> FlipReplyAt;
    std::uint8_t ReplyMask = 0;
    // Byte FlipFrameByte (modulo the frame's length) of frame FlipFrameAt reaches the controller
    // XORed with FrameMask.
    std::optional<std::size_t> FlipFrameAt;
    std::size_t FlipFrameByte = 0;
    std::uint8_t FrameMask = 0;

    // Faults that change bytes rather than their time or number.
    bool ChangesBytes() const {
        return (FlipReplyAt && ReplyMask != 0) || (FlipFrameAt && FrameMask != 0);
    }
};

class FaultyLine : public sim::SimController {
  public:
    FaultyLine(sim::SimController& far, LineFaults faults) : far_(far), faults_(faults) {}

    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override {
        if (faults_.FlipFrameAt && framesIn_++ == *faults_.FlipFrameAt && !data.empty()) {
            Bytes changed = data;
            changed[faults_.FlipFrameByte % changed.size()] ^= faults_.FrameMask;
            far_.Receive(changed, line, nowMs);
            return;
        }
        far_.Receive(data, line, nowMs);
    }

    Bytes Transmit(std::int64_t nowMs) override {
        Bytes out;
        for (const std::uint8_t b : far_.Transmit(nowMs)) {
            const std::size_t at = replyBytesOut_++;
            if (faults_.LoseAt && at >= *faults_.LoseAt && at - *faults_.LoseAt < faults_.LoseCount)
                continue;
            if (faults_.HoldAt && at == *faults_.HoldAt) holdUntilMs_ = nowMs + faults_.HoldMs;
            out.push_back(faults_.FlipReplyAt && at == *faults_.FlipReplyAt
                              ? static_cast<std::uint8_t>(b ^ faults_.ReplyMask)
                              : b);
        }
        if (!holdUntilMs_) return out;
        held_.insert(held_.end(), out.begin(), out.end());
        if (nowMs < *holdUntilMs_) return {};
        holdUntilMs_.reset();
        faults_.HoldAt.reset();
        Bytes released;
        released.swap(held_);
        return released;
    }

  private:
    sim::SimController& far_;
    LineFaults faults_;
    std::size_t framesIn_ = 0;
    std::size_t replyBytesOut_ = 0;
    std::optional<std::int64_t> holdUntilMs_;
    Bytes held_;
};

}  // namespace qz::test
