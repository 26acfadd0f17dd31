/*
 * Renders a list of identity records as a padded text table, as CSV or as JSON. Each renderer
 * walks the records in the order given and returns the whole text, ending in a newline. The table
 * and the JSON add totals per range from CountByRange, which joins only neighbouring records with
 * the same range key, so the caller has to pass the records grouped by range. The CSV holds rows
 * only.
 */
#include "IdentityReport.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "store/RunReport.h"

namespace qz::report {

using identity::StateName;
using identity::ValueRecord;
using identity::ValueState;

std::vector<RangeCounts> CountByRange(const std::vector<ValueRecord>& values) {
    std::vector<RangeCounts> ranges;
    for (const ValueRecord& v : values) {
        // A new entry starts whenever the key differs from the one before: keys A, A, B give two
        // entries, but A, B, A give three, with A listed twice. Testing empty() first keeps back()
        // off an empty vector.
        if (ranges.empty() || ranges.back().RangeKey != v.RangeKey) {
            ranges.emplace_back();
            ranges.back().RangeKey = v.RangeKey;
        }
        // Taken after emplace_back, which may move the entries and would leave an earlier
        // reference dangling.
        RangeCounts& r = ranges.back();
        switch (v.State) {
            case ValueState::Committed:
                ++r.Committed;
                break;
            case ValueState::Burned:
                ++r.Burned;
                break;
            case ValueState::Released:
                ++r.Released;
                break;
            case ValueState::Reserved:
            case ValueState::Programmed:
            case ValueState::Verified:
                ++r.InRun;
                break;
            case ValueState::Leased:
                ++r.Leased;
                break;
            // A free value adds to no count, but its range already has an entry, so a range of
            // free values alone is listed with zeros.
            case ValueState::Free:
                break;
        }
    }
    return ranges;
}

namespace {

std::string Padded(const std::string& text, std::size_t width) {
    // One space follows even a text that fills the width, so columns never run together: "job" at
    // width 7 gets 5 spaces and takes 8 columns.
    return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

}  // namespace

std::string IdentitiesTable(const std::vector<ValueRecord>& values) {
    // The starting widths are the lengths of the headings, so a column is not narrower than its
    // title even with no records.
    std::size_t station = 7, device = 6, job = 3;
    for (const ValueRecord& v : values) {
        station = std::max(station, v.By.Station.size());
        device = std::max(device, v.By.Device.size());
        // The extra 1 is the space that joins name and version in the rows below.
        job = std::max(job, v.By.JobName.size() + 1 + v.By.JobVersion.size());
    }
    std::ostringstream out;
    out << Padded("identity", 16) << Padded("state", 10) << Padded("station", station)
        << Padded("device", device) << Padded("job", job) << Padded("run", 36) << Padded("draws", 5)
        << "time\n";
    for (const ValueRecord& v : values)
        out << Padded(v.IdentityHex, 16) << Padded(StateName(v.State), 10)
            << Padded(v.By.Station, station) << Padded(v.By.Device, device)
            << Padded(v.By.JobName + " " + v.By.JobVersion, job) << Padded(v.By.RunId, 36)
            << Padded(std::to_string(v.Draws), 5) << v.UpdatedUtc << "\n";
    for (const RangeCounts& r : CountByRange(values))
        out << "range " << r.RangeKey << ": committed " << r.Committed << ", burned " << r.Burned
            << ", released " << r.Released << ", leased " << r.Leased << ", in a run " << r.InRun
            << "\n";
    return out.str();
}

std::string IdentitiesCsv(const std::vector<ValueRecord>& values) {
    std::ostringstream out;
    // The names must stay in the order in which the loop below writes the fields.
    out << "identity,range,index,state,station,device,job_name,job_version,run_id,draws,"
           "updated_utc\n";
    for (const ValueRecord& v : values)
        out << v.IdentityHex << ',' << CsvField(v.RangeKey) << ',' << v.Index << ','
            << StateName(v.State) << ',' << CsvField(v.By.Station) << ',' << CsvField(v.By.Device)
            << ',' << CsvField(v.By.JobName) << ',' << CsvField(v.By.JobVersion) << ','
            << CsvField(v.By.RunId) << ',' << v.Draws << ',' << v.UpdatedUtc << "\n";
    return out.str();
}

std::string IdentitiesJson(const std::vector<ValueRecord>& values) {
    // Made an array explicitly, so that no records give [] and not null; ordered_json keeps the
    // keys in the order written.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ValueRecord& v : values)
        list.push_back({{"identity", v.IdentityHex},
                        {"range", v.RangeKey},
                        {"index", v.Index},
                        {"state", StateName(v.State)},
                        {"station", v.By.Station},
                        {"device", v.By.Device},
                        {"job_name", v.By.JobName},
                        {"job_version", v.By.JobVersion},
                        {"run_id", v.By.RunId},
                        {"draws", v.Draws},
                        {"updated_utc", v.UpdatedUtc}});
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const RangeCounts& r : CountByRange(values))
        ranges.push_back({{"range", r.RangeKey},
                          {"committed", r.Committed},
                          {"burned", r.Burned},
                          {"released", r.Released},
                          {"leased", r.Leased},
                          {"in_run", r.InRun}});
    nlohmann::ordered_json all = {{"values", list}, {"ranges", ranges}};
    return all.dump(2) + "\n";
}

}  // namespace qz::report
