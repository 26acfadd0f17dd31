// The record of a run of one position: what the run knows, gathered before the start and after the
// end, committed to the station's store ($XDG_STATE_HOME/qzdownsys/runs.sqlite) and appended to
// the record file (qzdown --record, the station view).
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
    // Appends to `file`, unless it is empty; `operatorName` (entered at the station, may be
    // empty) goes into the record; `store`: the run goes into the station's store as well.
    explicit RunRecorder(std::filesystem::path file, std::string operatorName = {},
                         bool store = false)
        : file_(std::move(file)), operator_(std::move(operatorName)), store_(store) {}

    // Every message of the log; the last one that is not blank ends up in the record.
    void NoteMessage(std::string_view message);
    // Where the controller's identity came from (IdentityOriginName), empty when not known.
    void NoteIdentityOrigin(std::string origin) { record_.IdentityOrigin = std::move(origin); }
    // Just before the start: the time, the port and device, the job and its file.
    void Begin(const Session& session, const DownloadControl& control, std::int64_t nowMs);
    // After the run (or the start that did not lead to one): stores and appends the record.
    // Empty on success, else what went wrong with either.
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
    std::string operator_;
    bool store_ = false;
    RunRecord record_;
    // On the station's clock.
    std::int64_t startedMs_ = 0;
    bool normalDownload_ = true;
    const Session* session_ = nullptr;  // the settings and texts of the run, for the store
};

}  // namespace qz
