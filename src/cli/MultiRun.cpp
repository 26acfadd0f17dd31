#include "MultiRun.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Progress.h"
#include "QzDown.h"
#include "ResumeOptions.h"
#include "RunLoop.h"
#include "station/RunRecording.h"
#include "config/Text.h"
#include "engine/DownloadControl.h"
#include "engine/IdentityJournaling.h"
#include "link/QtSerialPort.h"
#include "ports/ModemManagerNote.h"
#include "record/RunRecord.h"
#include "release/StationRun.h"
#include "station/Station.h"

namespace qz::cli {

namespace {

// What the command line keeps beside each position of the station: its record, its device
// and the prefix of its log lines.
struct Controller {
    Controller(Session& session, std::filesystem::path recordFile)
        : recorder(std::move(recordFile)), journal(session) {}

    RunRecorder recorder;
    IdentityJournalKeeper journal;
    std::optional<RunPlan> plan;
    std::string device;
    std::string prefix;   // "COM2: " or "/dev/ttyUSB0: "
    std::string pending;  // the log text after the last line end
    Progress progress;
};

// Writes the complete lines of `text`, each behind the controller's prefix; the rest waits for
// its line end.
void WriteLines(Controller& c, std::string_view text) {
    c.pending.append(text);
    std::string out;
    std::size_t at = 0;
    for (std::size_t end; (end = c.pending.find('\n', at)) != std::string::npos; at = end + 1)
        out += c.prefix + c.pending.substr(at, end + 1 - at);
    c.pending.erase(0, at);
    if (out.empty()) return;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string LastLine(const std::string& message) {
    const auto cut = message.find_last_of('\n');
    return cut == std::string::npos ? message : message.substr(cut + 1);
}

std::string Seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
    return text;
}

// Port, device, result, last message, time, bytes and identity of every run, in columns.
void PrintSummary(const Station& station,
                  const std::vector<std::unique_ptr<Controller>>& controllers) {
    std::vector<std::vector<std::string>> rows = {
        {"Port", "Device", "Result", "Last message", "Time s", "Bytes", "Identity"}};
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        const Controller& c = *controllers[i];
        const Station::Position& p = station.at(i);
        const RunRecord& r = c.recorder.Record();
        rows.push_back({"COM" + std::to_string(p.session().job.ComPort), c.device, r.Result,
                        LastLine(r.LastMessage), Seconds(p.EndedMs() - p.StartedMs()),
                        std::to_string(r.BytesProgrammed), r.IdentityHex});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string out = "\n";
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

bool PortFailure(StartResult start) {
    return start == StartResult::PortAbsent || start == StartResult::PortOpenFailed;
}

// The presenter of several controllers: prefixed log lines, the progress block, a record for
// each run as it ends.
class SeveralPresenter : public StationPresenter {
  public:
    SeveralPresenter(const CliOptions& options, ProgressBlock& progress)
        : options_(options), progress_(progress) {}
    void Attach(Station& station, std::vector<std::unique_ptr<Controller>>& controllers) {
        station_ = &station;
        controllers_ = &controllers;
    }
    void Logged(std::size_t position, std::string_view message) override {
        Controller& c = *controllers_->at(position);
        c.recorder.NoteMessage(message);
        progress_.MakeRoom();
        WriteLines(c, message);
    }
    void Ended(std::size_t position) override {
        Controller& c = *controllers_->at(position);
        const DownloadControl& control = station_->at(position).control();
        const StartResult start = station_->at(position).LastStart();
        if (!options_.RecordFile) {
            c.recorder.Conclude(control, start);
            return;
        }
        if (const std::string error = c.recorder.Finish(control, start); !error.empty())
            std::cerr << "qzdown: " << error << std::endl;
    }
    void ProgressDue(std::int64_t now) override {
        if (!progress_.Enabled()) return;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < controllers_->size(); ++i) {
            Controller& c = *controllers_->at(i);
            const DownloadControl& control = station_->at(i).control();
            std::string line = c.prefix;
            if (control.Running()) {
                c.progress.Update(control.ProgressDone(), control.ProgressTotal(), now);
                line += c.progress.Line();
            } else {
                line += c.recorder.Record().Result;
            }
            lines.push_back(line);
        }
        progress_.Show(lines);
    }

  private:
    const CliOptions& options_;
    ProgressBlock& progress_;
    Station* station_ = nullptr;
    std::vector<std::unique_ptr<Controller>>* controllers_ = nullptr;
};

}  // namespace

int RunSeveral(const Session& job, const CliOptions& options) {
    if (!RecordFileUsable(options)) return kExitRefused;
    SystemClock clock;
    PosixDeviceProbe probe;
    ProgressBlock progress;
    SeveralPresenter presenter(options, progress);
    Station station(clock, probe, presenter);

    // Which port and device each controller has: the ports given, or the job's port for all.
    const std::size_t count = options.ControllerCount();
    std::vector<std::unique_ptr<Controller>> controllers;
    presenter.Attach(station, controllers);
    for (std::size_t i = 0; i < count; ++i) {
        const int comPort = options.Ports.size() > 1    ? options.Ports[i]
                            : options.Ports.size() == 1 ? options.Ports.front()
                                                        : job.job.ComPort;
        Station::Position& p = station.AddCopy(job, comPort, std::make_unique<QtSerialPort>());
        OverrideDevice(
            p.control(), comPort,
            options.Devices.size() > i ? std::optional(options.Devices[i]) : std::nullopt);
        auto c = std::make_unique<Controller>(p.session(), options.RecordFile.value_or(""));
        p.control().SetRunJournal(&c->journal);
        c->device = p.control().DeviceForPort(comPort);
        controllers.push_back(std::move(c));
    }
    const bool portsDiffer = options.Ports.size() == count;
    for (std::size_t i = 0; i < count; ++i) {
        Controller& c = *controllers[i];
        c.prefix =
            (portsDiffer ? "COM" + std::to_string(station.at(i).session().job.ComPort) : c.device) +
            ": ";
    }

    // Every plan first: a resume that finds nothing to continue refuses the whole run.
    for (std::size_t i = 0; i < count; ++i) {
        Controller& c = *controllers[i];
        std::string refusal;
        c.plan = PlanFor(station.at(i), options, c.journal.path(), refusal);
        if (refusal.empty()) continue;
        std::cerr << "qzdown: " << refusal << std::endl;
        return kExitRefused;
    }

    // A released job: each run's copy of the system file is checked before its port opens.
    release::GuardReleasedRuns(station, job);
    // Every run starts; one whose port or file fails is over at once and the others go on.
    for (std::size_t i = 0; i < count; ++i) {
        NoteModemManager(station.at(i));
        StartPosition(station, i, controllers[i]->recorder, controllers[i]->plan);
        const std::string& refusal = station.at(i).LastRefusal();
        if (refusal.empty()) continue;
        progress.Wipe();
        std::cerr << refusal << std::endl;
        // The first run's refusal comes before any port opened: the job is refused as a whole.
        if (i == 0) return kExitRefused;
    }

    ServeStation(station, clock, options.TimeoutSeconds);
    progress.Wipe();

    for (auto& c : controllers) {
        if (!c->pending.empty()) WriteLines(*c, "\n");
    }
    PrintSummary(station, controllers);

    bool allPortsFailed = true;
    bool allFinished = true;
    for (std::size_t i = 0; i < count; ++i) {
        allPortsFailed = allPortsFailed && PortFailure(station.at(i).LastStart());
        allFinished = allFinished && station.at(i).control().LastRunSucceeded();
    }
    if (allPortsFailed) return kExitPortFailed;
    return allFinished ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
