// The old firmware kept before a download erases it: every flash block of the model read into a
// system file under the backups folder, named by the controller's identity and the time, which
// `qzdown --restore` downloads again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CliOptions.h"
#include "job/Session.h"
#include "link/Clock.h"
#include "link/DeviceProbe.h"
#include "link/SerialPort.h"
#include "protocol/RunPlan.h"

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

// Reads what the download of `plan` will erase (every block of the model) on `port` and keeps it
// in `folder`, on a station of its own (no record, no journal). Nothing, with the log saying
// why, when the read or the file failed: the download must not start then.
std::optional<KeptFirmware> KeepOldFirmware(Session& session, SerialPort& port, Clock& clock,
                                            DeviceProbe& probe, const RunPlan& plan,
                                            const CliOptions& options,
                                            const std::filesystem::path& folder);

}  // namespace qz::cli
