// A simulated controller: the far end of the serial line, written from the device's side.
#pragma once

#include <cstdint>

#include "link/SerialPort.h"

namespace qz::sim {

class SimController {
public:
    virtual ~SimController() = default;
    // Bytes from the tool reach the controller at `nowMs`, sent with `line` settings. A
    // controller that expects another rate or parity sees them as garbage.
    virtual void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) = 0;
    // The bytes the controller has put on the line by `nowMs` and not handed out yet.
    virtual Bytes Transmit(std::int64_t nowMs) = 0;
};

}  // namespace qz::sim
