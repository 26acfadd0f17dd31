/*
 * Converts line settings between their text form and the struct; parsing is strict, so a space, a
 * lower-case parity letter or a value out of range gives nothing.
 */
#include "LineSettings.h"

#include <charconv>

namespace qz {

namespace {
bool ParseInt(std::string_view text, int& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must fill the whole field: "8x" reads as 8 but leaves a rest and fails.
    return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

std::optional<LineSettings> LineSettings::Parse(std::string_view text) {
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        auto comma = text.find(',');
        // The first three fields need a comma behind them, the fourth none: "9600,N,8" fails at i
        // = 2, "9600,N,8,1,x" at i = 3.
        if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
        parts[i] = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    LineSettings s;
    if (!ParseInt(parts[0], s.Baud) || s.Baud <= 0) return std::nullopt;
    if (parts[1].size() != 1 || (parts[1][0] != 'N' && parts[1][0] != 'E' && parts[1][0] != 'O'))
        return std::nullopt;
    s.Parity = parts[1][0];
    if (!ParseInt(parts[2], s.DataBits) || s.DataBits < 5 || s.DataBits > 8) return std::nullopt;
    if (!ParseInt(parts[3], s.StopBits) || (s.StopBits != 1 && s.StopBits != 2))
        return std::nullopt;
    return s;
}

std::string LineSettings::ToString() const {
    return std::to_string(Baud) + "," + Parity + "," + std::to_string(DataBits) + "," +
           std::to_string(StopBits);
}

}  // namespace qz
