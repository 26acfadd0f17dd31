/*
 * Keeps the controller's identity in a journal around a run's erase, so that a run cut off
 * afterwards can be found again. Before a start, AddInterruptedRun looks up the device's open run
 * and puts it in the plan. EraseStarting then appends a line with the identity, the device and the
 * file, and RunEnded appends the matching end. The two are tied by runId_, which is set only once
 * the first line has been written.
 */
#include "IdentityJournaling.h"

#include "bootmode/BootModeLink.h"
#include "config/Text.h"
#include "ports/PortListing.h"
#include "record/RunRecord.h"

namespace qz {

JournalDevice JournalDeviceOf(const std::string& device) {
    JournalDevice d;
    d.Device = device;
    if (const auto info = DescribeSerialDevice("/", device)) {
        d.ById = info->ById;
        d.AdapterSerial = info->SerialNumber;
    }
    return d;
}

std::optional<InterruptedRun> FindInterruptedRun(const std::filesystem::path& journal,
                                                 const std::string& device) {
    if (device.empty()) return std::nullopt;
    const std::optional<JournalEntry> open =
        OpenRunOn(ReadJournal(journal), JournalDeviceOf(device));
    if (!open) return std::nullopt;
    InterruptedRun run;
    run.RunId = open->RunId;
    run.TimeUtc = open->TimeUtc;
    run.Identity = *ParseIdentityHex(open->IdentityHex);
    run.HwVersionLow = open->HwVersionLow;
    run.HwVersionHigh = open->HwVersionHigh;
    return run;
}

// Other series and modes leave the plan untouched. Call it before the start, because EraseStarting
// compares plan.Interrupted with the identity the link reports.
void AddInterruptedRun(RunPlan& plan, const std::filesystem::path& journal) {
    if (!IsBootMode(plan.series) || plan.mode != DownloadMode::Normal) return;
    plan.Interrupted = FindInterruptedRun(journal, plan.Device);
}

void IdentityJournalKeeper::Append(const JournalEntry& entry) {
    const std::string error = AppendJournalEntry(journal_, entry);
    if (error.empty()) return;
    appendFailed_ = true;
    session_.log.AddMessage(session_.frmMain.JournalWriteFail + error + std::string(kCrLf));
}

void IdentityJournalKeeper::EraseStarting(const RunPlan& plan, const Effect& known) {
    // Cleared first, so that a failed append cannot leave an earlier run's ids for RunEnded to
    // close.
    runId_.clear();
    resumes_.clear();
    appendFailed_ = false;
    identityHex_ = HexBytes(known.bytes.data(), known.bytes.size());

    JournalEntry e;
    e.RunId = NewJournalRunId();
    e.TimeUtc = UtcTimeText(NowEpochMs());
    e.Event = kJournalEraseStarted;
    e.Host = HostName();
    const JournalDevice device = JournalDeviceOf(plan.Device);
    e.Device = device.Device;
    e.ById = device.ById;
    e.AdapterSerial = device.AdapterSerial;
    e.Series = "QZ" + Dec(plan.SeriesCode());
    e.IdentityHex = identityHex_;
    e.HwVersionLow = known.versionLow;
    e.HwVersionHigh = known.versionHigh;
    e.FileName = plan.DownloadFileName;
    e.FileSha256 = FileSha256(plan.DownloadFileName).value_or("");
    e.IdentityReservation = plan.IdentityReservation;
    e.BackupSha256 = backupSha256_;
    // The run continues the cut-off one when it goes on with the identity kept there (resumed,
    // or read back from a controller that the cut-off run left whole); once it finishes, that
    // one is finished too.
    if (plan.Interrupted && HexBytes(plan.Interrupted->Identity.data(),
                                     plan.Interrupted->Identity.size()) == identityHex_)
        e.Resumes = plan.Interrupted->RunId;
    if (session_.released) {
        e.JobName = session_.released->Name;
        e.JobVersion = session_.released->Version;
        e.JobSha256 = session_.released->JobSha256;
        e.JobKeyId = session_.released->SignerKeyId;
    }
    Append(e);
    // With no start line in the journal runId_ stays empty, and RunEnded then neither writes an
    // end nor names the journal as the place of the identity.
    if (appendFailed_) return;
    runId_ = e.RunId;
    resumes_ = e.Resumes;
}

void IdentityJournalKeeper::RunEnded(const RunPlan&, Outcome outcome, const LinkEngine& link) {
    if (runId_.empty()) return;
    // Emptied as it is read, so a second call for the same run writes nothing.
    const std::string runId = std::exchange(runId_, {});
    JournalEntry e;
    e.RunId = runId;
    e.TimeUtc = UtcTimeText(NowEpochMs());
    e.Event = kJournalEnded;
    e.Outcome = OutcomeName(outcome);
    Append(e);
    // When run B resumed run A and finished, the journal gets an end for B, then the same entry
    // under A's id with ResumedBy set to B. When B fails, A gets no end here.
    if (outcome == Outcome::Finished && !resumes_.empty()) {
        // The cut-off run is finished now.
        e.RunId = resumes_;
        e.ResumedBy = runId;
        Append(e);
    }
    resumes_.clear();
    const auto* bootMode = dynamic_cast<const BootModeLink*>(&link);
    // The cast gives null for a link of the other protocol, which has no erase block count to ask.
    if (outcome != Outcome::Finished && bootMode != nullptr && bootMode->EraseBlockNo() > 0) {
        session_.log.AddMessage(session_.frmMain.IdentityKept + "identity " + identityHex_ +
                                ", journal " + journal_.string() + std::string(kCrLf));
    }
}

}  // namespace qz
