// The seven-byte ID code that the boot firmware of series 1, 2 and 4 checks before it lets its
// flash be changed.
#pragma once

#include <array>
#include <cstdint>

namespace qz {

// Seven code bytes, code byte 1 first.
using IdCode = std::array<std::uint8_t, 7>;

}  // namespace qz
