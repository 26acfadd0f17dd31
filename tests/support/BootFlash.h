// What a simulated boot-mode controller's flash holds against the system file.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/BootSim.h"

namespace qz::test {

// The first flash address in [flashStart, flashStart + length) that does not hold file byte
// fileStart + k with every pair exchanged back (0xFF behind an odd last byte); none when all do.
inline std::optional<std::uint32_t> FirstWrongFlashByte(const sim::BootSim& sim, const Bytes& file,
                                                        std::uint32_t flashStart,
                                                        std::uint32_t fileStart,
                                                        std::uint32_t length) {
    for (std::uint32_t k = 0; k < length; ++k) {
        const std::uint32_t fileAt = fileStart + (k ^ 1u);
        const std::uint8_t want = fileAt < fileStart + length ? file[fileAt] : 0xFF;
        if (sim.Flash()[flashStart + k] != want) return flashStart + k;
    }
    return std::nullopt;
}

}  // namespace qz::test
