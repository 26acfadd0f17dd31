// The station core: N controllers of one job side by side in one event loop, each with its own
// session, port, executor, snapshot of the system file and run. It knows no terminal, window,
// poll() or QTimer: a shell waits for bytes at the ports (Position::port) or for NextWakeMs,
// whichever comes first, then calls Serve; what happens goes to the shell's presenter.
//
// Per position: start one, stop one; for all: start all, stop all. A later view with one tile
// per position drives the same commands and listens to the same events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DownloadControl.h"

namespace qz {

// What a station reports, each event with the position it concerns.
class StationPresenter {
  public:
    virtual ~StationPresenter() = default;
    // A message of the log of a position with its own session (AddCopy), as the message log
    // gives it; a position on the shell's session logs where the shell's log goes.
    virtual void Logged(std::size_t /*position*/, std::string_view /*message*/) {}
    // A start command ended: Started, or why no run began.
    virtual void StartDone(std::size_t /*position*/, StartResult /*result*/) {}
    // The run of the position is over (or its start failed): the outcome and the last message
    // are the executor's (LastOutcome, LastStopMessage), the snapshot its imageCopy.
    virtual void Ended(std::size_t /*position*/) {}
    // The progress of the running positions may be shown: at most every 100 ms.
    virtual void ProgressDue(std::int64_t /*nowMs*/) {}
};

class Station {
  public:
    class Position {
      public:
        Session& session() { return session_; }
        const Session& session() const { return session_; }
        SerialPort& port() { return port_; }
        DownloadControl& control() { return control_; }
        const DownloadControl& control() const { return control_; }
        // The result of the last start command; when it was given and when its run ended.
        StartResult LastStart() const { return lastStart_; }
        // Why the snapshot check refused the last start (FileOpenFailed); empty otherwise.
        const std::string& LastRefusal() const { return lastRefusal_; }
        // A position with its own copy of the job (AddCopy), which never writes the system file.
        bool HasOwnSession() const { return ownSession_ != nullptr; }
        std::int64_t StartedMs() const { return startedMs_; }
        std::int64_t EndedMs() const { return endedMs_; }

      private:
        friend class Station;
        Position(Session& session, std::unique_ptr<Session> own, SerialPort& port,
                 std::unique_ptr<SerialPort> ownPort, Clock& clock, DeviceProbe& probe)
            : ownSession_(std::move(own)),
              ownPort_(std::move(ownPort)),
              session_(session),
              port_(port),
              control_(session, port, clock, probe) {}

        std::unique_ptr<Session> ownSession_;
        std::unique_ptr<SerialPort> ownPort_;
        Session& session_;
        SerialPort& port_;
        DownloadControl control_;
        StartResult lastStart_ = StartResult::Started;
        std::string lastRefusal_;
        std::int64_t startedMs_ = 0;
        std::int64_t endedMs_ = 0;
        bool ended_ = true;
    };

    Station(Clock& clock, DeviceProbe& probe, StationPresenter& presenter);

    // A position on the shell's own session and port (the window's one controller, a single
    // qzdown run): its identity write-back goes into the system file.
    Position& Add(Session& session, SerialPort& port);
    // A position with its own copy of `job` on its own port, for port `comPort`: it programs its
    // own snapshot and leaves the system file as it is.
    Position& AddCopy(const Session& job, int comPort, std::unique_ptr<SerialPort> port);

    std::size_t Size() const { return positions_.size(); }
    Position& at(std::size_t position) { return *positions_.at(position); }
    const Position& at(std::size_t position) const { return *positions_.at(position); }

    // Judges the system file a run is about to program, read once at its start and before its
    // port opens: the snapshot (nullptr when the file cannot be read whole) is what the run then
    // programs. A text refuses the start (FileOpenFailed, the text in LastRefusal) with the port
    // left closed. Without a check the run reads its file itself, as it always did. The check may
    // complete the plan and the snapshot (a released job's identity for the controller).
    using SnapshotCheck =
        std::function<std::optional<std::string>(const Session&, RunPlan&, RunSnapshot*)>;
    void SetSnapshotCheck(SnapshotCheck check) { snapshotCheck_ = std::move(check); }

    // Commands. Start resolves the plan from the position's session when none is given.
    StartResult Start(std::size_t position, std::optional<RunPlan> plan = std::nullopt);
    void StartAll();
    // The download command's stop, with its DownLoadStop text.
    void Stop(std::size_t position);
    void StopAll();
    // Ends the position's run with `message` (CR LF added) and `outcome`.
    void StopWith(std::size_t position, const std::string& message, Outcome outcome);

    // The loop's side.
    bool Running() const;
    // The earliest time a running position is due without bytes; nothing when none runs.
    std::optional<std::int64_t> NextWakeMs() const;
    // Serves every running position (each takes what its port holds, and its due time), then
    // reports the runs that ended and, at most every 100 ms, the progress.
    void Serve();
    // Reports the runs that ended outside Serve (a stop command, a start that failed).
    void ReportEnds();

  private:
    Clock& clock_;
    DeviceProbe& probe_;
    StationPresenter& presenter_;
    std::vector<std::unique_ptr<Position>> positions_;
    std::int64_t progressShownMs_ = 0;
    SnapshotCheck snapshotCheck_;
};

}  // namespace qz
