#include "KeepOldFirmware.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "LookAtController.h"
#include "RunLoop.h"
#include "config/Text.h"
#include "job/SystemFile.h"
#include "record/IdentityJournal.h"
#include "record/RunRecord.h"

namespace qz::cli {

namespace {

const std::string kNewLine(kCrLf);

// Makes the folders up to `folder`, each new one with mode 0700: the backups hold firmware and
// identities.
bool MakePrivateFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
    if (!MakePrivateFolders(folder.parent_path())) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// "20270102T150203Z"
std::string CompactUtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

std::filesystem::path DefaultBackupFolder() {
    // Beside the identity journal, whose runs name their backups.
    return DefaultIdentityJournalPath().parent_path() / "backups";
}

bool BackupWanted(const Session& session, const CliOptions& options) {
    if (!IsBootMode(static_cast<Series>(session.job.SeriesCode)) || session.job.SeriesCode == 0)
        return false;
    return options.Backup || ReadSwitch(session.settings, "Down", "Backup") ||
           (session.released && session.released->Backup);
}

std::optional<KeptFirmware> KeepOldFirmware(Session& session, SerialPort& port, Clock& clock,
                                            DeviceProbe& probe, const RunPlan& plan,
                                            const CliOptions& options,
                                            const std::filesystem::path& folder) {
    const FrmMainTexts& t = session.frmMain;
    // The backup's station borrows the session's log while it reads; the download's position
    // takes it back after.
    struct LogBack {
        MessageLog& log;
        std::function<void(std::string_view)> onMessage = log.OnMessage();
        ~LogBack() { log.SetOnMessage(std::move(onMessage)); }
    } logBack{session.log};
    PrintingPresenter printing;
    Station station(clock, probe, printing);
    Station::Position& position = station.Add(session, port);
    OverrideDevice(position.control(), session.job.ComPort, options.Device);
    session.log.AddMessage(t.BackupReading + kNewLine);

    const StartResult start =
        ServeLook(station, plan, {PagesToRead(plan, true)}, nullptr, options.TimeoutSeconds);
    const DownloadControl& control = position.control();
    const auto* look = dynamic_cast<const FlashReadLink*>(control.engine());
    if (start != StartResult::Started || control.LastOutcome() != Outcome::Finished ||
        look == nullptr) {
        session.log.AddMessage(t.BackupFailed + kNewLine);
        return std::nullopt;
    }
    const IdentityBytes identity = look->Identity().value_or(IdentityBytes{});
    const std::filesystem::path path =
        folder / (HexBytes(identity.data(), identity.size()) + "-" + CompactUtcNow() + ".sys");
    if (!MakePrivateFolders(folder)) {
        session.log.AddMessage(t.BackupFailed + folder.string() + " (" + std::strerror(errno) +
                               ")" + kNewLine);
        return std::nullopt;
    }
    if (!SaveReadFlash(session, plan, *look, path.string(), true,
                       ReadLayout(control.imageCopy()->bytes()).ImageLength(), true)) {
        session.log.AddMessage(t.BackupFailed + kNewLine);
        return std::nullopt;
    }
    KeptFirmware kept{path, FileSha256(path).value_or("")};
    session.log.AddMessage(t.BackupKept + path.string() + ", SHA-256 " + kept.Sha256 + kNewLine);
    return kept;
}

}  // namespace qz::cli
