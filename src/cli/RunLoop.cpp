#include "RunLoop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "QzDown.h"
#include "config/Text.h"
#include "record/IdentityJournal.h"
#include "record/RunRecord.h"

namespace qz::cli {

namespace {

// One pass: waits until a port or the presence source is readable or the station is due (at
// most a tick, so that Ctrl-C and the time limit are still seen), then serves it.
void Pass(Station& station, Clock& clock, std::optional<int> timeoutSeconds) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < station.Size(); ++i) {
        Station::Position& p = station.at(i);
        // A classic run takes its bytes at its tick: they wake nothing before it.
        if (p.control().FastRun()) fds.push_back({p.port().Descriptor(), POLLIN, 0});
    }
    const int presenceFd = station.PresenceDescriptor();
    if (presenceFd >= 0) fds.push_back({presenceFd, POLLIN, 0});
    const std::int64_t now = clock.NowMs();
    const std::int64_t due = station.DueMs(now).value_or(now + kTickMs);
    const std::int64_t waitMs = std::clamp<std::int64_t>(due - now, 0, kTickMs);
    if (waitMs > 0) {
        const timespec wait{static_cast<time_t>(waitMs / 1000),
                            static_cast<long>(waitMs % 1000) * 1'000'000};
        ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    }
    if (presenceFd >= 0 && (fds.back().revents & POLLIN) != 0) station.LookForDevices();

    const std::int64_t after = clock.NowMs();
    for (std::size_t i = 0; i < station.Size(); ++i) {
        Station::Position& p = station.at(i);
        if (!p.control().Running()) continue;
        if (gStopRequested) {
            // The download command while a run is going: the stop with the DownLoadStop text.
            station.Stop(i);
        } else if (timeoutSeconds && after - p.StartedMs() >= *timeoutSeconds * 1000LL) {
            station.StopWith(i, p.session().frmMain.RunTimeLimitStop + Dec(*timeoutSeconds) + " s",
                             Outcome::TimedOut);
        }
    }
    station.Serve();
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

PositionOptions PositionOptionsOf(const CliOptions& options) {
    PositionOptions o;
    o.RecordFile = options.RecordFile.value_or("");
    o.JournalFile = DefaultIdentityJournalPath();
    o.BootRate = options.Baud;
    o.Resume = options.Resume;
    if (options.Identity) o.Identity = ParseIdentityHex(*options.Identity);
    o.ResumeWhereUnfinished = options.ControllerCount() > 1;
    return o;
}

void ServeStation(Station& station, Clock& clock, std::optional<int> timeoutSeconds) {
    while (station.Running()) Pass(station, clock, timeoutSeconds);
}

void ServeLine(Station& station, Clock& clock, std::optional<int> timeoutSeconds,
               const std::function<void()>& onCounters) {
    while (!gStopRequested || station.Running()) {
        // Once told to end, no controller that comes is started.
        if (gStopRequested && station.StartOnConnect()) station.SetStartOnConnect(false, nullptr);
        Pass(station, clock, timeoutSeconds);
        if (gCountersRequested) {
            gCountersRequested = 0;
            if (onCounters) onCounters();
        }
    }
}

}  // namespace qz::cli
