// Where a finished run goes beside its JSON line: into the station's own store at once, and from
// there to the fleet database when the settings name one ([Fleet] Database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CauseCode.h"
#include "RunRow.h"
#include "config/Settings.h"
#include "config/Texts.h"
#include "record/RunRecord.h"

namespace qz {

// The [Fleet] section of the settings (a key of the station's own file wins).
struct FleetSettings {
    std::string Database;     // a libpq connection string; empty: the station stands alone
    std::string StationName;  // [Fleet] Station, else the host name
    std::string Operator;     // [Fleet] Operator, else the login name
};
FleetSettings ReadFleetSettings(const Settings& settings);

// The login name of this process's user; empty when there is none.
std::string LoginName();

// The row of a finished run: a fresh run id, the station and operator, the cause of its end. The
// attempt number is given when the row is added to a store.
RunRow RunRowFromRecord(const RunRecord& record, const FleetSettings& fleet, std::string cause);

// Commits the run to this process's store ($XDG_STATE_HOME/qzdownsys/runs.sqlite) and wakes the
// uploader, which starts with the first run when the settings name a fleet database. Empty on
// success, else what went wrong. Safe from several threads.
std::string StoreFinishedRun(const RunRecord& record, const Settings& settings,
                             const FrmMainTexts& texts, bool answered);

// Opens this process's store (as StoreFinishedRun does) and starts the uploader when the settings
// name a fleet database, so that the runs left from before go out and are counted before the
// first run ends. Empty on success, else what went wrong.
std::string OpenStationStore(const Settings& settings);

// The runs of this process's store that wait to be sent to the fleet database; nothing when no
// run was stored yet or no fleet database is named.
std::optional<std::int64_t> FleetRunsWaiting();

// The program ends: the uploader makes its last attempt (unless the database was away) and
// stops. The runs still waiting, as FleetRunsWaiting counts them; they go with the station's
// next program that stores a run, or with qzreport --upload.
std::optional<std::int64_t> StopFleetUploader();

}  // namespace qz
