#include "IdentityJournaling.h"

#include <algorithm>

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

InterruptedRun InterruptedRunOf(const UnfinishedRun& open) {
    InterruptedRun run;
    run.RunId = open.Started.RunId;
    run.TimeUtc = open.Started.TimeUtc;
    run.Outcome = open.LastOutcome;
    run.Identity = *ParseIdentityHex(open.Started.IdentityHex);
    run.HwVersionLow = open.Started.HwVersionLow;
    run.HwVersionHigh = open.Started.HwVersionHigh;
    return run;
}

void AddInterruptedRun(RunPlan& plan, const std::filesystem::path& journal) {
    plan.Unfinished.clear();
    plan.SameIdentityRuns.clear();
    plan.Interrupted.reset();
    plan.LastRunFinished = false;
    if (!IsBootMode(plan.series) || plan.mode != DownloadMode::Normal || plan.Device.empty())
        return;
    const std::vector<JournalEntry> entries = ReadJournal(journal);
    const JournalDevice device = JournalDeviceOf(plan.Device);
    // Runs that kept the same identity are one controller cut off more than once: the newest
    // stands for them, and a finished run closes them all.
    for (const UnfinishedRun& open : UnfinishedRunsOn(entries, device)) {
        InterruptedRun run = InterruptedRunOf(open);
        const bool seen =
            std::any_of(plan.Unfinished.begin(), plan.Unfinished.end(),
                        [&run](const InterruptedRun& r) { return r.Identity == run.Identity; });
        if (seen) {
            plan.SameIdentityRuns.push_back(std::move(run));
        } else {
            plan.Unfinished.push_back(std::move(run));
        }
    }
    if (plan.Unfinished.size() == 1) plan.Interrupted = plan.Unfinished.front();
    plan.LastRunFinished = LastRunFinishedOn(entries, device);
}

void ChooseInterruptedRun(RunPlan& plan, const IdentityBytes& identity) {
    for (const InterruptedRun& run : plan.Unfinished) {
        if (run.Identity == identity) {
            plan.Interrupted = run;
            return;
        }
    }
}

std::string DiscardRun(const std::filesystem::path& journal, const std::string& runId,
                       std::string* summary) {
    std::string error;
    const std::vector<JournalEntry> entries = ReadJournal(journal, &error);
    if (!error.empty()) return error;
    const std::optional<JournalEntry> open = FindUnfinishedRun(entries, runId);
    if (!open)
        return "the identity journal " + journal.string() + " holds no unfinished run " + runId;
    if (summary != nullptr) {
        UnfinishedRun described{*open, {}};
        for (const JournalEntry& e : entries)
            if (e.Event == kJournalEnded && e.RunId == runId) described.LastOutcome = e.Outcome;
        *summary = DescribeInterruptedRun(InterruptedRunOf(described));
    }
    JournalEntry e;
    e.RunId = runId;
    e.TimeUtc = UtcTimeText(NowEpochMs());
    e.Event = kJournalDiscarded;
    e.Host = HostName();
    return AppendJournalEntry(journal, e);
}

void IdentityJournalKeeper::Append(const JournalEntry& entry) {
    const std::string error = AppendJournalEntry(journal_, entry);
    if (error.empty()) return;
    appendFailed_ = true;
    session_.log.AddMessage(session_.frmMain.JournalWriteFail + error + std::string(kCrLf));
}

void IdentityJournalKeeper::EraseStarting(const RunPlan& plan, const Effect& known,
                                          const std::string& fileSha256) {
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
    e.FileSha256 = fileSha256;
    e.IdentityReservation = plan.IdentityReservation;
    e.BackupSha256 = backupSha256_;
    // The run continues the cut-off one when it goes on with the identity kept there (resumed,
    // or read back from a controller that the cut-off run left whole); once it finishes, that
    // one is finished too.
    for (const InterruptedRun& run : plan.Unfinished) {
        if (HexBytes(run.Identity.data(), run.Identity.size()) != identityHex_) continue;
        e.Resumes = run.RunId;
        break;
    }
    if (session_.released) {
        e.JobName = session_.released->Name;
        e.JobVersion = session_.released->Version;
        e.JobSha256 = session_.released->JobSha256;
        e.JobKeyId = session_.released->SignerKeyId;
    }
    Append(e);
    if (appendFailed_) return;
    runId_ = e.RunId;
    resumes_.clear();
    if (!e.Resumes.empty()) {
        resumes_.push_back(e.Resumes);
        // The older runs of the same controller end with it.
        for (const InterruptedRun& run : plan.SameIdentityRuns)
            if (HexBytes(run.Identity.data(), run.Identity.size()) == identityHex_)
                resumes_.push_back(run.RunId);
    }
}

void IdentityJournalKeeper::RunEnded(const RunPlan&, Outcome outcome, const LinkEngine& link) {
    if (runId_.empty()) return;
    const std::string runId = std::exchange(runId_, {});
    // A link without blocks erases as it goes; a boot-mode link names the block it reached.
    const int block = link.EraseBlock();
    JournalEntry e;
    e.RunId = runId;
    e.TimeUtc = UtcTimeText(NowEpochMs());
    e.Event = kJournalEnded;
    e.Outcome = OutcomeName(outcome);
    // A run that ended before its first erase left the controller as it was.
    e.Erased = block < 0 || block > 0;
    Append(e);
    e.Erased.reset();
    if (outcome == Outcome::Finished) {
        // The cut-off runs are finished now.
        for (const std::string& resumed : resumes_) {
            e.RunId = resumed;
            e.ResumedBy = runId;
            Append(e);
        }
    }
    resumes_.clear();
    if (outcome != Outcome::Finished && block > 0) {
        session_.log.AddMessage(session_.frmMain.IdentityKept + "identity " + identityHex_ +
                                ", journal " + journal_.string() + std::string(kCrLf));
    }
}

}  // namespace qz
