#include "StationStore.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "FleetUpload.h"
#include "RunStore.h"
#include "config/KeyFile.h"

namespace qz {

namespace {

std::string FleetValue(const Settings& settings, std::string_view key) {
    if (auto station = settings.StationValue("Fleet", key)) return *station;
    const std::optional<std::string> content = keyfile::ReadFile(settings.SettingsPath());
    if (!content) return {};
    return keyfile::FindValue(*content, "Fleet", key).value_or("");
}

// This process's store and uploader.
struct ProcessStore {
    std::mutex mutex;
    std::filesystem::path path;
    std::unique_ptr<RunStore> store;
    std::unique_ptr<FleetUploader> uploader;
    bool warned = false;
};

ProcessStore& TheStore() {
    static ProcessStore store;
    return store;
}

// How long a run's commit waits for another writer of the store (another program of the
// station, the uploader marking its runs sent) before it gives up: the station's loop waits
// with it.
constexpr int kStoreBusyMs = 1500;

// The process's store open at the state folder's path, and its uploader running when the
// settings name a fleet database; called with the mutex held. Empty, else what went wrong.
std::string OpenLocked(ProcessStore& p, const FleetSettings& fleet) {
    const std::filesystem::path path = DefaultRunStorePath();
    if (p.path != path) {  // the state folder changed (tests): the store of the new one
        p.uploader.reset();
        p.store.reset();
        p.path = path;
    }
    if (!p.store) {
        std::string error;
        p.store = RunStore::Open(path, error, kStoreBusyMs);
        if (!p.store) return error;
    }
    if (!p.uploader && !fleet.Database.empty()) {
        FleetConnection connection = ParseFleetConnection(fleet.Database);
        if (!p.warned && connection.PasswordLeftOut)
            std::cerr << program_invocation_short_name
                      << ": [Fleet] Database holds a password, which is not used; give "
                         "it in ~/.pgpass, PGPASSFILE or a service file"
                      << std::endl;
        if (!p.warned && !connection.Usable())
            std::cerr << program_invocation_short_name << ": [Fleet] Database cannot be used: "
                      << (connection.Error.empty() ? "it names nothing" : connection.Error)
                      << std::endl;
        p.warned = true;
        if (connection.Usable())
            p.uploader = std::make_unique<FleetUploader>(path, std::move(connection));
    }
    return {};
}

}  // namespace

std::string LoginName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

FleetSettings ReadFleetSettings(const Settings& settings) {
    FleetSettings f;
    try {
        f.Database = FleetValue(settings, "Database");
        f.StationName = FleetValue(settings, "Station");
        f.Operator = FleetValue(settings, "Operator");
    } catch (...) {
    }
    if (f.StationName.empty()) f.StationName = HostName();
    if (f.Operator.empty()) f.Operator = LoginName();
    return f;
}

RunRow RunRowFromRecord(const RunRecord& record, const FleetSettings& fleet, std::string cause) {
    RunRow r;
    r.RunId = NewRunUuid();
    r.StationHost = record.Host.empty() ? HostName() : record.Host;
    r.StationName = fleet.StationName;
    r.Position = record.Port;
    r.Device = record.Device;
    r.AdapterSerial = record.AdapterSerial;
    r.Operator = record.Operator.empty() ? fleet.Operator : record.Operator;
    r.JobName = record.JobName;
    r.JobVersion = record.JobVersion;
    r.JobSha256 = record.JobSha256;
    r.JobKeyId = record.JobKeyId;
    r.FileSha256 = record.FileSha256;
    r.Series = record.Series;
    r.Identity = record.IdentityHex;
    r.IdentityOrigin = record.IdentityOrigin;
    // Every row has both times, so that no row is one the fleet database refuses.
    r.EndUtc = record.EndUtc.empty() ? UtcTimeText(NowEpochMs()) : record.EndUtc;
    r.StartUtc = record.StartUtc.empty() ? r.EndUtc : record.StartUtc;
    r.DurationSeconds = record.DurationSeconds;
    r.Outcome = record.Result;
    r.Cause = std::move(cause);
    r.StopMessage = record.LastMessage;
    r.BytesProgrammed = record.BytesProgrammed;
    r.BytesSkipped = record.PagesSkipped * 256;  // boot-mode pages; the handshake link skips none
    r.ToolVersion = record.ToolVersion;
    return r;
}

std::string StoreFinishedRun(const RunRecord& record, const Settings& settings,
                             const FrmMainTexts& texts, bool answered) {
    const FleetSettings fleet = ReadFleetSettings(settings);
    RunRow row = RunRowFromRecord(record, fleet,
                                  CauseCode({record.Result, record.LastMessage, answered}, texts));
    ProcessStore& p = TheStore();
    std::lock_guard lock(p.mutex);
    if (std::string e = OpenLocked(p, fleet); !e.empty()) return e;
    if (std::string e = p.store->Add(row); !e.empty())
        return "the run is not in the run store " + p.path.string() + ": " + e;
    if (p.uploader) p.uploader->Wake();
    return {};
}

std::string OpenStationStore(const Settings& settings) {
    const FleetSettings fleet = ReadFleetSettings(settings);
    ProcessStore& p = TheStore();
    std::lock_guard lock(p.mutex);
    return OpenLocked(p, fleet);
}

std::optional<std::int64_t> FleetRunsWaiting() {
    ProcessStore& p = TheStore();
    std::lock_guard lock(p.mutex);
    // A store of another state folder is not this station's now (tests).
    if (!p.store || !p.uploader || p.path != DefaultRunStorePath()) return std::nullopt;
    return p.store->UnsentCount();
}

std::optional<std::int64_t> StopFleetUploader() {
    ProcessStore& p = TheStore();
    std::lock_guard lock(p.mutex);
    if (!p.store || !p.uploader) return std::nullopt;
    p.uploader.reset();
    return p.store->UnsentCount();
}

}  // namespace qz
