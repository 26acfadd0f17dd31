/*
 * Turns the run rows of a period into figures per group and writes them as a text table, CSV, JSON
 * or Prometheus text. ComputeReport does the counting, in one pass over the rows and then one over
 * the groups. The table, CSV and JSON writers only format its result, while ReportPrometheus takes
 * the rows and calls it itself, once per label. Rows must arrive in start order, because a unit's
 * first and last run are told by position and not by their times. LocalDaysPeriod turns a local
 * day into the UTC bounds of such a period.
 */
#include "RunReport.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

#include "record/RunRecord.h"

namespace qz {

namespace {

// The key has its largest unit first and is zero-padded, so the text order of the groups is also
// their time order. A start that cannot be parsed goes under "?", which sorts after the digits.
std::string LocalHour(const std::string& startUtc) {
    const auto ms = ParseUtcTime(startUtc);
    if (!ms) return "?";
    const std::time_t t = static_cast<std::time_t>(*ms / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H", &local);
    return text;
}

// Rows with equal text share a group. An empty station or operator name is kept as an empty key,
// while an empty job name gives "(no job)" whatever the version holds.
std::string GroupKey(const RunRow& row, ReportGrouping grouping) {
    switch (grouping) {
        case ReportGrouping::All:
            return "all";
        case ReportGrouping::Station:
            return row.StationName;
        case ReportGrouping::Job:
            return row.JobName.empty() ? "(no job)" : row.JobName + " " + row.JobVersion;
        case ReportGrouping::Operator:
            return row.Operator;
        case ReportGrouping::Hour:
            return LocalHour(row.StartUtc);
    }
    return {};
}

// Takes a share from 0 to 1: 0.6667 gives "66.7". The percent sign stands in the table's heading.
std::string Percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", share * 100.0);
    return text;
}

std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// `pair` goes between a cause and its count, `between` separates the entries: "=" and ";" give
// "x=3;y=1". A group without causes gives an empty text.
std::string CauseList(const ReportGroup& g, const char* pair, const char* between) {
    std::string text;
    for (const auto& [cause, count] : g.Causes)
        text += (text.empty() ? "" : between) + cause + pair + std::to_string(count);
    return text;
}

}  // namespace

std::optional<ReportGrouping> ParseReportGrouping(std::string_view name) {
    if (name == "all" || name == "none") return ReportGrouping::All;
    if (name == "station") return ReportGrouping::Station;
    if (name == "job") return ReportGrouping::Job;
    if (name == "operator") return ReportGrouping::Operator;
    if (name == "hour") return ReportGrouping::Hour;
    return std::nullopt;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
    int y, mo, d, h, mi, s, ms = 0;
    const std::string t(text);
    // Six conversions are enough, so a text without milliseconds passes with ms at its initial 0.
    // Below six the function returns before it uses the other fields, which start out
    // uninitialised.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) < 6)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm takes the fields as UTC, where mktime would apply the local zone. For a time ending
    // in 53.120Z the 120 is added after the seconds are scaled to milliseconds.
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

std::optional<std::pair<std::string, std::string>> LocalDaysPeriod(std::string_view day, int days) {
    int y, m, d;
    const std::string text(day);
    // The length check turns away text after the day, which sscanf alone would ignore, and short
    // forms such as "2026-3-1".
    if (days < 1 || text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
        return std::nullopt;
    auto midnight = [&](int dayOffset) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        // mktime normalises a day outside its month. For "2026-03-01" and 7 days the first offset
        // is -6, so day -5 becomes 23 February; the exclusive end is day 2, 2 March.
        tm.tm_mday = d + dayOffset;
        // -1 makes mktime work out whether summer time holds at that midnight, so a day on which
        // the clocks change still starts and ends at local midnight.
        tm.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
    };
    return std::pair{UtcTimeText(midnight(1 - days)), UtcTimeText(midnight(1))};
}

std::vector<ReportGroup> ComputeReport(const std::vector<RunRow>& rows, ReportGrouping grouping) {
    // The first run that counts sets both flags; later runs of the unit move only lastFinished.
    struct Unit {
        bool firstFinished = false;
        bool lastFinished = false;
    };
    struct Work {
        ReportGroup group;
        std::unordered_map<std::string, Unit> units;
        // These extremes mean that no time was seen. If none parses, lastEnd stays below
        // firstStart, which the check before the rate relies on.
        std::int64_t firstStart = INT64_MAX;
        std::int64_t lastEnd = INT64_MIN;
    };
    std::map<std::string, Work> groups;
    for (const RunRow& row : rows) {
        Work& w = groups[GroupKey(row, grouping)];
        ReportGroup& g = w.group;
        ++g.Runs;
        const bool finished = row.Outcome == "finished";
        // This comes before the stopped runs leave the loop, so they appear among the causes too.
        // The counts in Causes add up to the runs that did not finish.
        if (!finished) ++g.Causes[row.Cause.empty() ? "other" : row.Cause];
        if (row.Outcome == "stopped") {
            ++g.Stopped;
            // Leaving here also keeps a stopped run's times out of the span used for units per
            // hour.
            continue;
        }
        if (const auto start = ParseUtcTime(row.StartUtc))
            w.firstStart = std::min(w.firstStart, *start);
        if (const auto end = ParseUtcTime(row.EndUtc)) w.lastEnd = std::max(w.lastEnd, *end);
        const std::string& unitKey = row.Identity.empty() ? row.RunId : row.Identity;
        // try_emplace leaves a known unit as it is, and `fresh` is true for its first run alone. A
        // unit that fails and then finishes ends with firstFinished false and lastFinished true.
        auto [it, fresh] = w.units.try_emplace(unitKey);
        if (fresh) it->second.firstFinished = finished;
        it->second.lastFinished = finished;
    }
    std::vector<ReportGroup> result;
    for (auto& [key, w] : groups) {
        ReportGroup& g = w.group;
        g.Key = key;
        g.Units = static_cast<std::int64_t>(w.units.size());
        for (const auto& [unitKey, u] : w.units) {
            g.Passed += u.lastFinished ? 1 : 0;
            g.FirstPassed += u.firstFinished ? 1 : 0;
        }
        // Example: A fails and then finishes, B finishes at once. Units is 2, Passed 2, Failed 0
        // and FirstPassed 1, so the yields are 0.5 and 1.0.
        g.Failed = g.Units - g.Passed;
        // A group of stopped runs alone has no units; its yields stay 0 instead of dividing by
        // zero.
        if (g.Units > 0) {
            g.FirstPassYield = static_cast<double>(g.FirstPassed) / static_cast<double>(g.Units);
            g.LastPassYield = static_cast<double>(g.Passed) / static_cast<double>(g.Units);
        }
        // Two units between 08:00 and 10:00 span 7,200,000 ms, which gives 2 * 3,600,000 /
        // 7,200,000 = 1.0 per hour. The comparison keeps out an empty span and the untouched
        // extremes, whose difference would overflow.
        if (w.lastEnd > w.firstStart)
            g.UnitsPerHour = static_cast<double>(g.Units) * 3'600'000.0 /
                             static_cast<double>(w.lastEnd - w.firstStart);
        result.push_back(std::move(g));
    }
    return result;
}

std::string ReportTable(const std::vector<ReportGroup>& groups) {
    // 5 is the length of the heading "group", so the column is never narrower than its title.
    std::size_t width = 5;
    for (const ReportGroup& g : groups) width = std::max(width, g.Key.size());
    std::ostringstream out;
    char line[256];
    std::snprintf(line, sizeof line, "%-*s %7s %7s %7s %7s %7s %7s %7s %8s  %s\n",
                  static_cast<int>(width), "group", "runs", "units", "passed", "failed", "stopped",
                  "FPY%", "LPY%", "units/h", "failures by cause");
    out << line;
    for (const ReportGroup& g : groups) {
        std::snprintf(line, sizeof line, "%-*s %7lld %7lld %7lld %7lld %7lld %7s %7s %8s  ",
                      static_cast<int>(width), g.Key.c_str(), static_cast<long long>(g.Runs),
                      static_cast<long long>(g.Units), static_cast<long long>(g.Passed),
                      static_cast<long long>(g.Failed), static_cast<long long>(g.Stopped),
                      Percent(g.FirstPassYield).c_str(), Percent(g.LastPassYield).c_str(),
                      Fixed(g.UnitsPerHour).c_str());
        // The causes go straight to the stream because their length is open, while `line` is a
        // fixed buffer.
        out << line << CauseList(g, " ", ", ") << "\n";
    }
    return out.str();
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string q = "\"";
    for (const char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string ReportCsv(const std::vector<ReportGroup>& groups) {
    std::ostringstream out;
    out << "group,runs,units,passed,failed,stopped,first_pass_yield,last_pass_yield,"
           "units_per_hour,causes\n";
    const auto field = CsvField;
    for (const ReportGroup& g : groups) {
        char numbers[64];
        // Yields are written here as shares from 0 to 1, not as percentages as in the table.
        std::snprintf(numbers, sizeof numbers, "%.4f,%.4f,%.2f", g.FirstPassYield, g.LastPassYield,
                      g.UnitsPerHour);
        out << field(g.Key) << ',' << g.Runs << ',' << g.Units << ',' << g.Passed << ',' << g.Failed
            << ',' << g.Stopped << ',' << numbers << ',' << CauseList(g, "=", ";") << "\n";
    }
    return out.str();
}

std::string ReportJson(const std::vector<ReportGroup>& groups) {
    // Starting from an array makes an empty report "[]" and not null; ordered_json keeps the keys
    // in the order written below.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const ReportGroup& g : groups) {
        nlohmann::ordered_json causes = nlohmann::ordered_json::object();
        for (const auto& [cause, count] : g.Causes) causes[cause] = count;
        all.push_back({{"group", g.Key},
                       {"runs", g.Runs},
                       {"units", g.Units},
                       {"passed", g.Passed},
                       {"failed", g.Failed},
                       {"stopped", g.Stopped},
                       {"first_passed", g.FirstPassed},
                       {"first_pass_yield", g.FirstPassYield},
                       {"last_pass_yield", g.LastPassYield},
                       {"units_per_hour", g.UnitsPerHour},
                       {"causes", causes}});
    }
    return all.dump(2) + "\n";
}

namespace {

// A label value as the text format wants it: backslash, double quote and line end escaped.
std::string LabelValue(const std::string& text) {
    std::string v;
    for (const char c : text) {
        if (c == '\\' || c == '"') v += '\\';
        // A line end becomes two characters and must skip the append below, which would add the
        // raw one as well.
        if (c == '\n') {
            v += "\\n";
            continue;
        }
        v += c;
    }
    return v;
}

}  // namespace

std::string ReportPrometheus(const std::vector<RunRow>& rows) {
    struct Metric {
        const char* name;
        const char* help;
        double (*value)(const ReportGroup&);
    };
    const Metric metrics[] = {
        {"qzdownsys_runs", "Download runs in the period.",
         [](const ReportGroup& g) { return static_cast<double>(g.Runs); }},
        {"qzdownsys_units", "Controllers run in the period.",
         [](const ReportGroup& g) { return static_cast<double>(g.Units); }},
        {"qzdownsys_passed", "Controllers whose last run finished.",
         [](const ReportGroup& g) { return static_cast<double>(g.Passed); }},
        {"qzdownsys_failed", "Controllers whose last run did not finish.",
         [](const ReportGroup& g) { return static_cast<double>(g.Failed); }},
        {"qzdownsys_first_pass_yield", "Share of controllers whose first run finished.",
         [](const ReportGroup& g) { return g.FirstPassYield; }},
        {"qzdownsys_last_pass_yield", "Share of controllers whose last run finished.",
         [](const ReportGroup& g) { return g.LastPassYield; }},
    };
    // Computed once, as every metric below reads both. The station groups must stay first: the
    // failures at the end take them by index 0.
    const std::pair<const char*, std::vector<ReportGroup>> groupings[] = {
        {"station", ComputeReport(rows, ReportGrouping::Station)},
        {"job", ComputeReport(rows, ReportGrouping::Job)},
    };
    std::ostringstream out;
    out.precision(6);
    // The metric is the outer loop because the text format wants all lines of one metric together
    // under its HELP and TYPE lines.
    for (const Metric& m : metrics) {
        out << "# HELP " << m.name << " " << m.help << "\n# TYPE " << m.name << " gauge\n";
        for (const auto& [label, groups] : groupings)
            for (const ReportGroup& g : groups)
                out << m.name << "{" << label << "=\"" << LabelValue(g.Key) << "\"} " << m.value(g)
                    << "\n";
    }
    out << "# HELP qzdownsys_failures Runs that did not finish, by cause.\n"
           "# TYPE qzdownsys_failures gauge\n";
    for (const ReportGroup& g : groupings[0].second)
        for (const auto& [cause, count] : g.Causes)
            out << "qzdownsys_failures{station=\"" << LabelValue(g.Key) << "\",cause=\""
                << LabelValue(cause) << "\"} " << count << "\n";
    return out.str();
}

}  // namespace qz
