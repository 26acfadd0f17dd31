#include "MultiRun.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "JsonEvents.h"
#include "Progress.h"
#include "QzDown.h"
#include "RunLoop.h"
#include "config/Text.h"
#include "executor/DownloadControl.h"
#include "link/QtSerialPort.h"
#include "record/RunRecord.h"
#include "station/Station.h"

namespace qz::cli {

namespace {

// What the command line keeps beside each position of the station: its device and the prefix
// of its log lines.
struct Controller {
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
        const RunRecord& r = p.Record();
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

// "today: 4 units, 3 passed, 1 failed, 0 not started, first pass 75%, final 75%".
std::string CountsLine(const char* name, const StationCounts& c) {
    const auto percent = [](std::optional<int> y) {
        return y ? std::to_string(*y) + "%" : std::string("-");
    };
    return std::string(name) + ": " + std::to_string(c.Units()) + " units, " +
           std::to_string(c.Passed()) + " passed, " + std::to_string(c.Failed()) + " failed, " +
           std::to_string(c.NotStarted()) + " not started, " + std::to_string(c.Stopped()) +
           " stopped, first-pass yield " + percent(c.FirstPassYield()) + ", final yield " +
           percent(c.FinalYield()) + "\n";
}

// The presenter of several controllers: prefixed log lines, the progress block, on a station a
// result line for each run as it ends.
class SeveralPresenter : public StationPresenter {
  public:
    SeveralPresenter(const CliOptions& options, ProgressBlock& progress)
        : options_(options), progress_(progress) {}
    void Attach(Station& station, std::vector<std::unique_ptr<Controller>>& controllers) {
        station_ = &station;
        controllers_ = &controllers;
    }
    void Logged(std::size_t position, std::string_view message) override {
        if (position >= controllers_->size()) return;
        Controller& c = *controllers_->at(position);
        progress_.MakeRoom();
        WriteLines(c, message);
    }
    void Ended(std::size_t position) override {
        const Station::Position& p = station_->at(position);
        if (!p.RecordError().empty()) std::cerr << "qzdown: " << p.RecordError() << std::endl;
        if (!options_.Station) return;
        // "RESULT COM2 /dev/ttyUSB1: finished 12.3 s 515A2026120001A1 <last message>"
        const Controller& c = *controllers_->at(position);
        const RunRecord& r = p.Record();
        // Appended piece by piece (a text literal before a temporary string draws a false
        // warning of GCC 12's optimiser).
        std::string line = "RESULT ";
        line += c.prefix.substr(0, c.prefix.size() - 2);
        line += ": ";
        line += r.Result;
        line += ' ';
        line += Seconds(p.EndedMs() - p.StartedMs());
        line += " s";
        if (!r.IdentityHex.empty()) {
            line += ' ';
            line += r.IdentityHex;
        }
        line += ' ';
        line += LastLine(p.LastRefusal().empty() ? r.LastMessage : p.LastRefusal());
        line += '\n';
        progress_.Wipe();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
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
                line += station_->at(i).Record().Result;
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
    SeveralPresenter text(options, progress);
    JsonEvents json;
    StationPresenter& presenter = options.Json ? static_cast<StationPresenter&>(json) : text;
    Station station(clock, probe, presenter);
    json.Attach(station);

    // Which port and device each controller has: the ports given, or the job's port for all.
    const std::size_t count = options.ControllerCount();
    std::vector<std::unique_ptr<Controller>> controllers;
    text.Attach(station, controllers);
    for (std::size_t i = 0; i < count; ++i) {
        const int comPort = options.Ports.size() > 1    ? options.Ports[i]
                            : options.Ports.size() == 1 ? options.Ports.front()
                                                        : job.job.ComPort;
        Station::Position& p = station.AddCopy(job, comPort, std::make_unique<QtSerialPort>());
        OverrideDevice(
            p.control(), comPort,
            options.Devices.size() > i ? std::optional(options.Devices[i]) : std::nullopt);
        station.Configure(i, PositionOptionsOf(options));
        auto c = std::make_unique<Controller>();
        c->device = p.Device();
        controllers.push_back(std::move(c));
    }
    const bool portsDiffer = options.Ports.size() == count;
    for (std::size_t i = 0; i < count; ++i) {
        Controller& c = *controllers[i];
        c.prefix =
            (portsDiffer ? "COM" + std::to_string(station.at(i).session().job.ComPort) : c.device) +
            ": ";
    }

    if (options.Station) {
        // A line: the units of the day so far from the record, a controller passed here is
        // asked about before its erase, and with start on connect each waits for its device.
        if (options.RecordFile) station.CountToday(*options.RecordFile, LocalToday());
        station.SetAskBeforeRepeat(true);
        WatchedDevicePresence presence;
        const auto printCounters = [&] {
            if (options.Json) {
                json.Counters(station);
                return;
            }
            progress.Wipe();
            const std::string out = CountsLine("today", station.Today()) +
                                    CountsLine("since start", station.SinceStart());
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        };
        if (options.StartOnConnect) {
            station.SetStartOnConnect(true, &presence);
            ServeLine(station, clock, options.TimeoutSeconds, printCounters);
        } else {
            station.StartAll();
            ServeStation(station, clock, options.TimeoutSeconds);
        }
        progress.Wipe();
        for (auto& c : controllers) {
            if (!c->pending.empty()) WriteLines(*c, "\n");
        }
        printCounters();
        const StationCounts& c = station.SinceStart();
        return c.Units() > 0 && c.Failed() == 0 && c.NotStarted() == 0 ? kExitFinished
                                                                       : kExitStopped;
    }

    // Every plan first: a resume that finds nothing to continue refuses the whole run.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string refusal = station.Prepare(i);
        if (refusal.empty()) continue;
        std::cerr << "qzdown: " << refusal << std::endl;
        return kExitRefused;
    }

    // Every run starts; one whose port or file fails is over at once and the others go on. A
    // released job's copy of the system file is checked before each port opens.
    for (std::size_t i = 0; i < count; ++i) {
        station.Start(i);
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
    if (!options.Json) PrintSummary(station, controllers);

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
