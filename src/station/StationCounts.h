// The counters of a production line, in units: a controller retried counts once, with the result
// of its first run (first-pass yield) and of its last (final yield); a run that never started
// (no device, port busy or forbidden, a refused job) is counted apart and makes no unit; a
// stopped run counts as neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qz {

class StationCounts {
  public:
    // A run of the unit `unit` (its identity, or the position's unit when none was read) ended
    // with the record result `result` ("finished", "stopped", anything else failed).
    void AddRun(const std::string& unit, const std::string& result);
    // A start that did not lead to a run.
    void AddNotStarted() { ++notStarted_; }
    // The unit first known as `from` is `to` (its identity was read on a later run).
    void Rename(const std::string& from, const std::string& to);

    int Units() const { return static_cast<int>(units_.size()); }
    // Units whose last run passed, and whose last run failed.
    int Passed() const;
    int Failed() const;
    int NotStarted() const { return notStarted_; }
    int Stopped() const { return stopped_; }
    // Percent of the units that passed at their first run, and that passed at their last;
    // nothing before the first unit.
    std::optional<int> FirstPassYield() const;
    std::optional<int> FinalYield() const;

    // The records of the local day `localDay` ("YYYY-MM-DD") in a record file: a unit per
    // identity, and per device for runs without one (a device's runs in a row without a pass
    // are one unit).
    static StationCounts FromRecordFile(const std::filesystem::path& file,
                                        const std::string& localDay);

  private:
    struct Unit {
        bool FirstPassed = false;
        bool LastPassed = false;
    };
    std::map<std::string, Unit> units_;
    int notStarted_ = 0;
    int stopped_ = 0;
};

// The local calendar day of a UTC time text ("2026-12-21T13:09:53.120Z") as "YYYY-MM-DD"; empty
// when the text is no such time.
std::string LocalDayOfUtc(const std::string& utc);

}  // namespace qz
