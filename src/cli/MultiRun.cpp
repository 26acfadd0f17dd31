#include "MultiRun.h"

#include <poll.h>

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
#include "RunRecording.h"
#include "TickLoop.h"
#include "config/Text.h"
#include "engine/DownloadControl.h"
#include "engine/IdentityJournaling.h"
#include "link/QtSerialPort.h"
#include "ports/ModemManagerNote.h"
#include "record/RunRecord.h"

namespace qz::cli {

namespace {

// One controller of the run: its own copy of the session, port, timers, executor and record.
struct Controller {
    Controller(const Session& job, int comPort, Clock& clock, DeviceProbe& probe,
               std::filesystem::path recordFile)
        : session(job),
          control(session, port, clock, timers, probe),
          recorder(std::move(recordFile)),
          journal(session) {
        session.job.ComPort = static_cast<std::uint8_t>(comPort);
        session.job.ComPortChecked = false;
        control.SetImageInMemory(true);
        control.SetRunJournal(&journal);
    }

    Session session;
    QtSerialPort port;
    FlagTimers timers;
    DownloadControl control;
    RunRecorder recorder;
    IdentityJournalKeeper journal;
    std::optional<RunPlan> plan;
    std::string device;
    std::string prefix;   // "COM2: " or "/dev/ttyUSB0: "
    std::string pending;  // the log text after the last line end
    StartResult start = StartResult::Started;
    bool recorded = false;
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0;
    std::int64_t nextTick = 0;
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
void PrintSummary(const std::vector<std::unique_ptr<Controller>>& controllers) {
    std::vector<std::vector<std::string>> rows = {
        {"Port", "Device", "Result", "Last message", "Time s", "Bytes", "Identity"}};
    for (const auto& c : controllers) {
        const RunRecord& r = c->recorder.Record();
        rows.push_back({"COM" + std::to_string(c->session.job.ComPort), c->device, r.Result,
                        LastLine(r.LastMessage), Seconds(c->endedMs - c->startedMs),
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

}  // namespace

int RunSeveral(const Session& job, const CliOptions& options) {
    if (options.RecordFile) {
        if (const std::string error = CheckRunRecordFile(*options.RecordFile); !error.empty()) {
            std::cerr << "qzdown: " << error << std::endl;
            return kExitRefused;
        }
    }
    SystemClock clock;
    PosixDeviceProbe probe;
    ProgressBlock progress;

    // Which port and device each controller has: the ports given, or the job's port for all.
    const std::size_t count = options.ControllerCount();
    std::vector<std::unique_ptr<Controller>> controllers;
    for (std::size_t i = 0; i < count; ++i) {
        const int comPort = options.Ports.size() > 1    ? options.Ports[i]
                            : options.Ports.size() == 1 ? options.Ports.front()
                                                        : job.job.ComPort;
        auto c = std::make_unique<Controller>(job, comPort, clock, probe,
                                              options.RecordFile.value_or(""));
        if (options.Devices.size() > i) {
            const std::string device = options.Devices[i];
            c->control.SetDeviceOverride(
                [comPort, device](int k) { return k == comPort ? device : std::string(); });
        }
        c->device = c->control.DeviceForPort(comPort);
        controllers.push_back(std::move(c));
    }
    const bool portsDiffer = options.Ports.size() == count;
    for (auto& c : controllers) {
        Controller* self = c.get();
        c->prefix =
            (portsDiffer ? "COM" + std::to_string(c->session.job.ComPort) : c->device) + ": ";
        c->session.log.SetOnMessage([self, &progress](std::string_view message) {
            self->recorder.NoteMessage(message);
            progress.MakeRoom();
            WriteLines(*self, message);
        });
    }

    auto record = [&options](Controller& c) {
        c.endedMs = c.control.clock().NowMs();
        c.recorded = true;
        if (!options.RecordFile) {
            c.recorder.Conclude(c.control, c.start);
            return;
        }
        if (const std::string error = c.recorder.Finish(c.control, c.start); !error.empty())
            std::cerr << "qzdown: " << error << std::endl;
    };

    // Every plan first: a resume that finds nothing to continue refuses the whole run.
    for (auto& c : controllers) {
        c->plan = ResolveRunPlan(c->session, c->device);
        if (c->plan && options.Baud) c->plan->BootRate = *options.Baud;
        if (!c->plan) continue;
        const std::string error = ApplyResumeOptions(*c->plan, options, c->journal.path());
        if (error.empty()) continue;
        std::cerr << "qzdown: " << error << std::endl;
        return kExitRefused;
    }

    // Every run starts; one whose port or file fails is over at once and the others go on.
    for (auto& c : controllers) {
        if (const auto note = ModemManagerNote(c->session.frmMain, c->device))
            c->session.log.AddMessage(*note);
        c->recorder.Begin(c->session, c->control);
        c->startedMs = clock.NowMs();
        c->start = c->plan ? c->control.Start(*c->plan) : StartResult::BadSeries;
        c->nextTick = clock.NowMs() + kTickMs;
        if (c->start != StartResult::Started) record(*c);
    }

    auto running = [&controllers] {
        return std::any_of(controllers.begin(), controllers.end(),
                           [](const auto& c) { return c->control.Running(); });
    };
    while (running()) {
        // Classic runs are due at their next tick or the end of a pause; fast runs when bytes
        // arrive or at their next wake-up, so the loop then waits on their ports' descriptors.
        std::int64_t due = INT64_MAX;
        std::vector<pollfd> fastPorts;
        bool bytesWaiting = false;
        for (const auto& c : controllers) {
            if (!c->control.Running()) continue;
            if (c->control.FastRun()) {
                due = std::min(due, c->control.NextWakeMs().value_or(clock.NowMs() + kTickMs));
                fastPorts.push_back({c->port.Descriptor(), POLLIN, 0});
                if (c->port.BytesWaiting() > 0) bytesWaiting = true;
            } else {
                due = std::min(due, c->timers.wake.value_or(c->nextTick));
            }
        }
        if (fastPorts.empty()) {
            SleepUntil(due);
        } else if (!bytesWaiting) {
            // At most a tick, so that Ctrl-C and the time limit are still seen.
            const std::int64_t waitMs = std::clamp<std::int64_t>(due - clock.NowMs(), 0, kTickMs);
            if (waitMs > 0) ::poll(fastPorts.data(), fastPorts.size(), static_cast<int>(waitMs));
        }
        const std::int64_t now = clock.NowMs();
        for (auto& c : controllers) {
            DownloadControl& control = c->control;
            if (!control.Running()) continue;
            if (gStopRequested) {
                // The download command while a run is going: the stop with the DownLoadStop text.
                control.DownloadCommand();
            } else if (options.TimeoutSeconds &&
                       now - c->startedMs >= *options.TimeoutSeconds * 1000LL) {
                control.StopDownload(c->session.frmMain.RunTimeLimitStop +
                                         Dec(*options.TimeoutSeconds) + " s" + std::string(kCrLf),
                                     Outcome::TimedOut);
            } else if (control.FastRun()) {
                control.Service();
            } else if (const auto wake = c->timers.wake) {
                if (now < *wake) continue;
                // The end of a pause of the link; the ticks go on 100 ms after it.
                control.WakeUp();
                c->nextTick = clock.NowMs() + kTickMs;
            } else if (now >= c->nextTick) {
                if (c->timers.qz124) control.Tick(Timer::QZ124CommTime);
                if (c->timers.qz68) control.Tick(Timer::QZ68CommTime);
                // A late tick delays the following ones; missed ticks are not made up.
                c->nextTick += kTickMs;
                if (c->nextTick < now) c->nextTick = now;
            }
            if (!control.Running() && !c->recorded) record(*c);
        }
        if (progress.Enabled()) {
            std::vector<std::string> lines;
            for (auto& c : controllers) {
                std::string line = c->prefix;
                if (c->control.Running()) {
                    c->progress.Update(c->control.ProgressDone(), c->control.ProgressTotal(), now);
                    line += c->progress.Line();
                } else {
                    line += c->recorder.Record().Result;
                }
                lines.push_back(line);
            }
            progress.Show(lines);
        }
    }
    progress.Wipe();

    for (auto& c : controllers) {
        if (!c->pending.empty()) WriteLines(*c, "\n");
        if (!c->recorded) record(*c);
    }
    PrintSummary(controllers);

    if (std::all_of(controllers.begin(), controllers.end(),
                    [](const auto& c) { return PortFailure(c->start); }))
        return kExitPortFailed;
    const bool allFinished = std::all_of(controllers.begin(), controllers.end(), [](const auto& c) {
        return c->control.LastRunSucceeded();
    });
    return allFinished ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
