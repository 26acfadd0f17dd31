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

// The run of `device` in `journal` that has no end, as the link takes it.
std::optional<InterruptedRun> FindInterruptedRun(const std::filesystem::path& journal,
                                                 const std::string& device);

// Boot-mode plans: the device's interrupted run into plan.Interrupted.
void AddInterruptedRun(RunPlan& plan, const std::filesystem::path& journal);

class IdentityJournalKeeper : public RunJournal {
  public:
    explicit IdentityJournalKeeper(Session& session,
                                   std::filesystem::path journal = DefaultIdentityJournalPath())
        : session_(session), journal_(std::move(journal)) {}

    void EraseStarting(const RunPlan& plan, const Effect& known) override;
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
    std::string resumes_;
    std::string backupSha256_;
    bool appendFailed_ = false;
};

}  // namespace qz
