#include "PositionRuns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "bootmode/FlashReadLink.h"
#include "config/Text.h"
#include "job/FlashImageFile.h"
#include "job/SystemFile.h"
#include "ports/DeviceCheck.h"
#include "protocol/MemoryImage.h"
#include "record/RunRecord.h"

namespace qz {

namespace {

const std::string kNewLine(kCrLf);

std::string PageList(const std::vector<std::int32_t>& pages) {
    std::string out;
    for (const std::int32_t page : pages) {
        if (!out.empty()) out += ", ";
        out += "0x" + Hex(static_cast<std::uint32_t>(page));
    }
    return out;
}

ParameterBlock BlockOf(const RunPlan& plan, const Job& job, bool whole) {
    ParameterBlock block{plan.SeriesCode(),  plan.PlcAddress,       job.LowVerAddress,
                         job.HighVerAddress, plan.FileStartAddress, plan.FileEndAddress};
    if (whole) {
        // Every block maps to the file offset equal to its address; the range is the blocks
        // above the fixed area.
        const std::vector<std::int32_t> pages = PagesToRead(plan, true);
        std::int32_t first = pages.front();
        if (bootmode::HasFixedArea(plan.SeriesCode()))
            for (const std::int32_t p : pages)
                if (p >= bootmode::kFixedAreaStart + bootmode::kFixedAreaLength) {
                    first = p;
                    break;
                }
        block.PlcAddress = first;
        block.FileStartAddress = first;
        block.FileEndAddress = pages.back() + static_cast<std::int32_t>(bootmode::kPageSize) - 1;
    }
    return block;
}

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

const char* RunKindName(RunKind kind) {
    switch (kind) {
        case RunKind::Download:
            return "download";
        case RunKind::Inspect:
            return "inspect";
        case RunKind::Read:
            return "read";
        case RunKind::Compare:
            return "compare";
        case RunKind::Backup:
            return "backup";
        case RunKind::Restore:
            return "restore";
        case RunKind::Doctor:
            return "doctor";
    }
    return "download";
}

bool IsLookResult(const std::string& result) {
    return result == "inspected" || result == "read" || result == "compared" ||
           result == "differs" || result == "doctor";
}

std::string WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool privateFile) {
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          privateFile ? 0600 : 0644);
    if (fd < 0) return std::strerror(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

bool SaveReadFlash(Session& session, const RunPlan& plan,
                   const std::map<std::int32_t, Bytes>& pages, const ControllerLook& look,
                   const std::string& path, bool whole, std::size_t imageLength, bool privateFile) {
    const FrmMainTexts& t = session.frmMain;
    ParameterBlock block = BlockOf(plan, session.job, whole);
    std::size_t length = imageLength;
    if (whole)
        length = std::max<std::size_t>(length, static_cast<std::size_t>(block.FileEndAddress) + 1);
    // The file declares the version range of the controller it was read from, in two bytes
    // behind everything that a download programs: the flash at the job's version offsets may be
    // outside what was read, or hold another firmware's bytes.
    length += length % 2;
    block.LowVerAddress = static_cast<std::int32_t>(length);
    block.HighVerAddress = static_cast<std::int32_t>(length + 1);
    std::optional<std::vector<std::uint8_t>> file = SystemFileFromFlash(pages, block, length + 2);
    if (file) {
        (*file)[length] = look.PlcVerLow.value_or(0);
        (*file)[length + 1] = look.PlcVerHigh.value_or(0xFF);
    }
    const std::string error =
        file ? WriteNewFile(path, *file, privateFile) : std::string("a page lies beyond the image");
    if (!error.empty()) {
        session.log.AddMessage(t.ReadFlashNotSaved + path + " (" + error + ")" + kNewLine);
        return false;
    }
    session.log.AddMessage(t.ReadFlashSaved + path + kNewLine);
    return true;
}

std::vector<std::int32_t> CompareWithFile(Session& session, const RunPlan& plan,
                                          const std::map<std::int32_t, Bytes>& pages,
                                          const MemoryImage& snapshot) {
    const FrmMainTexts& t = session.frmMain;
    const ParameterBlock block = BlockOf(plan, session.job, false);
    std::vector<FlashArea> areas = {{plan.PlcAddress, plan.DownloadLength()}};
    if (bootmode::HasFixedArea(plan.SeriesCode()))
        areas.push_back({bootmode::kFixedAreaStart, bootmode::kFixedAreaLength});
    const std::vector<std::uint8_t>& file = snapshot.bytes();
    const std::vector<std::uint8_t> image(
        file.begin(), file.begin() + static_cast<std::ptrdiff_t>(ReadLayout(file).ImageLength()));
    std::vector<std::int32_t> differing = PagesDifferingFromImage(pages, block, areas, image);
    if (differing.empty()) {
        session.log.AddMessage(t.CompareSame + Dec(static_cast<std::int64_t>(pages.size())) +
                               kNewLine);
    } else {
        session.log.AddMessage(t.CompareDiffers + PageList(differing) + kNewLine);
    }
    return differing;
}

BackupResult KeepBackup(Session& session, const RunPlan& plan,
                        const std::map<std::int32_t, Bytes>& pages, const ControllerLook& look,
                        const std::filesystem::path& folder, std::size_t imageLength) {
    const FrmMainTexts& t = session.frmMain;
    BackupResult result;
    result.Look = look;
    const Bytes identity = look.Identity.value_or(Bytes(8, 0));
    const std::filesystem::path path =
        folder / (HexBytes(identity.data(), identity.size()) + "-" + CompactUtcNow() + ".sys");
    if (!MakePrivateFolders(folder)) {
        session.log.AddMessage(t.BackupFailed + folder.string() + " (" + std::strerror(errno) +
                               ")" + kNewLine);
        return result;
    }
    if (!SaveReadFlash(session, plan, pages, look, path.string(), true, imageLength, true)) {
        session.log.AddMessage(t.BackupFailed + kNewLine);
        return result;
    }
    result.File = path;
    result.Sha256 = FileSha256(path).value_or("");
    session.log.AddMessage(t.BackupKept + path.string() + ", SHA-256 " + result.Sha256 + kNewLine);
    return result;
}

DoctorCause ReportDeviceCheck(const FrmMainTexts& t, const DeviceCheck& check, MessageLog& log) {
    switch (check.result) {
        case DeviceCheck::Result::Missing: {
            log.AddMessage(t.DoctorDeviceMissing + check.Device + kNewLine);
            if (check.Present.empty()) {
                log.AddMessage(t.DoctorNoDevices + kNewLine);
            } else {
                std::string list;
                for (const std::string& d : check.Present) list += (list.empty() ? "" : ", ") + d;
                log.AddMessage(t.DoctorDevicesThere + list + kNewLine);
            }
            return DoctorCause::DeviceMissing;
        }
        case DeviceCheck::Result::NoPermission:
            log.AddMessage(t.DoctorPermissionDenied + check.Node + " (" + check.Reason + ")" +
                           kNewLine);
            log.AddMessage((check.GroupNeedsNewLogin ? t.DoctorNewLogin + check.Group
                                                     : t.DoctorJoinGroup + check.Group + " $USER") +
                           kNewLine);
            log.AddMessage(t.DoctorUdevRule + UdevRuleFor(check.Group) + kNewLine);
            return DoctorCause::NoPermission;
        case DeviceCheck::Result::Held:
            log.AddMessage(t.DoctorBusy + check.HeldBy + kNewLine);
            log.AddMessage(t.DoctorBusyWhat + kNewLine);
            return DoctorCause::DeviceBusy;
        case DeviceCheck::Result::Ready:
            break;
    }
    log.AddMessage(
        t.DoctorDeviceOk + check.Device +
        (check.ById.empty() || check.ById == check.Device ? "" : " (" + check.ById + ")") +
        kNewLine);
    log.AddMessage(t.DoctorPermissionOk + kNewLine);
    log.AddMessage(t.DoctorBusyOk + kNewLine);
    return DoctorCause::Answers;
}

}  // namespace qz
