// Bytes on the line and the settings of the line: the vocabulary of every layer from the frames
// up to the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

using Bytes = std::vector<std::uint8_t>;

// Line settings in the form "9600,N,8,1".
struct LineSettings {
    int Baud = 9600;
    char Parity = 'N';  // 'N', 'E' or 'O'
    int DataBits = 8;
    int StopBits = 1;

    static std::optional<LineSettings> Parse(std::string_view text);
    std::string ToString() const;
    // Bits on the line for one byte: start, data, parity, stop.
    int BitsPerByte() const { return 1 + DataBits + (Parity == 'N' ? 0 : 1) + StopBits; }
    bool operator==(const LineSettings&) const = default;
};

}  // namespace qz
