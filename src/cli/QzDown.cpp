#include "QzDown.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "MultiRun.h"
#include "Progress.h"
#include "ResumeOptions.h"
#include "RunRecording.h"
#include "TickLoop.h"
#include "config/Text.h"
#include "engine/DownloadControl.h"
#include "engine/IdentityJournaling.h"
#include "job/OpenSystemFile.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "link/QtSerialPort.h"
#include "ports/ModemManagerNote.h"
#include "release/StationRun.h"

namespace qz::cli {

volatile std::sig_atomic_t gStopRequested = 0;

namespace {

// Message boxes go to standard error; the caller looks at the count to tell a refusal.
class StderrPrompter : public Prompter {
  public:
    explicit StderrPrompter(std::function<void()> beforeWrite)
        : beforeWrite_(std::move(beforeWrite)) {}
    void ShowMessage(const std::string& text) override {
        beforeWrite_();
        std::cerr << text << std::endl;
        ++shown;
    }
    int shown = 0;

  private:
    std::function<void()> beforeWrite_;
};

// Start-up boxes are not wanted where only the paths are asked for.
class QuietPrompter : public Prompter {
  public:
    void ShowMessage(const std::string&) override {}
};

// The progress line lives on standard error and is wiped before anything else is written to
// the terminal, so that log lines never run into it.
class ProgressDisplay {
  public:
    ProgressDisplay()
        : enabled_(::isatty(STDERR_FILENO) == 1),
          sharesTerminal_(enabled_ && ::isatty(STDOUT_FILENO) == 1) {}
    bool Enabled() const { return enabled_; }
    void Show(const std::string& line) {
        if (!enabled_ || line == shown_) return;
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = line;
    }
    // Before a log line: only when the log goes to the same terminal.
    void MakeRoom() {
        if (sharesTerminal_) Wipe();
    }
    void Wipe() {
        if (!enabled_ || shown_.empty()) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_.clear();
    }

  private:
    bool enabled_;
    bool sharesTerminal_;
    std::string shown_;
};

void ApplyJobOptions(Session& session, const CliOptions& o) {
    DialogState& d = session.dialog;
    if (o.SeriesIndex) SelectSeries(session, *o.SeriesIndex);
    if (o.PlcAddress) d.PlcAddressText = *o.PlcAddress;
    if (o.LowVer) d.LowVerText = *o.LowVer;
    if (o.HighVer) d.HighVerText = *o.HighVer;
    if (o.Start) d.FileStartText = *o.Start;
    if (o.End) d.FileEndText = *o.End;
}

}  // namespace

ProgramPaths PathsFor(const CliOptions& options, const std::filesystem::path& programFolder,
                      const std::filesystem::path& configHome) {
    PathSources sources{programFolder, configHome, InstalledDataFolders(programFolder), {}};
    if (options.SettingsFile) {
        std::error_code ec;
        sources.NamedSettingsFile = std::filesystem::absolute(*options.SettingsFile, ec);
        if (ec) sources.NamedSettingsFile = *options.SettingsFile;
    }
    return ResolveProgramPaths(sources);
}

int PrintWhere(const ProgramPaths& paths) {
    // The language is chosen as the start-up chooses it, from the settings file.
    Session session(paths);
    QuietPrompter prompter;
    StartUp(session, prompter);

    std::error_code ec;
    const char* origin = "next to the program";
    if (paths.Origin == SettingsOrigin::UserConfig) origin = "in the user's configuration folder";
    if (paths.Origin == SettingsOrigin::Named) origin = "named by --settings";
    std::cout << "settings: " << paths.SettingsFile.string() << " (" << origin << ", "
              << (session.settings.Present() ? "present" : "not there yet") << ")\n";
    const std::filesystem::path language = session.language.FilePath();
    std::cout << "language: " << language.string() << " ("
              << (std::filesystem::is_regular_file(language, ec) ? "present" : "missing") << ")\n";
    std::cout << "language folders:";
    for (const std::filesystem::path& folder : paths.LanguageFolders)
        std::cout << " " << folder.string();
    std::cout << std::endl;
    return kExitFinished;
}

int RunDownload(const CliOptions& options, const ProgramPaths& paths) {
    ProgressDisplay progress;
    if (paths.Origin == SettingsOrigin::Named &&
        !std::filesystem::is_regular_file(paths.SettingsFile)) {
        // A station's own file that is not there must not turn into a run on defaults.
        std::cerr << "qzdown: the settings file " << paths.SettingsFile.string()
                  << " does not exist" << std::endl;
        return kExitRefused;
    }
    RunRecorder recorder(options.RecordFile.value_or(""));
    Session session(paths);
    // Scripts run the tool with a settings file that they expect to find unchanged.
    session.settings.SetReadOnly(true);
    session.log.SetOnMessage([&progress, &recorder](std::string_view message) {
        recorder.NoteMessage(message);
        progress.MakeRoom();
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
    });
    StderrPrompter prompter([&progress] {
        std::fflush(stdout);
        progress.Wipe();
    });

    const release::Station station = release::LoadStation(release::DefaultStationPaths());
    release::UseStationSettings(session, station);
    // A box at start-up (a missing language file) does not end the start, as in the window.
    StartUp(session, prompter);

    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(options.SystemFile, ec);
    const int boxesBefore = prompter.shown;
    release::OpenForStation(session, ec ? options.SystemFile : file.lexically_normal().string(),
                            station, prompter);
    if (prompter.shown != boxesBefore || !session.status.FileUsable) return kExitRefused;

    ShowSettingsDialog(session);
    if (session.dialog.FieldsEnabled) {
        ApplyJobOptions(session, options);
    } else if (const auto names = options.JobOptionNames(); !names.empty()) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        std::cerr << "qzdown: the system file carries its own download parameters; " << list
                  << " not used" << std::endl;
    }
    if (options.Port) SelectPort(session, *options.Port - 1);
    if (options.Factory) session.job.DownMode = 0;
    // As ticking the dialog's boxes: OK carries them into the job.
    if (options.Fast) SetFastLink(session, true);
    if (options.Verify) SetVerify(session, true);
    if (!PressOK(session, prompter)) return kExitRefused;
    // A released job: the file must still be the released one, before any port opens. The run
    // programs the copy read at its start, and the released file is never written.
    // (The copy is read once more after this check, when the run starts.)
    if (const auto refusal = release::CheckReleasedImage(session)) {
        prompter.ShowMessage(*refusal);
        return kExitRefused;
    }
    if (options.ControllerCount() > 1) return RunSeveral(session, options);

