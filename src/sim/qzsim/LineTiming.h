// The timing of a serial line between the tool and a simulated controller. A pseudo-terminal
// hands bytes over at once; a real line carries one byte per character time (start bit, data
// bits, parity bit, stop bits at the baud rate). Bytes the tool writes therefore reach the
// controller one character time after another, and the controller's answers leave the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "link/SerialPort.h"

namespace qz::sim {

// Microseconds on one character of `line`.
std::int64_t CharacterTimeUs(const LineSettings& line);

class LineTiming {
  public:
    // Bytes that have finished arriving at the controller, all sent with the same settings.
    struct Delivery {
        Bytes Data;
        LineSettings Line;
        std::int64_t DoneUs = 0;  // when the stop bit of the last byte ended
    };

    // The tool's bytes, taken from the pseudo-terminal at `nowUs`: they go on the line behind
    // whatever is still arriving, at `line`.
    void ToolSent(const Bytes& data, const LineSettings& line, std::int64_t nowUs);
    // The bytes that have arrived by `nowUs`, oldest first; bytes of different settings come in
    // separate deliveries.
    std::vector<Delivery> ArrivedBy(std::int64_t nowUs);

    // The controller's answer, put on the line at `nowUs`, behind what it is still sending.
    void ControllerSent(const Bytes& data, const LineSettings& line, std::int64_t nowUs);
    // The bytes of the answer whose last bit has left by `nowUs`: the tool may see them now.
    Bytes LeftBy(std::int64_t nowUs);

    // When the last of the tool's bytes on the line has arrived: a driver that wakes then hands
    // the controller the whole frame at once, with the time of its last byte, instead of waking
    // for every byte.
    std::optional<std::int64_t> AllArrivedUs() const;
    // When the next byte of the answer has left: the tool sees each byte as it comes.
    std::optional<std::int64_t> NextLeftUs() const;

  private:
    struct TimedByte {
        std::uint8_t Value;
        LineSettings Line;
        std::int64_t DoneUs;
    };

    static void Enqueue(std::deque<TimedByte>& queue, std::int64_t& freeUs, const Bytes& data,
                        const LineSettings& line, std::int64_t nowUs);

    std::deque<TimedByte> toController_;
    std::deque<TimedByte> toTool_;
    std::int64_t toControllerFreeUs_ = 0;  // the tool's side of the line is busy until then
    std::int64_t toToolFreeUs_ = 0;
};

// The simulated controllers count time in whole milliseconds. Their clock is read from the end
// of the last byte they received: a turn-around or busy time that starts with a frame ends that
// many milliseconds after the frame's last bit, not at a millisecond boundary of the machine's
// clock, as a firmware times it from the interrupt of the byte that completed the frame.
class ControllerClock {
  public:
    // The controller's time for bytes whose last bit ended at `doneUs`; the clock is read from
    // there on.
    std::int64_t Received(std::int64_t doneUs);
    // The controller's time at `us`, not before the last byte received.
    std::int64_t MsAt(std::int64_t us) const;
    // The moment at which the controller's time reaches `ms`.
    std::int64_t UsOf(std::int64_t ms) const;

  private:
    std::int64_t lastUs_ = 0;
};

}  // namespace qz::sim
