#include "QzDown.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "Doctor.h"
#include "JsonEvents.h"
#include "KeepOldFirmware.h"
#include "LookAtController.h"
#include "MultiRun.h"
#include "Progress.h"
#include "RunLoop.h"
#include "config/Text.h"
#include "executor/DownloadControl.h"
#include "job/OpenSystemFile.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "link/QtSerialPort.h"
#include "release/StationRun.h"
#include "station/RunRecording.h"
#include "station/Station.h"

namespace qz::cli {

volatile std::sig_atomic_t gStopRequested = 0;
volatile std::sig_atomic_t gCountersRequested = 0;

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

// The presenter of one controller: the log on standard output, the progress line, and the
// record's error when the run ends.
class SinglePresenter : public StationPresenter {
  public:
    explicit SinglePresenter(ProgressDisplay& progress) : progress_(progress) {}
    void Attach(const Station::Position& position) { position_ = &position; }
    void Logged(std::size_t, std::string_view message) override {
        progress_.MakeRoom();
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
    }
    void Ended(std::size_t) override {
        progress_.Wipe();
        if (const std::string& error = position_->RecordError(); !error.empty())
            std::cerr << "qzdown: " << error << std::endl;
    }
    void ProgressDue(std::int64_t now) override {
        const DownloadControl& control = position_->control();
        if (const auto offer = DoctorOffer(*position_, now, doctorFile_, doctorOffered_)) {
            progress_.Wipe();
            std::cerr << "qzdown: " << *offer << std::endl;
        }
        if (progress_.Enabled() && control.Running()) {
            line_.Update(control.ProgressDone(), control.ProgressTotal(), now);
            progress_.Show(line_.Line());
        }
    }

  private:
    ProgressDisplay& progress_;
    const Station::Position* position_ = nullptr;
    Progress line_;

  public:
    // The system file that the doctor's offer names.
    std::string doctorFile_;

  private:
    bool doctorOffered_ = false;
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
    Session session(paths);
    // Scripts run the tool with a settings file that they expect to find unchanged.
    session.settings.SetReadOnly(true);
    JsonEvents json;
    session.log.SetOnMessage([&progress, &json, &options](std::string_view message) {
        if (options.Json) {
            json.LoggedBefore(message);
            return;
        }
        progress.MakeRoom();
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
    });
    StderrPrompter prompter([&progress] {
        std::fflush(stdout);
        progress.Wipe();
    });

    const release::StationPolicy stationSetup =
        release::LoadStationPolicy(release::DefaultStationPaths());
    release::UseStationSettings(session, stationSetup);
    // A box at start-up (a missing language file) does not end the start, as in the window.
    StartUp(session, prompter);

    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(options.SystemFile, ec);
    const int boxesBefore = prompter.shown;
    release::OpenForStation(session, ec ? options.SystemFile : file.lexically_normal().string(),
                            stationSetup, prompter);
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
    if (options.Look()) return RunLook(session, options);
    if (options.Doctor) return RunDoctor(session, options);
    if (options.ControllerCount() > 1 || options.Station) return RunSeveral(session, options);

    if (!RecordFileUsable(options)) return kExitRefused;
    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    SinglePresenter text(progress);
    StationPresenter& presenter = options.Json ? static_cast<StationPresenter&>(json) : text;
    Station station(clock, probe, presenter);
    // The one controller runs on the session of the command line: its identity goes into the
    // system file (a released job's never).
    Station::Position& position = station.Add(session, port);
    text.Attach(position);
    text.doctorFile_ = options.SystemFile;
    json.Attach(station);
    OverrideDevice(position.control(), session.job.ComPort, options.Device);
    station.Configure(0, PositionOptionsOf(options));
    // A backup downloaded again: the controller's identity goes into the run's copy only.
    if (options.RestoreFile) station.SetLeaveFileUnwritten(0, true);
    if (const std::string refusal = station.Prepare(0); !refusal.empty()) {
        std::cerr << "qzdown: " << refusal << std::endl;
        return kExitRefused;
    }
    if (position.PreparedPlan() && BackupWanted(session, options)) {
        const auto kept = KeepOldFirmware(station, options, DefaultBackupFolder());
        if (!kept) return kExitStopped;
        station.SetBackupSha256(0, kept->Sha256);
    }
    const StartResult start = station.Start(0);
    if (!position.LastRefusal().empty()) {
        prompter.ShowMessage(position.LastRefusal());
        return kExitRefused;
    }
    switch (start) {
        case StartResult::Started:
            break;
        case StartResult::PortAbsent:
        case StartResult::PortOpenFailed:
            return kExitPortFailed;
        case StartResult::FileOpenFailed:
        case StartResult::BadSeries:
            return kExitStopped;
    }
    ServeStation(station, clock, options.TimeoutSeconds);
    return position.control().LastRunSucceeded() ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
