/*
 * Decides whether the old firmware is to be saved before a download, and saves it as a backup run
 * on the station's first position. The caller gets the file and its SHA-256, or nothing when no
 * backup was kept.
 */
#include "KeepOldFirmware.h"

#include "RunLoop.h"
#include "config/Text.h"
#include "record/IdentityJournal.h"

namespace qz::cli {

std::filesystem::path DefaultBackupFolder() {
    // Beside the identity journal, whose runs name their backups.
    return DefaultIdentityJournalPath().parent_path() / "backups";
}

bool BackupWanted(const Session& session, const CliOptions& options) {
    // This test comes first, so no option, setting or released job can ask for a backup on a
    // series without boot mode or with code 0.
    if (!IsBootMode(static_cast<Series>(session.job.SeriesCode)) || session.job.SeriesCode == 0)
        return false;
    return options.Backup || ReadSwitch(session.settings, "Down", "Backup") ||
           (session.released && session.released->Backup);
}

std::optional<KeptFirmware> KeepOldFirmware(Station& station, const CliOptions& options,
                                            const std::filesystem::path& folder) {
    Session& session = station.at(0).session();
    session.log.AddMessage(session.frmMain.BackupReading + std::string(kCrLf));
    RunRequest request;
    request.Kind = RunKind::Backup;
    request.File = folder;
    // A start that fails skips the serving loop, and the result check below decides the outcome.
    if (station.StartKind(0, request) == StartResult::Started)
        ServeStation(station, station.clock(), options.TimeoutSeconds);
    const std::optional<BackupResult>& backup = station.at(0).Results().Backup;
    if (!backup || !backup->Kept()) return std::nullopt;
    return KeptFirmware{backup->File, backup->Sha256};
}

}  // namespace qz::cli
