// The executor of download runs: it owns the port, the system file, the clock and the timers of
// a run, starts and ends runs, feeds the link of the job's series with the bytes of every tick
// and runs the effects the link gives back. It is the only code that writes to the port or the
// system file. The window and the command-line tool drive the same executor; several can run
// side by side, each with its own port, file and link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RunPlanning.h"
#include "job/Session.h"
#include "link/Clock.h"
#include "link/DeviceProbe.h"
#include "link/SerialPort.h"
#include "link/SystemFileHandle.h"
#include "protocol/LinkEngine.h"
#include "protocol/MemoryImage.h"

namespace qz {

// The two 100 ms timers of the main window.
enum class Timer { QZ124CommTime, QZ68CommTime };

// The shell's timers (QTimer in the program, flags in tests): the tick timers of the two links,
// and one wake-up at a given time for the end of a pause.
class TimerControl {
  public:
    virtual ~TimerControl() = default;
    virtual void SetTimerEnabled(Timer timer, bool enabled) = 0;
    // At `atMs` on the executor's clock the shell calls WakeUp; nothing pends after a nullopt.
    virtual void WakeAt(std::optional<std::int64_t> atMs) = 0;
};

// Timers as flags, for a shell whose own loop asks which timer runs and when to wake (qzdown,
// the tests).
class FlagTimers : public TimerControl {
  public:
    void SetTimerEnabled(Timer timer, bool enabled) override {
        (timer == Timer::QZ124CommTime ? qz124 : qz68) = enabled;
    }
    void WakeAt(std::optional<std::int64_t> atMs) override { wake = atMs; }
    bool qz124 = false;
    bool qz68 = false;
    std::optional<std::int64_t> wake;
};

// Where a run's identity is kept before its erase (the identity journal): told when the link
// knows the controller's identity before the first erase, and when the run ends, after its stop
// message.
class RunJournal {
  public:
    virtual ~RunJournal() = default;
    // `known` is the link's IdentityKnown effect.
    virtual void EraseStarting(const RunPlan& plan, const Effect& known) = 0;
    virtual void RunEnded(const RunPlan& plan, Outcome outcome, const LinkEngine& link) = 0;
};

// Why a start did not lead to a run.
enum class StartResult {
    Started,
    PortAbsent,      // the presence check failed
    PortOpenFailed,  // opening the port failed
    FileOpenFailed,  // the system file could not be opened
    BadSeries,       // no protocol for the series code
};

class DownloadControl {
  public:
    DownloadControl(Session& session, SerialPort& port, Clock& clock, TimerControl& timers,
                    DeviceProbe& probe);
    ~DownloadControl();

    // Which device port k (1 to 8) opens: [COM] "Device<k>", else "/dev/ttyS<k-1>". A shell can
    // map ports to other devices for one program run (the command-line tool's --device). Empty
    // for a stored name longer than the settings reader's 127 bytes: a start then refuses the
    // port with the DeviceNameTooLong text.
    std::string DeviceForPort(int port) const;
    void SetDeviceOverride(std::function<std::string(int port)> override) {
        deviceOverride_ = std::move(override);
    }

    // Makes the link of a run from its plan; the boot-mode or handshake link unless replaced
    // (tests put a stand-in here).
    using EngineFactory =
        std::function<std::unique_ptr<LinkEngine>(const RunPlan&, LinkTexts, ImageSource&)>;
    void SetEngineFactory(EngineFactory factory) { engineFactory_ = std::move(factory); }

    // Runs program a copy of the system file read into memory at the start: the controller's
    // identity goes into that copy and the file is left as it is. Several runs of one file side
    // by side each take their own copy. Off by default: the identity is written into the file.
    void SetImageInMemory(bool inMemory) { imageInMemory_ = inMemory; }
    // The copy of the current or last run that had one.
    const MemoryImage* imageCopy() const { return copy_.get(); }

    // The journal of the runs' identities; none by default.
    void SetRunJournal(RunJournal* journal) { journal_ = journal; }

    // The download command: stops the run while one goes, else starts one.
    void DownloadCommand();
    // Resolves the run plan from the session, then starts the run.
    StartResult Start();
    StartResult Start(const RunPlan& plan);

