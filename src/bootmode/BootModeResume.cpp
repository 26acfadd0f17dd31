// An interrupted download: a controller whose erase was cut off reads blank where its version
// page, its identity page or its ID area were. The link names the journal run that was cut off
// and, when the plan resumes it, takes the identity and the hardware version kept from before
// that erase in place of the blank pages.
#include <algorithm>

#include "BootModeLink.h"
#include "config/HexNumber.h"
#include "config/Text.h"

namespace qz {

namespace {

const std::string kWideTildeV = " ～ V";

bool BlankPage(const Bytes& page) {
    return page.size() == bootmode::kPageSize &&
           std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// 16 upper-case hexadecimal digits, as the run record and the journal write an identity.
std::string IdentityHex(const IdentityBytes& id) {
    return HexBytes(id.data(), id.size());
}

}  // namespace

std::optional<IdentityBytes> BootModeLink::StandInIdentity() const {
    const RunPlan& job = plan();
    if (job.mode != DownloadMode::Normal) return std::nullopt;
    if (job.IdentityOverride) return job.IdentityOverride;
    if (job.Resume && job.Interrupted) return job.Interrupted->Identity;
    return std::nullopt;
}

bool BootModeLink::StandInVersion() const {
    const RunPlan& job = plan();
    return job.mode == DownloadMode::Normal && (job.Resume || job.IdentityOverride) &&
           job.Interrupted && job.Interrupted->HwVersionLow && job.Interrupted->HwVersionHigh;
}

bool BootModeLink::NoteInterrupted(const std::string& blankPage) {
    if (interruptedNoted_) return Ended();
    interruptedNoted_ = true;
    const RunPlan& job = plan();
    // The controller reads as an unfinished run of this device left it: nothing is erased over
    // it. With one such run, --resume continues it; with several, only the operator can tell
    // which controller this is.
    if (job.mode == DownloadMode::Normal && !job.Unfinished.empty()) {
        stoppedForUnfinished_ = true;
        if (job.Unfinished.size() == 1) {
            Stop(Outcome::Refused, texts().UnfinishedRunStopped +
                                       DescribeInterruptedRun(job.Unfinished.front()) +
                                       std::string(kCrLf));
            return true;
        }
        std::string runs;
        for (const InterruptedRun& run : job.Unfinished)
            runs += (runs.empty() ? "" : "; ") + DescribeInterruptedRun(run);
        Stop(Outcome::Refused, texts().UnfinishedRunsSeveral + runs + std::string(kCrLf));
        return true;
    }
    if (blankPage.empty()) return false;
    // A finished last run leaves a blank page when its range did not program it back.
    Log((job.LastRunFinished ? texts().BlankPageAfterFinished : texts().BlankPageNoJournal) +
        blankPage);
    return false;
}

bool BootModeLink::OnVersionPage(const Bytes& page) {
    versionKnown_ = true;
    if (!BlankPage(page)) return false;
    if (!StandInIdentity()) {
        // A stop leaves the version check out: nothing follows it.
        return NoteInterrupted("version page");
    }
    if (StandInVersion()) {
        plcVerLow_ = *plan().Interrupted->HwVersionLow;
        plcVerHigh_ = *plan().Interrupted->HwVersionHigh;
        Log(texts().ResumeVersionUsed + "V" + Dec(plcVerLow_) + kWideTildeV + Dec(plcVerHigh_));
        return false;
    }
    // No version of this controller is kept anywhere (an identity given by hand, or a journal
    // run that read none).
    versionKnown_ = false;
    Log(texts().ResumeVersionUnknown);
    return true;
}

void BootModeLink::OnIdentityPage(const Bytes& page) {
    if (!BlankPage(page)) return;
    const std::optional<IdentityBytes> identity = StandInIdentity();
    if (!identity) {
        if (NewController()) return;
        NoteInterrupted("identity page");
        return;
    }
    plcIdBytes_ = *identity;
    identityKnown_ = true;
    Log(texts().ResumeIdentityUsed + IdentityHex(plcIdBytes_));
}

bool BootModeLink::OnBlankCodeAccepted() {
    const std::optional<IdentityBytes> identity = StandInIdentity();
    if (!identity) {
        // A controller that reads as an unfinished run of this device left it stops here.
        if (plan().mode == DownloadMode::Normal && NoteInterrupted({})) return true;
        if (!NewController()) return false;
        WriteBackIdentity();
        return true;
    }
    // The ID area was erased with the rest: the version check and the identity write-back of
    // the refused blank code are made with what the journal kept.
    if (StandInVersion()) {
        plcVerLow_ = *plan().Interrupted->HwVersionLow;
        plcVerHigh_ = *plan().Interrupted->HwVersionHigh;
        versionKnown_ = true;
        if (!VersionAccepted()) {
            Stop(Outcome::Refused, VersionMismatchText());
            return true;
        }
        Log(texts().ResumeVersionUsed + "V" + Dec(plcVerLow_) + kWideTildeV + Dec(plcVerHigh_));
    }
    plcIdBytes_ = *identity;
    identityKnown_ = true;
    Log(texts().ResumeIdentityUsed + IdentityHex(plcIdBytes_));
    // The lock bits or the erase follow when the bytes are in the image.
    WriteBackIdentity();
    return true;
}

bool BootModeLink::NewController() {
    const RunPlan& job = plan();
    if (job.mode != DownloadMode::Normal || job.Interrupted || !job.Unfinished.empty() ||
        !job.NewIdentity)
        return false;
    plcIdBytes_ = *job.NewIdentity;
    identityKnown_ = true;
    return true;
}

void BootModeLink::WarnVersionPageUnprogrammed() {
    const std::uint8_t series = plan().SeriesCode();
    const bootmode::PageName page = bootmode::VersionPage(series);
    const std::int64_t pageAddress =
        std::int64_t{page.High} * 0x10000 + std::int64_t{page.Middle} * 0x100;
    const std::int64_t versionAt =
        pageAddress + static_cast<std::int64_t>(bootmode::VersionHighOffset(series));
    const std::int64_t first = vars().DownloadAddress;
    const std::int64_t length = vars().DownloadLength;
    if (first <= versionAt && versionAt + 2 <= first + length) return;
    Log(texts().VersionPageUnprogrammed + "0x" + Hex(static_cast<std::uint32_t>(pageAddress)));
}

void BootModeLink::NoteIdentityBeforeErase() {
    WarnVersionPageUnprogrammed();
    std::optional<std::uint8_t> low;
    std::optional<std::uint8_t> high;
    if (versionKnown_) {
        low = plcVerLow_;
        high = plcVerHigh_;
    }
    NoteIdentity(Bytes(plcIdBytes_.begin(), plcIdBytes_.end()), low, high);
}

}  // namespace qz
