// The old firmware kept before a download erases it: every flash block of the model read into a
// system file under the backups folder, named by the controller's identity and the time, which
// `qzdown --restore` downloads again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CliOptions.h"
#include "job/Session.h"
#include "station/Station.h"

namespace qz::cli {

// $XDG_STATE_HOME/qzdownsys/backups, or ~/.local/state/qzdownsys/backups.
std::filesystem::path DefaultBackupFolder();

// The run keeps a backup first: --backup, [Down] Backup=1, or a released job with Backup=1; only
// a normal or factory download of QZ1, QZ2 or QZ4.
bool BackupWanted(const Session& session, const CliOptions& options);

struct KeptFirmware {
    std::filesystem::path Path;
    std::string Sha256;  // of the backup file, 64 lower-case hexadecimal digits
};

// Reads what the prepared download of the station's first position will erase (every block of
// the model) and keeps it in `folder`, as a backup run of the position (no record of its own).
// Nothing, with the log saying why, when the read or the file failed: the download must not
// start then.
std::optional<KeptFirmware> KeepOldFirmware(Station& station, const CliOptions& options,
                                            const std::filesystem::path& folder);

}  // namespace qz::cli