    // Ends the run: logs `message` and CR LF, releases the port and the file, restores the menus.
    void StopDownload(const std::string& message, Outcome outcome = Outcome::StoppedByUser);

    // One tick of a timer: the bytes that arrived go to the link, its effects are run. Ticks of
    // a timer that is not enabled do nothing.
    void Tick(Timer timer);
    // The wake-up asked for through TimerControl::WakeAt has come.
    void WakeUp();

    // The fast schedule (the run plan's FastLink) uses neither the tick timers nor WakeAt: the
    // shell calls Service as soon as the port has bytes (QSocketNotifier, readyRead, poll) and
    // at NextWakeMs at the latest. Service takes every byte waiting, gives them to the link and
    // runs its effects; it does nothing on the classic schedule or between runs.
    void Service();
    // When Service is due without bytes, on the executor's clock; nothing when no fast run goes.
    std::optional<std::int64_t> NextWakeMs() const;
    bool FastRun() const { return running_ && plan_ && plan_->FastLink; }

    bool Running() const { return running_; }
    bool TimerEnabled(Timer timer) const {
        return timer == Timer::QZ124CommTime ? qz124Enabled_ : qz68Enabled_;
    }
    // The pause the link is in, if any: when it ends.
    std::optional<std::int64_t> PauseEnd() const;

    // The message of the last StopDownload, without the CR LF it added, and how the run ended.
    const std::string& LastStopMessage() const { return lastStopMessage_; }
    std::optional<Outcome> LastOutcome() const { return lastOutcome_; }
    bool LastRunSucceeded() const { return lastOutcome_ == Outcome::Finished; }
    // Called at the end of every StopDownload.
    void SetOnStopped(std::function<void()> onStopped) { onStopped_ = std::move(onStopped); }
    // Called when a run begins (true, once the port is open) and when it ends or its start is
    // given up after the port was opened (false): the shell shows it in its menu.
    void SetOnRunChanged(std::function<void(bool running)> onRunChanged) {
        onRunChanged_ = std::move(onRunChanged);
    }

    std::int64_t ProgressDone() const;
    std::int64_t ProgressTotal() const;

    // The link of the current or last run; nothing before the first start.
    const LinkEngine* engine() const { return engine_.get(); }

    Session& session() { return session_; }
    SerialPort& port() { return port_; }
    Clock& clock() { return clock_; }
    const SystemFileHandle& file() const { return file_; }

    // The program ends during a run: the port and the file are let go as they are, nothing is
    // logged.
    void Release();

  private:
    class FileImage;

    void SetTimer(Timer timer, bool enabled);
    Timer RunTimer() const;
    void LogPortReason(const std::string& device, int err, const std::string& reason);
    bool CheckPortHealth();
    std::string Reason(const std::string& reason, const std::string& what) const;
    // Runs what the link gave back, in order, until it gives nothing more or the run ends.
    void RunEffects();
    IdentityWriteResult WriteIdentity(std::int64_t offset, const Bytes& bytes);
    // After a step of the link: the tick timer off and a wake-up while the link pauses.
    void FollowDeadline();
    const FrmMainTexts& texts() const { return session_.frmMain; }
    MessageLog& log() { return session_.log; }

    Session& session_;
    SerialPort& port_;
    Clock& clock_;
    TimerControl& timers_;
    DeviceProbe& probe_;
    EngineFactory engineFactory_;
    std::function<std::string(int)> deviceOverride_;
    std::function<void()> onStopped_;
    std::function<void(bool)> onRunChanged_;
    RunJournal* journal_ = nullptr;
    SystemFileHandle file_;
    std::unique_ptr<FileImage> image_;
    std::unique_ptr<MemoryImage> copy_;
    bool imageInMemory_ = false;
    std::unique_ptr<LinkEngine> engine_;
    std::optional<RunPlan> plan_;
    bool running_ = false;
    bool qz124Enabled_ = false;
    bool qz68Enabled_ = false;
    bool writeFailed_ = false;
    bool pausing_ = false;
    std::string lastStopMessage_;
    std::optional<Outcome> lastOutcome_;
};

}  // namespace qz
