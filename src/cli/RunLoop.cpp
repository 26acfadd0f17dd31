#include "RunLoop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "QzDown.h"
#include "ResumeOptions.h"
#include "config/Text.h"
#include "ports/ModemManagerNote.h"
#include "record/RunRecord.h"

namespace qz::cli {

namespace {

// Waits until a descriptor is readable or the monotonic clock (which SystemClock reads) reaches
// `dueMs`; a signal ends the wait early.
void WaitFor(std::vector<pollfd>& fds, std::int64_t dueMs) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // At most a tick, so that Ctrl-C and the time limit are still seen.
    const std::int64_t waitNs =
        std::clamp<std::int64_t>(dueMs * 1'000'000 - nowNs, 0, kTickMs * 1'000'000);
    if (waitNs == 0) return;
    const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000),
                        static_cast<long>(waitNs % 1'000'000'000)};
    ::ppoll(fds.data(), fds.size(), &wait, nullptr);
}

}  // namespace

bool RecordFileUsable(const CliOptions& options) {
    if (!options.RecordFile) return true;
    const std::string error = CheckRunRecordFile(*options.RecordFile);
    if (error.empty()) return true;
    std::cerr << "qzdown: " << error << std::endl;
    return false;
}

void OverrideDevice(DownloadControl& control, int comPort,
                    const std::optional<std::string>& device) {
    if (!device) return;
    control.SetDeviceOverride(
        [comPort, device = *device](int k) { return k == comPort ? device : std::string(); });
}

void NoteModemManager(Station::Position& position) {
    Session& session = position.session();
    const std::string device = position.control().DeviceForPort(session.job.ComPort);
    if (const auto note = ModemManagerNote(session.frmMain, device)) session.log.AddMessage(*note);
}

std::optional<RunPlan> PlanFor(Station::Position& position, const CliOptions& options,
                               const std::filesystem::path& journal, std::string& error) {
    Session& session = position.session();
    std::optional<RunPlan> plan =
        ResolveRunPlan(session, position.control().DeviceForPort(session.job.ComPort));
    if (!plan) return std::nullopt;
    if (options.Baud) plan->BootRate = *options.Baud;
    error = ApplyResumeOptions(*plan, options, journal);
    if (!error.empty()) return std::nullopt;
    return plan;
}

StartResult StartPosition(Station& station, std::size_t position, RunRecorder& recorder,
                          const std::optional<RunPlan>& plan) {
    Station::Position& p = station.at(position);
    recorder.Begin(p.session(), p.control());
    return station.Start(position, plan);
}

void ServeStation(Station& station, Clock& clock, std::optional<int> timeoutSeconds) {
    while (station.Running()) {
        // The ports of the fast runs, whose replies are judged the moment they are there.
        std::vector<pollfd> fds;
        bool bytesWaiting = false;
        for (std::size_t i = 0; i < station.Size(); ++i) {
            Station::Position& p = station.at(i);
            // A classic run takes its bytes at its tick: they wake nothing before it.
            if (!p.control().FastRun()) continue;
            fds.push_back({p.port().Descriptor(), POLLIN, 0});
            // Bytes already taken from the device (while a frame was written) wake no poll.
            if (p.port().BytesWaiting() > 0) bytesWaiting = true;
        }
        if (!bytesWaiting) WaitFor(fds, station.NextWakeMs().value_or(clock.NowMs() + kTickMs));

        const std::int64_t now = clock.NowMs();
        for (std::size_t i = 0; i < station.Size(); ++i) {
            Station::Position& p = station.at(i);
            if (!p.control().Running()) continue;
            if (gStopRequested) {
                // The download command while a run is going: the stop with the DownLoadStop text.
                station.Stop(i);
            } else if (timeoutSeconds && now - p.StartedMs() >= *timeoutSeconds * 1000LL) {
                station.StopWith(i,
                                 p.session().frmMain.RunTimeLimitStop + Dec(*timeoutSeconds) + " s",
                                 Outcome::TimedOut);
            }
        }
        station.Serve();
    }
}

}  // namespace qz::cli
