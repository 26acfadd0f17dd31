// The record of a run of one position: what the run knows, gathered before the start and after the
// end, appended to the record file (qzdown --record, the station view).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "executor/DownloadControl.h"
#include "record/RunRecord.h"

namespace qz {

// The result of a run for its record: the outcome's name, "failed" for a start that did not lead
// to a run.
std::string RunResultName(StartResult start, std::optional<Outcome> outcome);

// The names of the release in a run's record: job name, version, the job file's SHA-256, the
// signer's key id and the trusted comment. Nothing changes without a released job.
void NameReleaseInRecord(const Session& session, RunRecord& record);

class RunRecorder {
  public:
    // Records into `file`; an empty path records nothing.
    explicit RunRecorder(std::filesystem::path file) : file_(std::move(file)) {}

    // Every message of the log; the last one that is not blank ends up in the record.
    void NoteMessage(std::string_view message);
    // Just before the start: the time, the port and device, the job and its file.
    void Begin(const Session& session, const DownloadControl& control, std::int64_t nowMs);
    // After the run (or the start that did not lead to one): appends the record. Empty on
    // success, else what went wrong.
    std::string Finish(const DownloadControl& control, StartResult start, std::int64_t nowMs);
    // The end of the run without the append: end time, result, bytes and identity.
    void Conclude(const DownloadControl& control, StartResult start, std::int64_t nowMs);

    // The record's result and cause named by the run itself (a look: "inspected", the connection
    // check: "doctor" and its cause code) instead of the outcome's name.
    void NameResult(std::string result, std::string cause = {}) {
        resultName_ = std::move(result);
        causeName_ = std::move(cause);
    }

    const RunRecord& Record() const { return record_; }

  private:
    std::string resultName_;
    std::string causeName_;
    std::filesystem::path file_;
    RunRecord record_;
    // On the station's clock.
    std::int64_t startedMs_ = 0;
    bool normalDownload_ = true;
    const Session* session_ = nullptr;  // the settings and texts of the run, for the store
};

}  // namespace qz
