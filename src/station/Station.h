// The station core: N controllers of one job side by side in one event loop, each with its own
// session, port, executor, snapshot of the system file and run. It knows no terminal, window,
// poll() or QTimer: a shell waits for bytes at the ports (Position::port), for the presence
// source or for DueMs, whichever comes first, then calls Serve; what happens goes to the shell's
// presenter as typed events.
//
// A position owns its run's life: the plan (the settings, the job or the released job, the
// resume and identity options), the released job's check of the system file before the port
// opens, the interrupted run of its device, the identity journal, the run, its facts and, at
// the end, its record. One call starts it (Start). The station owns the line's rules on top:
// start on connect and wait for removal, retry the failed, the counters of the units. The line's
// commands and counters concern the positions with their own copy of the job (AddCopy); a
// shell's own position (Add, the window's controller) is started and stopped by its own
// commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DevicePresence.h"
#include "IdentityOrigin.h"
#include "PositionRuns.h"
#include "RunRecording.h"
#include "StationCounts.h"
#include "executor/DownloadControl.h"
#include "executor/IdentityJournaling.h"

namespace qz {

namespace release {
class JobIdentities;
}

// How the shells wait: the classic tick, and the longest wait of a loop that must still see a
// stop command or a time limit.
inline constexpr std::int64_t kTickMs = ClassicSchedule::kTickMs;

// How a position plans its runs; set once by the shell (Station::Configure).
struct PositionOptions {
    // The record of each run is appended here; empty: the record is kept in memory only.
    std::filesystem::path RecordFile;
    // The identity journal of the position's runs; none without it.
    std::optional<std::filesystem::path> JournalFile;
    // The boot rate asked for on the fast schedule (qzdown --baud).
    std::optional<int> BootRate;
    // Continue the device's interrupted run (qzdown --resume), or with these identity bytes
    // (--identity); the option's name goes into the refusal.
    bool Resume = false;
    std::optional<std::array<std::uint8_t, 8>> Identity;
    // Resume is asked of several controllers at once: a device without an unfinished run goes
    // on normally instead of refusing.
    bool ResumeWhereUnfinished = false;
    // A ModemManager note for the device goes into the log before each start.
    bool NoteModemManager = true;
    // The run programs its own copy of the system file and never writes the file (a backup
    // downloaded again keeps its bytes).
    bool LeaveFileUnwritten = false;
};

// What a position knows of its current or last run, from the executor and the link.
struct PositionFacts {
    bool Running = false;
    RunPhase Phase = RunPhase::Connecting;
    int ConnectAttempts = 0;
    std::int64_t ProgressDone = 0;
    std::int64_t ProgressTotal = 0;
    std::int64_t VerifyDone = 0;
    std::int64_t VerifyTotal = 0;
    std::int64_t BytesAcknowledged = 0;
    std::int64_t PagesSkipped = 0;
    // Hexadecimal, once read (normal QZ1/QZ2/QZ4 downloads); empty otherwise.
    std::string Identity;
    bool IdentityWritten = false;
    // Where the identity the controller goes on with comes from, once the run holds it (before
    // the erase); Unknown before.
    IdentityOrigin Origin = IdentityOrigin::Unknown;
    std::int64_t ElapsedMs = 0;
    // Percent of the bytes programmed, or of the read-back while verifying.
    int Percent() const;
};

// A position's state on the line: what a tile or a result line shows besides the run.
enum class LineState {
    Idle,
    Armed,        // start on connect: waits for its device
    RemoveFirst,  // its device was there when start on connect was armed, or the run is over:
                  // starts once the device has gone and come back
    Running,
};

// What a station reports, each event with the position it concerns.
// A run's snapshot as the station checks it before the port opens: the released job's check of
// its bytes, and a refusal (JobImageMissing) when the snapshot could not be read (`snapshot`
// null). Nothing without a released job.
std::optional<std::string> CheckRunSnapshot(const Session& session, const RunSnapshot* snapshot);

class StationPresenter {
  public:
    virtual ~StationPresenter() = default;
    // Every message of a position's log, as the message log gives it.
    virtual void Logged(std::size_t /*position*/, std::string_view /*message*/) {}
    // A start command ended: Started, or why no run began.
    virtual void StartDone(std::size_t /*position*/, StartResult /*result*/) {}
    // A start command is about to plan a run (a simulation puts the next controller on the
    // port; a shell names the day's record file).
    virtual void Starting(std::size_t /*position*/) {}
    // The run went into another step.
    virtual void PhaseChanged(std::size_t /*position*/, RunPhase /*phase*/) {}
    // The controller's identity was read (hexadecimal).
    virtual void IdentityRead(std::size_t /*position*/, const std::string& /*identity*/) {}
    // Where the identity the controller goes on with comes from, known before the erase (QZ1,
    // QZ2, QZ4): `identity` the one read or put in (hexadecimal), the value of the job's range a
    // factory download programs, empty for the file's own.
    virtual void IdentityOriginKnown(std::size_t /*position*/, const std::string& /*identity*/,
                                     IdentityOrigin /*origin*/) {}
    // The run of the position is over (or its start failed): its record (Position::Record) is
    // complete, the counters count it.
    virtual void Ended(std::size_t /*position*/) {}
    // The progress of the running positions may be shown: at most every 100 ms.
    virtual void ProgressDue(std::int64_t /*nowMs*/) {}
    // A position's line state or the counters changed (start on connect, removal, a run).
    virtual void LineChanged(std::size_t /*position*/) {}
    // A run of another kind than a download ended (just before Ended): what it found.
    virtual void Inspected(std::size_t /*position*/, const InspectResult& /*result*/) {}
    virtual void FlashRead(std::size_t /*position*/, const ReadResult& /*result*/) {}
    virtual void Compared(std::size_t /*position*/, const CompareResult& /*result*/) {}
    virtual void BackupDone(std::size_t /*position*/, const BackupResult& /*result*/) {}
    virtual void DoctorDone(std::size_t /*position*/, const DoctorResult& /*result*/) {}

