/*
 * Folds run results into one entry per unit key, holding only whether that unit's first and latest
 * counted runs passed; the totals and yields are computed from these entries when asked for.
 * Rebuilding a day from a record file feeds each accepted line through the same AddRun, so the
 * order of the lines decides which run is first and which is last.
 */
#include "StationCounts.h"

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "PositionRuns.h"
#include "record/RunRecord.h"

namespace qz {

namespace {

std::optional<int> Percent(int part, int whole) {
    if (whole == 0) return std::nullopt;
    // Adding half of the divisor rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67.
    return (part * 100 + whole / 2) / whole;
}

std::string DayText(const std::tm& tm) {
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

}  // namespace

void StationCounts::AddRun(const std::string& unit, const std::string& result) {
    // Returns before the map is touched, so a unit whose first run was stopped still has its
    // first-pass result open.
    if (result == "stopped") {
        ++stopped_;
        return;
    }
    const bool passed = result == "finished";
    // An existing entry is left as it is, so a retry changes only LastPassed.
    const auto [it, added] = units_.try_emplace(unit);
    if (added) it->second.FirstPassed = passed;
    it->second.LastPassed = passed;
}

void StationCounts::Rename(const std::string& from, const std::string& to) {
    const auto it = units_.find(from);
    if (it == units_.end() || from == to) return;
    // Copied because the erase invalidates the iterator.
    const Unit unit = it->second;
    units_.erase(it);
    const auto [existing, added] = units_.try_emplace(to, unit);
    // When both keys were counted they merge into one unit: `to` keeps its own first result and
    // takes the last one of `from`.
    if (!added) existing->second.LastPassed = unit.LastPassed;
}

int StationCounts::Passed() const {
    int n = 0;
    for (const auto& [key, unit] : units_) n += unit.LastPassed ? 1 : 0;
    return n;
}

int StationCounts::Failed() const {
    return Units() - Passed();
}

std::optional<int> StationCounts::FirstPassYield() const {
    int n = 0;
    for (const auto& [key, unit] : units_) n += unit.FirstPassed ? 1 : 0;
    return Percent(n, Units());
}

std::optional<int> StationCounts::FinalYield() const {
    return Percent(Passed(), Units());
}

StationCounts StationCounts::FromRecordFile(const std::filesystem::path& file,
                                            const std::string& localDay) {
    StationCounts counts;
    std::ifstream in(file);
    std::map<std::string, int> deviceUnit;  // a device's current unit without identity
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a malformed line yields a discarded value, which the object test
        // skips.
        const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
        if (!o.is_object()) continue;
        const std::string start = o.value("start_utc", std::string());
        if (LocalDayOfUtc(start) != localDay) continue;
        const std::string result = o.value("result", std::string());
        if (IsLookResult(result)) continue;
        const std::string identity = o.value("identity", std::string());
        const std::string device = o.value("device", std::string());
        std::string unit;
        if (!identity.empty()) {
            unit = "id:" + identity;
        } else {
            // Starts at 0 for a new device; failed, finished, finished gives #0, #0, #1: two
            // units, one passed at first.
            int& n = deviceUnit[device];
            unit = "dev:" + device + "#" + std::to_string(n);
            // The next run on the device is the next unit once this one passed.
            if (result == "finished") ++n;
        }
        counts.AddRun(unit, result);
    }
    return counts;
}

std::string LocalDayOfUtc(const std::string& utc) {
    std::tm tm{};
    if (utc.size() < 19 ||
        std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Read as UTC, then converted, so 23:30Z falls on the next day in a zone two hours ahead.
    const std::time_t t = ::timegm(&tm);
    std::tm local{};
    ::localtime_r(&t, &local);
    return DayText(local);
}

}  // namespace qz
