// Rows of made-up runs for the store tests.
#pragma once

#include <string>

#include "store/RunRow.h"

namespace qz::test {

inline RunRow MakeRow(const std::string& identity, const std::string& outcome,
                      const std::string& cause, const std::string& station = "S1",
                      const std::string& startUtc = "2026-12-21T08:00:00.000Z") {
    RunRow r;
    r.RunId = NewRunUuid();
    r.StationHost = "host-" + station;
    r.StationName = station;
    r.Position = "COM1";
    r.Device = "/dev/ttyUSB0";
    r.Operator = "mei";
    r.JobName = "Line 3";
    r.JobVersion = "4.2";
    r.Series = "QZ2";
    r.Identity = identity;
    r.StartUtc = startUtc;
    // Each run lasts one minute.
    r.EndUtc = startUtc.substr(0, 14) +
               std::to_string(std::stoi(startUtc.substr(14, 2)) + 1 + 100).substr(1) +
               startUtc.substr(16);
    r.DurationSeconds = 60;
    r.Outcome = outcome;
    r.Cause = cause;
    r.StopMessage = outcome == "finished" ? "End Address:0x20000" : "Erasing the flash failed";
    r.BytesProgrammed = outcome == "finished" ? 65536 : 0;
    r.ToolVersion = "3.0";
    return r;
}

}  // namespace qz::test
