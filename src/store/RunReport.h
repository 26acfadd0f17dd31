// The supervisor's figures over the runs of a period: units, passed, failed, first-pass and
// last-pass yield, units per hour and the failures by cause, per station, job, operator or hour.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RunRow.h"

namespace qz {

enum class ReportGrouping { All, Station, Job, Operator, Hour };
std::optional<ReportGrouping> ParseReportGrouping(std::string_view name);

// The figures of one group. A unit is a controller: the runs of one identity, or a run of its
// own when the identity was not read. A stopped run counts as neither passed nor failed: it makes
// no unit, and is counted in Stopped and among the causes.
struct ReportGroup {
    std::string Key;  // the station's name, the job ("name version"), the operator, the hour
    std::int64_t Runs = 0;
    std::int64_t Units = 0;
    std::int64_t Passed = 0;  // units whose last run finished
    std::int64_t Failed = 0;  // units whose last run did not
    std::int64_t Stopped = 0;
    std::int64_t FirstPassed = 0;  // units whose first run finished
    double FirstPassYield = 0;     // FirstPassed / Units
    double LastPassYield = 0;      // Passed / Units
    double UnitsPerHour = 0;       // Units over the hours from the first start to the last end
    std::map<std::string, std::int64_t> Causes;  // runs that did not finish, by cause code
};

// The groups in order of their keys; `rows` in the order the runs started. Hours are local
// ("YYYY-MM-DD HH").
std::vector<ReportGroup> ComputeReport(const std::vector<RunRow>& rows, ReportGrouping grouping);

// The groups as a text table, as CSV (a header line, "cause=count" pairs separated by ";") or as
// a JSON array.
std::string ReportTable(const std::vector<ReportGroup>& groups);
std::string ReportCsv(const std::vector<ReportGroup>& groups);
// One CSV field: quoted (quotes doubled) when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);
std::string ReportJson(const std::vector<ReportGroup>& groups);
// The figures per station and per job in the Prometheus text format (for node_exporter's
// text-file collector): qzdownsys_units, _passed, _failed, _runs, _first_pass_yield,
// _last_pass_yield with a label station="..." or job="...", and qzdownsys_failures with a cause.
std::string ReportPrometheus(const std::vector<RunRow>& rows);

// A point of time "YYYY-MM-DDThh:mm:ss.mmmZ" as milliseconds since the epoch; nothing for any
// other text.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);
// The local day "YYYY-MM-DD" and the `days` - 1 days before it, as [from, to) in UTC texts.
std::optional<std::pair<std::string, std::string>> LocalDaysPeriod(std::string_view day, int days);

}  // namespace qz
