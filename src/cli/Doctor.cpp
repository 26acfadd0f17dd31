#include "Doctor.h"

#include <iostream>

#include "LookAtController.h"
#include "QzDown.h"
#include "RunLoop.h"
#include "config/Text.h"
#include "executor/ConnectionDoctor.h"
#include "link/QtSerialPort.h"
#include "ports/DeviceCheck.h"
#include "ports/ModemManagerNote.h"
#include "record/RunRecord.h"
#include "station/Station.h"

namespace qz::cli {

namespace {

const std::string kNewLine(kCrLf);

// The verdict of a system check, with what to do, in the log.
DoctorCause ReportDeviceCheck(const FrmMainTexts& t, const DeviceCheck& check, MessageLog& log) {
    switch (check.result) {
        case DeviceCheck::Result::Missing: {
            log.AddMessage(t.DoctorDeviceMissing + check.Device + kNewLine);
            if (check.Present.empty()) {
                log.AddMessage(t.DoctorNoDevices + kNewLine);
            } else {
                std::string list;
                for (const std::string& d : check.Present) list += (list.empty() ? "" : ", ") + d;
                log.AddMessage(t.DoctorDevicesThere + list + kNewLine);
            }
            return DoctorCause::DeviceMissing;
        }
        case DeviceCheck::Result::NoPermission:
            log.AddMessage(t.DoctorPermissionDenied + check.Node + " (" + check.Reason + ")" +
                           kNewLine);
            log.AddMessage((check.GroupNeedsNewLogin ? t.DoctorNewLogin + check.Group
                                                     : t.DoctorJoinGroup + check.Group + " $USER") +
                           kNewLine);
            log.AddMessage(t.DoctorUdevRule + UdevRuleFor(check.Group) + kNewLine);
            return DoctorCause::NoPermission;
        case DeviceCheck::Result::Held:
            log.AddMessage(t.DoctorBusy + check.HeldBy + kNewLine);
            log.AddMessage(t.DoctorBusyWhat + kNewLine);
            return DoctorCause::DeviceBusy;
        case DeviceCheck::Result::Ready:
            break;
    }
    log.AddMessage(
        t.DoctorDeviceOk + check.Device +
        (check.ById.empty() || check.ById == check.Device ? "" : " (" + check.ById + ")") +
        kNewLine);
    log.AddMessage(t.DoctorPermissionOk + kNewLine);
    log.AddMessage(t.DoctorBusyOk + kNewLine);
    return DoctorCause::Answers;
}

// The record of the doctor: the run's record, its result the cause code.
void WriteRecord(const CliOptions& options, RunRecorder& recorder, const DownloadControl& control,
                 StartResult start, DoctorCause cause) {
    if (!options.RecordFile) return;
    recorder.Conclude(control, start, SystemClock().NowMs());
    RunRecord record = recorder.Record();
    record.Result = "doctor";
    record.Cause = DoctorCauseCode(cause);
    const std::string error = AppendRunRecord(*options.RecordFile, record);
    if (!error.empty()) std::cerr << "qzdown: " << error << std::endl;
}

}  // namespace

std::optional<std::string> DoctorOffer(const Station::Position& position, std::int64_t nowMs,
                                       const std::string& systemFile, bool& offered) {
    const DownloadControl& control = position.control();
    if (!control.Running()) {
        offered = false;
        return std::nullopt;
    }
    const LinkEngine* link = control.engine();
    if (offered || link == nullptr || link->Phase() != RunPhase::Connecting ||
        nowMs - position.StartedMs() < kOfferDoctorAfterMs)
        return std::nullopt;
    offered = true;
    return position.session().frmMain.DoctorOffer + "qzdown " + systemFile + " --doctor";
}

int RunDoctor(Session& session, const CliOptions& options, RunRecorder& recorder) {
    if (!RecordFileUsable(options)) return kExitRefused;
    const FrmMainTexts& t = session.frmMain;
    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    PrintingPresenter printing(&recorder);
    Station station(clock, probe, printing);
    Station::Position& position = station.Add(session, port);
    DownloadControl& control = position.control();
    OverrideDevice(control, session.job.ComPort, options.Device);
    const std::string device = control.DeviceForPort(session.job.ComPort);
    session.log.AddMessage(t.DoctorStart + kNewLine);
    const std::optional<RunPlan> plan = station.LookPlan(0);
    if (!plan) return kExitRefused;
    recorder.Begin(session, control, clock.NowMs());

    DoctorCause cause = ReportDeviceCheck(
        t, CheckDevice("/", device, AccessIdentity::OfThisProcess()), session.log);
    if (cause != DoctorCause::Answers) {
        session.log.AddMessage(t.DoctorVerdict + DoctorCauseCode(cause) + kNewLine);
        WriteRecord(options, recorder, control, StartResult::PortAbsent, cause);
        return kExitStopped;
    }
    if (const auto note = ModemManagerNote(t, device)) session.log.AddMessage(*note);

    RunPlan classic = *plan;
    classic.FastLink = false;
    control.SetEngineFactory([](const RunPlan& p, LinkTexts texts, ImageSource& image) {
        return std::make_unique<ConnectionDoctor>(p, std::move(texts), image);
    });
    const StartResult start = station.Start(0, classic);
    if (start != StartResult::Started) {
        // The system's checks passed, yet the open failed: another program took the device
        // exclusively, or it went away; the executor's lines say which.
        cause = DoctorCause::DeviceBusy;
        session.log.AddMessage(t.DoctorVerdict + DoctorCauseCode(cause) + kNewLine);
        WriteRecord(options, recorder, control, start, cause);
        return kExitPortFailed;
    }
    ServeStation(station, clock, options.TimeoutSeconds);
    const auto* doctor = dynamic_cast<const ConnectionDoctor*>(control.engine());
    cause = doctor != nullptr && control.LastOutcome() ? doctor->Cause() : DoctorCause::NoAnswer;
    WriteRecord(options, recorder, control, start, cause);
    return cause == DoctorCause::Answers ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
