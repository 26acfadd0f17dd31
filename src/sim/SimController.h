// A simulated controller: the far end of the serial line, written from the device's side.
#pragma once

#include <cstdint>
#include <optional>

#include "link/SerialPort.h"

namespace qz::sim {

// The replies of one kind that a fault hits, counted from 1: reply number First, and with Every
// above 0 also every Every-th after it (First 3, Every 2: replies 3, 5, 7, ...).
struct ReplyPick {
    int First = 1;
    int Every = 0;

    bool Hits(int number) const {
        return number == First || (Every > 0 && number > First && (number - First) % Every == 0);
    }
};

class SimController {
  public:
    virtual ~SimController() = default;
    // Bytes from the tool reach the controller at `nowMs`, sent with `line` settings. A
    // controller that expects another rate or parity sees them as garbage.
    virtual void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) = 0;
    // The bytes the controller has put on the line by `nowMs` and not handed out yet.
    virtual Bytes Transmit(std::int64_t nowMs) = 0;
    // The first millisecond at which Transmit may hand out bytes that are not due yet (an
    // answer waiting for its turn-around or busy time), or nothing when none wait. A driver
    // that wakes for it puts the answer on the line at its time, not at the next look.
    virtual std::optional<std::int64_t> NextTransmitMs() const { return std::nullopt; }
};

}  // namespace qz::sim
