// The one loop of qzdown, for one controller, for several and for a headless station: it waits
// with ppoll() for bytes at the port of any fast run, for the presence source or for the
// station's due time (DueMs: a classic run's tick, the end of a pause, a time-out look, the next
// look for devices), whichever comes first, and serves the station. Ctrl-C and the run time limit
// are looked at on every pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CliOptions.h"
#include "station/Station.h"

namespace qz::cli {

// --record names a file that can be appended to; otherwise says why on standard error.
bool RecordFileUsable(const CliOptions& options);
// --device for the controller on port `comPort`: that port opens `device` instead.
void OverrideDevice(DownloadControl& control, int comPort,
                    const std::optional<std::string>& device);
// How each position of the command line plans and records its runs: --record, --baud, --resume,
// --identity, the identity journal.
PositionOptions PositionOptionsOf(const CliOptions& options);

// Serves `station` until no position runs. `timeoutSeconds` is --timeout: a run still going
// after so long is stopped with the RunTimeLimitStop text.
void ServeStation(Station& station, Clock& clock, std::optional<int> timeoutSeconds);

// Serves a station on a line until Ctrl-C or SIGTERM (the runs going then are stopped and
// served to their end); `onCounters` runs on SIGUSR1.
void ServeLine(Station& station, Clock& clock, std::optional<int> timeoutSeconds,
               const std::function<void()>& onCounters);

}  // namespace qz::cli
