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
    return job.mode == DownloadMode::Normal && job.Resume && job.Interrupted &&
           job.Interrupted->HwVersionLow && job.Interrupted->HwVersionHigh;
}

void BootModeLink::NoteInterrupted(const std::string& blankPage) {
    if (interruptedNoted_) return;
    interruptedNoted_ = true;
    if (const std::optional<InterruptedRun>& run = plan().Interrupted) {
        Log(texts().InterruptedRunFound + "run " + run->TimeUtc + ", identity " +
            IdentityHex(run->Identity));
    } else if (!blankPage.empty()) {
        Log(texts().BlankPageNoJournal + blankPage);
    }
}

bool BootModeLink::OnVersionPage(const Bytes& page) {
    versionKnown_ = true;
    if (!BlankPage(page)) return false;
    if (!StandInIdentity()) {
        NoteInterrupted("version page");
        return false;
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
        if (plan().mode == DownloadMode::Normal && plan().Interrupted) NoteInterrupted({});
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
    if (job.mode != DownloadMode::Normal || job.Interrupted || !job.NewIdentity) return false;
    plcIdBytes_ = *job.NewIdentity;
    identityKnown_ = true;
    return true;
}

void BootModeLink::NoteIdentityBeforeErase() {
    std::optional<std::uint8_t> low;
    std::optional<std::uint8_t> high;
    if (versionKnown_) {
        low = plcVerLow_;
        high = plcVerHigh_;
    }
    NoteIdentity(Bytes(plcIdBytes_.begin(), plcIdBytes_.end()), low, high);
}

}  // namespace qz