    QtSerialPort port;
    SystemClock clock;
    FlagTimers timers;
    PosixDeviceProbe probe;
    DownloadControl control(session, port, clock, timers, probe);
    if (session.released) control.SetImageInMemory(true);
    if (options.Device) {
        const int chosen = session.job.ComPort;
        const std::string device = *options.Device;
        control.SetDeviceOverride(
            [chosen, device](int k) { return k == chosen ? device : std::string(); });
    }

    if (options.RecordFile) {
        if (const std::string error = CheckRunRecordFile(*options.RecordFile); !error.empty()) {
            std::cerr << "qzdown: " << error << std::endl;
            return kExitRefused;
        }
    }
    auto record = [&](StartResult start) {
        if (!options.RecordFile) return;
        const std::string error = recorder.Finish(control, start);
        if (!error.empty()) std::cerr << "qzdown: " << error << std::endl;
    };
    const std::string device = control.DeviceForPort(session.job.ComPort);
    if (const auto note = ModemManagerNote(session.frmMain, device)) session.log.AddMessage(*note);
    IdentityJournalKeeper journal(session);
    control.SetRunJournal(&journal);
    std::optional<RunPlan> plan = ResolveRunPlan(session, device);
    if (plan && options.Baud) plan->BootRate = *options.Baud;
    if (plan) {
        if (const std::string error = ApplyResumeOptions(*plan, options, journal.path());
            !error.empty()) {
            std::cerr << "qzdown: " << error << std::endl;
            return kExitRefused;
        }
    }
    recorder.Begin(session, control);
    switch (const StartResult started = plan ? control.Start(*plan) : StartResult::BadSeries) {
        case StartResult::Started:
            break;
        case StartResult::PortAbsent:
        case StartResult::PortOpenFailed:
            record(started);
            return kExitPortFailed;
        case StartResult::FileOpenFailed:
        case StartResult::BadSeries:
            record(started);
            return kExitStopped;
    }

    Progress line;
    const std::int64_t started = clock.NowMs();
    // The stop command (a signal) and the run's time limit; true when the run was ended here.
    const auto stoppedHere = [&]() {
        if (gStopRequested) {
            // The download command while a run is going: the stop with the DownLoadStop text.
            control.DownloadCommand();
            return true;
        }
        if (options.TimeoutSeconds && clock.NowMs() - started >= *options.TimeoutSeconds * 1000LL) {
            control.StopDownload(session.frmMain.RunTimeLimitStop + Dec(*options.TimeoutSeconds) +
                                 " s" + std::string(kCrLf),
                                 Outcome::TimedOut);
            return true;
        }
        return false;
    };
    const auto showProgress = [&](std::int64_t now) {
        if (progress.Enabled() && control.Running()) {
            line.Update(control.ProgressDone(), control.ProgressTotal(), now);
            progress.Show(line.Line());
        }
    };

    if (control.FastRun()) {
        // The fast schedule: wait on the port's descriptor for the next bytes, at most until the
        // link's next wake-up, then hand over whatever is there.
        std::int64_t shownAt = started;
        while (control.Running()) {
            const std::int64_t now = clock.NowMs();
            const std::optional<std::int64_t> wake = control.NextWakeMs();
            std::int64_t waitMs =
                std::clamp<std::int64_t>(wake ? *wake - now : kTickMs, 0, kTickMs);
            // Bytes already taken from the device (while a frame was written) wake no poll.
            if (port.BytesWaiting() > 0) waitMs = 0;
            if (waitMs > 0) {
                pollfd pfd{port.Descriptor(), POLLIN, 0};
                ::poll(&pfd, 1, static_cast<int>(waitMs));  // a signal ends it early
            }
            if (stoppedHere()) break;
            control.Service();
            if (now - shownAt >= kTickMs) {
                showProgress(now);
                shownAt = now;
            }
        }
    } else {
        std::int64_t next = started + kTickMs;
        while (control.Running()) {
            const std::optional<std::int64_t> wake = timers.wake;
            SleepUntil(wake ? *wake : next);
            if (stoppedHere()) break;
            if (wake) {
                // The end of a pause of the link; the ticks go on 100 ms after it.
                control.WakeUp();
                next = clock.NowMs() + kTickMs;
                continue;
            }
            if (timers.qz124) control.Tick(Timer::QZ124CommTime);
            if (timers.qz68) control.Tick(Timer::QZ68CommTime);

            const std::int64_t now = clock.NowMs();
            showProgress(now);
            // A late tick delays the following ones, as a window timer does; missed ticks are
            // not made up.
            next += kTickMs;
            if (next < now) next = now;
        }
    }
    progress.Wipe();
    record(StartResult::Started);
    return control.LastRunSucceeded() ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
