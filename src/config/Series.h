// The controller series, and the one table of their names: the dialog's order, the records, the
// job files and the command lines all read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

// The series of a job: which protocol and which block maps. The code is the settings' and the
// parameter block's [PLC] PlcSerial; the dialog lists the series in code order.
enum class Series : std::uint8_t { QZ1 = 1, QZ2 = 2, QZ68 = 3, QZ4 = 4 };

struct SeriesEntry {
    Series Code;
    std::string_view Name;
};

inline constexpr SeriesEntry kSeriesTable[] = {
    {Series::QZ1, "QZ1"}, {Series::QZ2, "QZ2"}, {Series::QZ68, "QZ6/QZ8"}, {Series::QZ4, "QZ4"}};

// "QZ1", "QZ2", "QZ6/QZ8", "QZ4"; empty for any other code.
inline std::string SeriesName(std::uint8_t code) {
    for (const SeriesEntry& e : kSeriesTable)
        if (static_cast<std::uint8_t>(e.Code) == code) return std::string(e.Name);
    return {};
}

// The series a name means, exactly as the table writes it, or QZ6 or QZ8 alone.
inline std::optional<Series> SeriesOfName(std::string_view name) {
    if (name == "QZ6" || name == "QZ8") return Series::QZ68;
    for (const SeriesEntry& e : kSeriesTable)
        if (e.Name == name) return e.Code;
    return std::nullopt;
}

// The series' place in the dialog's list (0 to 3) for a name in any letter case.
inline std::optional<int> SeriesIndexOf(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::optional<Series> series = SeriesOfName(upper);
    if (!series) return std::nullopt;
    return static_cast<int>(*series) - 1;
}

}  // namespace qz
