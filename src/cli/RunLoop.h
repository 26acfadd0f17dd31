// The one loop of qzdown, for one controller and for several: it waits for bytes at the port of
// any fast run or for the station's earliest wake-up (NextWakeMs: a classic run's tick, the end
// of a pause, a time-out look), whichever comes first, and serves the station. Ctrl-C and the run
// time limit are looked at on every pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "CliOptions.h"
#include "station/RunRecording.h"
#include "station/Station.h"

namespace qz::cli {

constexpr std::int64_t kTickMs = 100;

// --record names a file that can be appended to; otherwise says why on standard error.
bool RecordFileUsable(const CliOptions& options);
// --device for the controller on port `comPort`: that port opens `device` instead.
void OverrideDevice(DownloadControl& control, int comPort,
                    const std::optional<std::string>& device);
// The ModemManager note for the position's device, in the position's log.
void NoteModemManager(Station::Position& position);
// The run plan of the position with --baud and the resume options (--resume, --identity, and
// the device's interrupted run from `journal`). Nothing with `error` set when the options
// refuse the run; nothing with `error` empty when no plan could be made (no protocol).
std::optional<RunPlan> PlanFor(Station::Position& position, const CliOptions& options,
                               const std::filesystem::path& journal, std::string& error);
// The record's first half, then the start command with `plan` (a failed start without one).
StartResult StartPosition(Station& station, std::size_t position, RunRecorder& recorder,
                          const std::optional<RunPlan>& plan);

// Serves `station` until no position runs. `timeoutSeconds` is --timeout: a run still going
// after so long is stopped with the RunTimeLimitStop text.
void ServeStation(Station& station, Clock& clock, std::optional<int> timeoutSeconds);

}  // namespace qz::cli
