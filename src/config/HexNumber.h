// Hexadecimal numbers as the settings, the dialog's fields, the command lines and the simulator's
// options write them: digits only (either letter case), no sign, prefix or blank. One reader for
// all of them, so that a text is either a number in its range, or not hexadecimal, or out of
// range, and a message can say which.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/Text.h"

namespace qz {

enum class HexStatus {
    Ok,
    Empty,       // no digit at all
    NotHex,      // a character that is not a hexadecimal digit
    OutOfRange,  // hexadecimal digits, but the value (or the count of digits) is too large
};

struct HexNumber {
    std::uint64_t Value = 0;
    HexStatus Status = HexStatus::Empty;

    explicit operator bool() const { return Status == HexStatus::Ok; }
};

// The whole of `text` as a hexadecimal number from 0 to `max`. With `maxDigits`, more digits
// than that are out of range even when they are leading zeros (the settings' fixed-width forms).
inline HexNumber ParseHexNumber(std::string_view text,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                std::size_t maxDigits = std::numeric_limits<std::size_t>::max()) {
    HexNumber result;
    if (text.empty()) return result;
    const char* const end = text.data() + text.size();
    // from_chars takes no minus sign for an unsigned type, and no "0x" or blank; it stops at
    // the first character that is no digit.
    const auto [ptr, ec] = std::from_chars(text.data(), end, result.Value, 16);
    if (ptr != end) {
        result.Status = HexStatus::NotHex;
        return result;
    }
    if (ec == std::errc::result_out_of_range) {
        result.Status = HexStatus::OutOfRange;
        return result;
    }
    result.Status =
        (result.Value > max || text.size() > maxDigits) ? HexStatus::OutOfRange : HexStatus::Ok;
    return result;
}

// Bytes as hexadecimal digits without separator, upper-case (identities, as records and the
// journal write them) or lower-case (SHA-256 digests).
inline std::string HexBytes(const std::uint8_t* data, std::size_t size, bool lowerCase = false) {
    const char* const digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// "0 to 7FFFFFFF": the range a message names.
inline std::string HexRangeText(std::uint32_t min, std::uint32_t max) {
    return Hex(min) + " to " + Hex(max);
}

}  // namespace qz
