/*
 * Runs the connection check as a station with a single position and turns its verdict into an exit
 * status. Separately, it decides when a download still waiting for an answer should point the user
 * to that check; the caller keeps the flag that limits this to one offer per run.
 */
#include "Doctor.h"

#include "LookAtController.h"
#include "QzDown.h"
#include "RunLoop.h"
#include "link/QtSerialPort.h"
#include "station/Station.h"

namespace qz::cli {

std::optional<std::string> DoctorOffer(const Station::Position& position, std::int64_t nowMs,
                                       const std::string& systemFile, bool& offered) {
    const DownloadControl& control = position.control();
    if (!control.Running()) {
        // Clearing the flag between runs lets the next run make its own offer.
        offered = false;
        return std::nullopt;
    }
    const LinkEngine* link = control.engine();
    // For a run started at 5000 ms, a call at 14999 still returns nothing, while one at 15000
    // makes the offer.
    if (offered || link == nullptr || link->Phase() != RunPhase::Connecting ||
        nowMs - position.StartedMs() < kOfferDoctorAfterMs)
        return std::nullopt;
    offered = true;
    return position.session().frmMain.DoctorOffer + "qzdown " + systemFile + " --doctor";
}

int RunDoctor(Session& session, const CliOptions& options) {
    if (!RecordFileUsable(options)) return kExitRefused;
    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    PrintingPresenter printing;
    Station station(clock, probe, printing);
    Station::Position& position = station.Add(session, port);
    OverrideDevice(position.control(), session.job.ComPort, options.Device);
    PositionOptions doctor;
    doctor.RecordFile = options.RecordFile.value_or("");
    station.Configure(0, doctor);
    const std::optional<StartResult> start = station.StartKind(0, RequestOf(RunKind::Doctor));
    if (!start) return kExitRefused;
    if (*start == StartResult::Started) ServeStation(station, clock, options.TimeoutSeconds);
    PrintRecordError(position);
    const DoctorResult verdict = position.Results().Doctor.value_or(DoctorResult{});
    // This is tested before the start result, so failed system checks give kExitStopped even when
    // the start did not succeed either.
    if (!verdict.SystemChecksPassed) return kExitStopped;
    if (*start != StartResult::Started) return kExitPortFailed;
    return verdict.Cause == DoctorCause::Answers ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
