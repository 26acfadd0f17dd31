// The executor of download runs: it owns the port, the system file and the clock of a run, starts
// and ends runs, reads the system file once into the run's snapshot, feeds the link of the job's
// series with the bytes that arrive and the time, and runs the effects the link gives back. It is
// the only code that writes to the port or the system file. The window and the command-line tool
// drive the same executor; several can run side by side, each with its own port, file and link.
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

// The system file of a run as read once at its start: the link programs these bytes, so a file
// changed or replaced during the run changes nothing of what goes into the controller.
struct RunSnapshot {
    // The bytes the link reads; the identity write-back goes in here too.
    std::unique_ptr<MemoryImage> image;
    // The SHA-256 of the bytes as read, before any write-back (64 lower-case hex digits).
    std::string Sha256;
};

// Reads the file of `path` into a snapshot through `file`, which stays open (the identity
// write-back goes through it). Nothing, with file.ErrorText() / NotRegular() saying why, when it
// cannot be opened or read whole.
std::optional<RunSnapshot> ReadRunSnapshot(SystemFileHandle& file, const std::string& path);

// Where a run's identity is kept before its erase (the identity journal): told when the link
// knows the controller's identity before the first erase, and when the run ends, after its stop
// message.
class RunJournal {
  public:
    virtual ~RunJournal() = default;
    // `known` is the link's IdentityKnown effect; `fileSha256` the SHA-256 of the run's snapshot
    // of the system file, the bytes it programs.
    virtual void EraseStarting(const RunPlan& plan, const Effect& known,
                               const std::string& fileSha256) = 0;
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
    DownloadControl(Session& session, SerialPort& port, Clock& clock, DeviceProbe& probe);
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
    const EngineFactory& engineFactory() const { return engineFactory_; }

    // Every run programs the snapshot of the system file read at its start. With the image in
    // memory the controller's identity goes into that snapshot only and the file is left as it
    // is (several runs of one file side by side, each with its own snapshot); off by default:
    // the identity is written into the file and into the snapshot.
    void SetImageInMemory(bool inMemory) { imageInMemory_ = inMemory; }
    // The snapshot of the current or last run: the bytes programmed, identity included.
    const MemoryImage* imageCopy() const { return snapshot_.image.get(); }
    // The SHA-256 of the current or last run's snapshot as read (before the write-back); empty
    // before the first run that read its file.
    const std::string& SnapshotSha256() const { return snapshot_.Sha256; }

    // The journal of the runs' identities; none by default.
    void SetRunJournal(RunJournal* journal) { journal_ = journal; }
    // Told the same as the journal, after it: the identity store of a job that gives each
    // controller its identity. None by default.
    void SetIdentityObserver(RunJournal* observer) { identityObserver_ = observer; }

    // The download command: stops the run while one goes, else starts one.
    void DownloadCommand();
    // Resolves the run plan from the session, then starts the run.
    StartResult Start();
    StartResult Start(const RunPlan& plan);
    // The same with the system file already read (ReadRunSnapshot, e.g. to check it before the
    // port opens); the file is opened again only for the identity write-back.
    StartResult Start(const RunPlan& plan, RunSnapshot snapshot);

    // Ends the run: logs `message` and CR LF, releases the port and the file, restores the menus.
    void StopDownload(const std::string& message, Outcome outcome = Outcome::StoppedByUser);

    // The one entry point of a running run, on either schedule: the shell calls it as soon as
    // the port has bytes (QSocketNotifier, readyRead, poll) and at NextWakeMs at the latest.
    // Service takes every byte waiting, gives them to the link with the clock's time and runs
    // its effects; calls between wake-ups do no harm (a classic run holds the bytes until its
    // tick). Nothing happens between runs.
    void Service();
    // When Service is due without bytes, on the executor's clock; nothing when no run goes.
    std::optional<std::int64_t> NextWakeMs() const;
    bool FastRun() const { return running_ && plan_ && plan_->FastLink; }

    bool Running() const { return running_; }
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

    // Whether the current or last run wrote the controller's identity back into its image.
    bool IdentityWrittenBack() const { return identityWritten_; }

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
    StartResult StartRun(const RunPlan& plan, std::optional<RunSnapshot> snapshot);
    void LogPortReason(const std::string& device, int err, const std::string& reason);
    bool CheckPortHealth();
    std::string Reason(const std::string& reason, const std::string& what) const;
    // Runs what the link gave back, in order, until it gives nothing more or the run ends.
    void RunEffects();
    IdentityWriteResult WriteIdentity(std::int64_t offset, const Bytes& bytes);
    const FrmMainTexts& texts() const { return session_.frmMain; }
    MessageLog& log() { return session_.log; }

    Session& session_;
    SerialPort& port_;
    Clock& clock_;
    DeviceProbe& probe_;
    EngineFactory engineFactory_;
    std::function<std::string(int)> deviceOverride_;
    std::function<void()> onStopped_;
    std::function<void(bool)> onRunChanged_;
    RunJournal* journal_ = nullptr;
    RunJournal* identityObserver_ = nullptr;
    SystemFileHandle file_;
    RunSnapshot snapshot_;
    bool imageInMemory_ = false;
    std::unique_ptr<LinkEngine> engine_;
    std::optional<RunPlan> plan_;
    bool running_ = false;
    bool writeFailed_ = false;
    bool identityWritten_ = false;
    std::string lastStopMessage_;
    std::optional<Outcome> lastOutcome_;
};

}  // namespace qz
