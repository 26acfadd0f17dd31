#include "RunRecording.h"

#include "ports/PortListing.h"
#include "store/StationStore.h"

namespace qz {

std::string RunResultName(StartResult start, std::optional<Outcome> outcome) {
    // A start that succeeded but has no outcome yet also counts as failed, so the optional is read
    // only when it holds a value.
    if (start != StartResult::Started || !outcome) return "failed";
    return OutcomeName(*outcome);
}

void RunRecorder::NoteMessage(std::string_view message) {
    // Strips CR and LF only: "\r\nmessage 2\r\n" becomes "message 2". A message of nothing but
    // line ends leaves the previous text in place.
    const auto first = message.find_first_not_of("\r\n");
    if (first == std::string_view::npos) return;
    const auto last = message.find_last_not_of("\r\n");
    record_.LastMessage = std::string(message.substr(first, last - first + 1));
}

void RunRecorder::Begin(const Session& session, const DownloadControl& control,
                        std::int64_t nowMs) {
    startedMs_ = nowMs;
    const Job& job = session.job;
    normalDownload_ = job.DownMode != 0;
    if (file_.empty() && !store_) return;  // nothing to gather
    session_ = &session;
    RunRecord& r = record_;
    r.Operator = operator_;
    r.StartUtc = UtcTimeText(NowEpochMs());
    r.Host = HostName();
    r.ToolVersion = QZ_TOOL_VERSION;
    r.Port = "COM" + std::to_string(job.ComPort);
    r.Device = control.DeviceForPort(job.ComPort);
    if (const auto info = DescribeSerialDevice("/", r.Device)) r.AdapterSerial = info->SerialNumber;
    r.Series = SeriesName(job.SeriesCode);
    r.DownloadMode = normalDownload_ ? "normal" : "factory";
    r.FileName = job.DownloadFileName;
    std::error_code ec;
    const auto size = std::filesystem::file_size(job.DownloadFileName, ec);
    r.FileSize = ec ? 0 : static_cast<std::int64_t>(size);
    r.FileSha256 = FileSha256(job.DownloadFileName).value_or("");
    r.PlcAddress = static_cast<std::uint32_t>(job.PlcAddress);
    r.RangeStart = static_cast<std::uint32_t>(job.FileStartAddress);
    r.RangeEnd = static_cast<std::uint32_t>(job.FileEndAddress);
    r.Fast = job.FastLink;
    r.Verify = job.Verify;
    NameReleaseInRecord(session, r);
}

void NameReleaseInRecord(const Session& session, RunRecord& record) {
    if (!session.released) return;
    const ReleasedJob& r = *session.released;
    record.JobName = r.Name;
    record.JobVersion = r.Version;
    record.JobSha256 = r.JobSha256;
    record.JobKeyId = r.SignerKeyId;
    record.JobSignatureTrusted = r.SignatureTrusted;
    record.JobTrustedComment = r.TrustedComment;
}

std::string RunRecorder::Finish(const DownloadControl& control, StartResult start,
                                std::int64_t nowMs) {
    Conclude(control, start, nowMs);
    // In the station's store (and on its way to the fleet's) before the result is shown.
    const bool answered = control.engine() && control.engine()->Phase() != RunPhase::Connecting;
    const std::string stored = store_ && session_ ? StoreFinishedRun(record_, session_->settings,
                                                                     session_->frmMain, answered)
                                                  : std::string();
    const std::string appended = file_.empty() ? std::string() : AppendRunRecord(file_, record_);
    if (stored.empty() || appended.empty()) return stored + appended;
    return stored + "; " + appended;
}

void RunRecorder::Conclude(const DownloadControl& control, StartResult start, std::int64_t nowMs) {
    RunRecord& r = record_;
    r.EndUtc = UtcTimeText(NowEpochMs());
    r.DurationSeconds = static_cast<double>(nowMs - startedMs_) / 1000.0;
    r.Result = RunResultName(start, control.LastOutcome());
    // The stop message, also when the identity journal's line follows it in the log.
    if (start == StartResult::Started && control.LastOutcome())
        NoteMessage(control.LastStopMessage());
    // What was programmed: the file as the run read it at its start.
    if (start == StartResult::Started && !control.SnapshotSha256().empty()) {
        r.FileSha256 = control.SnapshotSha256();
        if (const MemoryImage* image = control.imageCopy()) r.FileSize = image->Length();
    }
    const LinkEngine* link = start == StartResult::Started ? control.engine() : nullptr;
    r.BytesProgrammed = link ? link->BytesAcknowledged() : 0;
    r.PagesSkipped = link ? link->PagesSkipped() : 0;
    // The identity page is read by a normal boot-mode download before the lock bits or the
    // erase, unless the controller took the blank code; a run that got past it holds the
    // controller's bytes.
    if (link && normalDownload_) {
        if (const std::optional<Bytes> id = link->ControllerIdentity())
            r.IdentityHex = HexBytes(id->data(), id->size());
    }
    if (!resultName_.empty()) r.Result = resultName_;
    if (!causeName_.empty()) r.Cause = causeName_;
}

}  // namespace qz