    // Decisions, asked while the core waits for the answer.
    // The run stopped before its erase: the controller reads as one of `runs` (the device's
    // unfinished runs, newest first) left it. The id of the run to continue, which starts at once
    // (the only one as --resume continues it, one of several as --identity with its identity
    // does); empty: none now, and the runs wait on the position (Position::WaitingRuns) for the
    // shell's ContinueRun or DiscardRun. Nothing is taken without an answer.
    virtual std::string ContinueUnfinished(std::size_t /*position*/,
                                           const std::vector<InterruptedRun>& /*runs*/) {
        return {};
    }
    // A controller that passed in this station's life is about to be erased again: go on? A
    // no ends the run as refused before the erase; an explicit start of the position programs it.
    virtual bool ProgramAgain(std::size_t /*position*/, const std::string& /*identity*/) {
        return false;
    }
};

class Station {
  public:
    class Position : private RunJournal {
      public:
        Session& session() { return session_; }
        const Session& session() const { return session_; }
        SerialPort& port() { return port_; }
        DownloadControl& control() { return control_; }
        const DownloadControl& control() const { return control_; }
        // The device the position's port opens.
        std::string Device() const { return control_.DeviceForPort(session_.job.ComPort); }
        // The result of the last start command; when it was given and when its run ended.
        StartResult LastStart() const { return lastStart_; }
        // Why the last start was refused before the port opened (the released job's check of
        // the system file, the resume options); empty otherwise.
        const std::string& LastRefusal() const { return lastRefusal_; }
        // A position with its own copy of the job (AddCopy), which never writes the system file.
        bool HasOwnSession() const { return ownSession_ != nullptr; }
        std::int64_t StartedMs() const { return startedMs_; }
        std::int64_t EndedMs() const { return endedMs_; }
        // The record of the last run, complete once it ended; what went wrong with its store
        // row or its append (the run itself went on).
        const RunRecord& Record() const { return recorder_.Record(); }
        const std::string& RecordError() const { return recordError_; }
        const PositionOptions& Options() const { return options_; }
        // The plan that Prepare made for the next start; nullptr when none waits.
        const RunPlan* PreparedPlan() const {
            return planPrepared_ && prepared_ ? &*prepared_ : nullptr;
        }
        LineState Line() const { return line_; }
        // The unfinished runs of the device that the last run stopped for before its erase,
        // newest first, until the position starts again; empty otherwise.
        const std::vector<InterruptedRun>& WaitingRuns() const { return waiting_; }
        // The facts of the current or last run, at `nowMs`.
        PositionFacts Facts(std::int64_t nowMs) const;
        // The kind of the current or last run, and what a run of another kind than a download
        // found once it ended.
        RunKind Kind() const { return kind_; }
        const RunResults& Results() const { return results_; }

      private:
        friend class Station;
        Position(Station& station, std::size_t index, Session& session,
                 std::unique_ptr<Session> own, SerialPort& port,
                 std::unique_ptr<SerialPort> ownPort);
        void EraseStarting(const RunPlan& plan, const Effect& known,
                           const std::string& fileSha256) override;
        void RunEnded(const RunPlan& plan, Outcome outcome, const LinkEngine& link) override;

