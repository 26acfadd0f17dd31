#include "LookAtController.h"

#include <cstdio>
#include <iostream>

#include "QzDown.h"
#include "RunLoop.h"
#include "bootmode/BootModeFrames.h"
#include "config/Text.h"
#include "link/QtSerialPort.h"
#include "station/Station.h"

namespace qz::cli {

void PrintingPresenter::Logged(std::size_t, std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
}

void PrintRecordError(const Station::Position& position) {
    if (const std::string& error = position.RecordError(); !error.empty())
        std::cerr << "qzdown: " << error << std::endl;
}

int RunLook(Session& session, const CliOptions& options) {
    const std::uint8_t series = session.job.SeriesCode;
    if (!bootmode::IsBootModeSeries(series) && !options.Inspect) {
        std::cerr << "qzdown: --read-flash and --compare serve QZ1, QZ2 and QZ4; QZ6 and QZ8 "
                     "give their versions only (--inspect)"
                  << std::endl;
        return kExitRefused;
    }
    if (!RecordFileUsable(options)) return kExitRefused;

    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    PrintingPresenter presenter;
    Station station(clock, probe, presenter);
    Station::Position& position = station.Add(session, port);
    OverrideDevice(position.control(), session.job.ComPort, options.Device);
    PositionOptions look;
    look.RecordFile = options.RecordFile.value_or("");
    station.Configure(0, look);

    const std::optional<RunPlan> plan = station.LookPlan(0);
    if (!plan) return kExitRefused;
    RunRequest request;
    request.Kind = options.ReadFlashFile ? RunKind::Read
                   : options.Compare     ? RunKind::Compare
                                         : RunKind::Inspect;
    request.Whole = options.Whole;
    request.File = options.ReadFlashFile.value_or("");
    session.log.AddMessage(session.frmMain.LookSeries + SeriesName(series) + std::string(kCrLf));

    const StartResult start = station.StartKind(0, request, plan).value_or(StartResult::BadSeries);
    if (start == StartResult::Started) ServeStation(station, clock, options.TimeoutSeconds);
    PrintRecordError(position);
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
    return position.Results().Asked ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
