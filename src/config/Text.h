// Small text helpers shared by every layer. All text in the program is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

// Carriage return and line feed: every message brings its own.
inline constexpr std::string_view kCrLf = "\r\n";

// v in upper-case hexadecimal digits, no prefix, no leading zeros ("0" for zero).
std::string Hex(std::uint32_t v);

// v in decimal without leading zeros.
std::string Dec(long long v);

// text with the blanks (spaces and tabs) at both ends removed.
std::string_view TrimBlanks(std::string_view text);

// Case-insensitive comparison of ASCII names (section and key names).
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace qz