        Station& station_;
        std::size_t index_;
        std::unique_ptr<Session> ownSession_;
        std::unique_ptr<SerialPort> ownPort_;
        Session& session_;
        SerialPort& port_;
        DownloadControl control_;
        PositionOptions options_;
        std::unique_ptr<IdentityJournalKeeper> journal_;
        RunRecorder recorder_{{}};
        std::string recordError_;
        std::optional<RunPlan> prepared_;
        bool planPrepared_ = false;
        StartResult lastStart_ = StartResult::Started;
        std::string lastRefusal_;
        std::int64_t startedMs_ = 0;
        std::int64_t endedMs_ = 0;
        bool ended_ = true;
        std::optional<RunPhase> phaseShown_;
        bool identityShown_ = false;
        IdentityOrigin identityOrigin_ = IdentityOrigin::Unknown;
        bool allowRepeat_ = false;
        std::vector<InterruptedRun> waiting_;
        // The line: the unit on the position, counted once however often it is retried.
        LineState line_ = LineState::Idle;
        bool present_ = false;
        std::uint64_t unit_ = 0;
        // The run's kind and request, its plan, and what it found.
        RunKind kind_ = RunKind::Download;
        RunRequest request_;
        std::optional<RunPlan> runPlan_;
        std::optional<DoctorCause> refusedBySystem_;
        RunResults results_;
    };

    Station(Clock& clock, DeviceProbe& probe, StationPresenter& presenter);
    ~Station();

    // A position on the shell's own session and port (the window's one controller, a single
    // qzdown run): its identity write-back goes into the system file. The session's log goes to
    // the presenter from now on.
    Position& Add(Session& session, SerialPort& port);
    // A position with its own copy of `job` on its own port, for port `comPort`: it programs its
    // own snapshot and leaves the system file as it is.
    Position& AddCopy(const Session& job, int comPort, std::unique_ptr<SerialPort> port);
    // Removes every position with its own copy of the job (none of them may run); the shell's own
    // positions, which come first, and the counters stay.
    void Clear();
    // The presenter of one position instead of the station's (a view that shares the station
    // with a window); the progress goes to every presenter.
    void SetPresenterOf(std::size_t position, StationPresenter& presenter);
    StationPresenter& PresenterOf(std::size_t position) const;
    // How the position plans its runs, records them and keeps its journal.
    void Configure(std::size_t position, PositionOptions options);
    // The next runs of `position` program their own copy of the file (PositionOptions).
    void SetLeaveFileUnwritten(std::size_t position, bool leave);
    // The SHA-256 of the flash kept before the next run's erase, for its journal line.
    void SetBackupSha256(std::size_t position, std::string sha256);
    // Where the position's next records go (the station's file of the day).
    void SetRecordFile(std::size_t position, std::filesystem::path file);
    // The operator's name entered at the station, in the record and store row of every run
    // started from now on; empty: the settings' operator or the login name.
    void SetOperator(std::string name) { operator_ = std::move(name); }
    const std::string& Operator() const { return operator_; }
    // Whether the job is ready for a run; a start before is no command. Ready by default.
    void SetCanStart(std::function<bool()> canStart) { canStart_ = std::move(canStart); }

    std::size_t Size() const { return positions_.size(); }
    Position& at(std::size_t position) { return *positions_.at(position); }
    const Position& at(std::size_t position) const { return *positions_.at(position); }
    Clock& clock() { return clock_; }

    // The plan of the next start, made now: empty when it can start, else why not (the resume
    // options). Start makes it itself when it was not made before.
    std::string Prepare(std::size_t position);
    // The plan of a run that only reads the controller (a look, the connection check): the
    // settings' plan for the position's device, without the journal's runs or resume options.
    // It is marked ReadsOnly: its run is not put into the station's run store.
    std::optional<RunPlan> LookPlan(std::size_t position) const;

    // Commands. Start: the plan, the released job's check of the system file before the port
    // opens, the record's first half, the run; a plan given replaces the position's own. An
    // explicit start also programs a controller that passed before.
    StartResult Start(std::size_t position, std::optional<RunPlan> plan = std::nullopt);
    // A run of another kind on the position: a look that changes nothing (inspect, read,
    // compare; a backup before a download), the connection check, or the restore of a kept
    // backup (a download that never writes the system file). A look takes `plan`, else the plan
    // prepared for the next download (a backup), else the settings' plan for the device
    // (LookPlan); the connection check knocks on the classic schedule, after the system's checks
    // of the device. Its record names the kind's result ("inspected", "read", "compared",
    // "differs", "doctor" with its cause; a backup writes none), and the presenter hears the
    // typed result before Ended. Nothing when no plan can be made.
    std::optional<StartResult> StartKind(std::size_t position, RunRequest request,
                                         std::optional<RunPlan> plan = std::nullopt);
    void StartAll();
    // The download command's stop, with its DownLoadStop text.
    void Stop(std::size_t position);
    void StopAll();
    // Ends the position's run with `message` (CR LF added) and `outcome`.
    void StopWith(std::size_t position, const std::string& message, Outcome outcome);
    // Continues the waiting run `runId` (Position::WaitingRuns): the only one as --resume
    // continues it, one of several as --identity with its identity does. A run that is no longer
    // unfinished in the journal is refused (LastRefusal).
    StartResult ContinueRun(std::size_t position, const std::string& runId);
    // Gives the unfinished run `runId` of the position's journal up, as qzdown --discard-run does;
    // it no longer waits. Empty on success, else why not.
    std::string DiscardRun(std::size_t position, const std::string& runId);

