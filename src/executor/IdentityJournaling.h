// The identity journal of the executor's runs: the line before the first erase, the line at the
// end, the interrupted run of a device looked up before a start, and the log line that says
// where the identity of a run cut off after its erase is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "DownloadControl.h"
#include "record/IdentityJournal.h"

namespace qz {

// The device path, by-id link and adapter serial number that `device` has.
JournalDevice JournalDeviceOf(const std::string& device);

// A journal entry as the link takes it.
InterruptedRun InterruptedRunOf(const UnfinishedRun& run);

// Boot-mode plans of a normal download: the device's unfinished runs into plan.Unfinished, the
// only one of them into plan.Interrupted, and whether its last run finished. The link stops
// before its first erase when the controller reads as one of these runs left it (see
// BootModeLink::NoteInterrupted); every shell gets that from here.
void AddInterruptedRun(RunPlan& plan, const std::filesystem::path& journal);

// An identity given by the operator picks the unfinished run that kept it (the run then
// continues it, with its hardware version); nothing changes when none kept it.
void ChooseInterruptedRun(RunPlan& plan, const IdentityBytes& identity);

// Gives the unfinished run `runId` up: a discarded line goes into the journal, and the run is no
// longer offered. Empty on success, else why not (no such unfinished run, the journal cannot be
// written). `summary` (when given) gets the run as DescribeInterruptedRun names it.
std::string DiscardRun(const std::filesystem::path& journal, const std::string& runId,
                       std::string* summary = nullptr);

class IdentityJournalKeeper : public RunJournal {
  public:
    explicit IdentityJournalKeeper(Session& session,
                                   std::filesystem::path journal = DefaultIdentityJournalPath())
        : session_(session), journal_(std::move(journal)) {}

    void EraseStarting(const RunPlan& plan, const Effect& known,
                       const std::string& fileSha256) override;
    void RunEnded(const RunPlan& plan, Outcome outcome, const LinkEngine& link) override;

    const std::filesystem::path& path() const { return journal_; }
    // The SHA-256 of the backup taken before the next erase; it goes into its erase-started line.
    void SetBackupSha256(std::string sha256) { backupSha256_ = std::move(sha256); }

  private:
    void Append(const JournalEntry& entry);

    Session& session_;
    std::filesystem::path journal_;
    // The run whose erase-started line is in the journal, and the cut-off run it continues.
    std::string runId_;
    std::string identityHex_;
    std::vector<std::string> resumes_;
    std::string backupSha256_;
    bool appendFailed_ = false;
};

}  // namespace qz