    // The line's rules.
    // A controller that passed in this station's life is asked about (ProgramAgain) before its
    // erase when it comes again; off by default.
    void SetAskBeforeRepeat(bool on) { askBeforeRepeat_ = on; }
    // Start on connect with `presence` telling which devices are there: every device present now
    // must go first; a position starts when its device appears, and after its run waits for the
    // device to go. Off: the positions are idle.
    void SetStartOnConnect(bool on, DevicePresence* presence);
    bool StartOnConnect() const { return presence_ != nullptr; }
    // Start on connect: the position starts when its device comes next.
    void Arm(std::size_t position);
    // Start on connect: whether the position's device is there now.
    bool DevicePresent(std::size_t position) const;
    // The presence source's descriptor for the loop's wait; -1 when there is none.
    int PresenceDescriptor() const { return presence_ ? presence_->Descriptor() : -1; }
    // Looks at the devices now (the presence source's descriptor was readable, or its look is
    // due): starts the armed positions whose device came, arms those whose device went.
    void LookForDevices();
    // Starts the positions whose last run failed (or whose start did not lead to a run).
    void RetryFailed();
    // The units of today (from the record file at Configure, then this station's runs) and
    // those since the station was made.
    const StationCounts& Today() const { return today_; }
    const StationCounts& SinceStart() const { return sinceStart_; }
    // The day's counters read again from `file` (records of the local day of `localDay`,
    // "YYYY-MM-DD").
    void CountToday(const std::filesystem::path& file, const std::string& localDay);

    // The loop's side.
    bool Running() const;
    // The earliest time a running position is due without bytes; nothing when none runs.
    std::optional<std::int64_t> NextWakeMs() const;
    // When the loop must call Serve (or LookForDevices) at the latest: the positions' wake-ups,
    // now for bytes already waiting at a fast run's port, a simulated port's next bytes, and the
    // presence source's next look; nothing when nothing is due.
    std::optional<std::int64_t> DueMs(std::int64_t nowMs) const;
    // Serves every running position (each takes what its port holds, and its due time), then
    // reports the runs that ended and, at most every 100 ms, the progress; looks for devices
    // when that is due.
    void Serve();
    // Reports the runs that ended outside Serve (a stop command, a start that failed).
    void ReportEnds();

  private:
    StartResult StartRun(std::size_t index, std::optional<RunPlan> plan, bool explicitStart,
                         RunKind kind = RunKind::Download);
    // A run of another kind than a download ended: its results, logged, and its record's name.
    void ConcludeKind(Position& p);
    std::optional<RunPlan> MakePlan(Position& p, std::string& refusal);
    void Finish(std::size_t index);
    void ReportFacts(std::size_t index);
    void NoteIdentityOrigin(std::size_t index, const std::string& read);
    std::string UnitOf(Position& p, const std::string& identity);

    Clock& clock_;
    DeviceProbe& probe_;
    StationPresenter& presenter_;
    std::vector<StationPresenter*> presenters_;
    std::vector<std::unique_ptr<Position>> positions_;
    std::int64_t progressShownMs_ = 0;
    bool askBeforeRepeat_ = false;
    std::set<std::string> passed_;
    DevicePresence* presence_ = nullptr;
    std::int64_t nextLookMs_ = 0;
    StationCounts today_;
    StationCounts sinceStart_;
    std::uint64_t nextUnit_ = 1;
    std::string todayDay_;
    std::function<bool()> canStart_ = [] { return true; };
    // The identities of the released job in use, when it hands each controller one.
    std::shared_ptr<release::JobIdentities> identities_;
    std::string operator_;
};

// The name of a start result in reports: "started", "port_absent", "port_open_failed",
// "file_open_failed", "bad_series".
const char* StartResultName(StartResult result);
// The name of a run phase in reports: "connecting", "preparing", "erasing", "programming",
// "verifying".
const char* RunPhaseName(RunPhase phase);

}  // namespace qz
