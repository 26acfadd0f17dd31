#include "DownloadControl.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bootmode/BootModeLink.h"
#include "config/Text.h"
#include "handshake/HandshakeLink.h"
#include "job/SystemFile.h"
#include "record/RunRecord.h"

namespace qz {

namespace {

std::string GroupOfDevice(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return "dialout";
    if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
    return "dialout";
}

std::unique_ptr<LinkEngine> MakeLink(const RunPlan& plan, LinkTexts texts, ImageSource& image) {
    if (IsBootMode(plan.series))
        return std::make_unique<BootModeLink>(plan, std::move(texts), image);
    return std::make_unique<HandshakeLink>(plan, std::move(texts), image);
}

}  // namespace

std::optional<RunSnapshot> ReadRunSnapshot(SystemFileHandle& file, const std::string& path) {
    if (!file.IsOpen() || file.Path() != path) {
        if (!file.Open(path)) return std::nullopt;
    }
    const std::int64_t length = file.Length();
    Bytes bytes;
    if (length > 0 && file.Seek(0)) bytes = file.Read(static_cast<std::size_t>(length));
    if (length < 0 || static_cast<std::int64_t>(bytes.size()) != length) return std::nullopt;
    const std::uint64_t imageLength = ReadLayout(bytes).ImageLength();
    RunSnapshot snapshot;
    snapshot.Sha256 = BytesSha256(bytes);
    snapshot.image =
        std::make_unique<MemoryImage>(std::move(bytes), static_cast<std::int64_t>(imageLength));
    return snapshot;
}

DownloadControl::DownloadControl(Session& session, SerialPort& port, Clock& clock,
                                 DeviceProbe& probe)
    : session_(session), port_(port), clock_(clock), probe_(probe), engineFactory_(MakeLink) {}

DownloadControl::~DownloadControl() = default;

std::string DownloadControl::DeviceForPort(int port) const {
    if (port < 1 || port > 8) return {};
    if (deviceOverride_) {
        std::string mapped = deviceOverride_(port);
        if (!mapped.empty()) return mapped;
    }
    const std::string key = "Device" + std::to_string(port);
    // A name cut to the reader's 127 bytes names some other file ("/" at worst): no device.
    if (session_.settings.ValueTooLong("COM", key)) return {};
    std::string configured = session_.settings.ReadSetting("COM", key);
    // The reader answers "1" for a missing key, which is no device name.
    if (configured != "1") {
        // "ttyUSB0" means the device of that name, not a file in the working folder.
        if (configured.find('/') == std::string::npos) return "/dev/" + configured;
        return configured;
    }
    return "/dev/ttyS" + std::to_string(port - 1);
}

void DownloadControl::DownloadCommand() {
    // The caption alone cannot tell: without a language file every caption reads "1".
    if (running_) {
        StopDownload(texts().DownLoadStop + std::string(kCrLf), Outcome::StoppedByUser);
    } else {
        Start();
    }
}

StartResult DownloadControl::Start() {
    if (running_) return StartResult::Started;
    const std::optional<RunPlan> plan =
        ResolveRunPlan(session_, DeviceForPort(session_.job.ComPort));
    if (!plan) return StartResult::BadSeries;
    return Start(*plan);
}

StartResult DownloadControl::Start(const RunPlan& plan) {
    return StartRun(plan, std::nullopt);
}

StartResult DownloadControl::Start(const RunPlan& plan, RunSnapshot snapshot) {
    return StartRun(plan, std::move(snapshot));
}

StartResult DownloadControl::StartRun(const RunPlan& plan, std::optional<RunSnapshot> snapshot) {
    if (running_) return StartResult::Started;
    Job& j = session_.job;
    const FrmMainTexts& t = texts();
    const std::string crlf(kCrLf);
    const std::string& device = plan.Device;
    const std::string deviceKey = "Device" + Dec(plan.ComPort);
    if (device.empty() && session_.settings.ValueTooLong("COM", deviceKey)) {
        if (!j.ComPortChecked) log().AddMessage(t.OpenCOMM + Dec(plan.ComPort) + "……" + crlf);
        log().AddMessage(t.CommOpenFail + crlf);
        log().AddMessage(t.DeviceNameTooLong + deviceKey + crlf);
        return StartResult::PortAbsent;
    }
    port_.SetDevice(device);

    if (!j.ComPortChecked) {
        log().AddMessage(t.OpenCOMM + Dec(plan.ComPort) + "……" + crlf);
        DeviceProbe::Result probe =
            device.empty() ? DeviceProbe::Result{false, ENODEV, "no device"} : probe_.Probe(device);
        if (!probe.Present) {
            log().AddMessage(t.CommOpenFail + crlf);
            LogPortReason(device, probe.Errno, probe.Reason);
            return StartResult::PortAbsent;
        }
        j.ComPortChecked = true;
    }

    const bool bootMode = IsBootMode(plan.series);
    port_.SetSettings(plan.StartLine);
    port_.SetRts(true);
    if (!port_.Open()) {
        // The device passed its presence check earlier in this program run but cannot be
        // opened now (held by another program, or another port was chosen since). The line
        // that calls the port open is not logged for a port that is not.
        log().AddMessage(t.CommOpenFail + crlf);
        LogPortReason(device, 0, port_.ErrorText());
        port_.SetRts(false);
        return StartResult::PortOpenFailed;
    }
    log().AddMessage("COM" + Dec(plan.ComPort) + t.CommOpenSucess + crlf);
    log().AddMessage((bootMode ? t.BTShowOne : t.BTShowTwo) + crlf);

    if (onRunChanged_) onRunChanged_(true);

    log().AddMessage(crlf + t.LinkPLC + crlf);

    if (!file_.Open(plan.DownloadFileName) ||
        (!snapshot && !(snapshot = ReadRunSnapshot(file_, plan.DownloadFileName)))) {
        const std::string reason =
            file_.ErrorText().empty() ? std::string("cannot be read whole") : file_.ErrorText();
        log().AddMessage((file_.NotRegular()
                              ? t.SysFileNotRegular + plan.DownloadFileName
                              : t.SysFileCannotOpen + plan.DownloadFileName + " (" + reason + ")") +
                         crlf);
        file_.Close();
        port_.SetRts(false);
        port_.Close();
        if (onRunChanged_) onRunChanged_(false);
        return StartResult::FileOpenFailed;
    }

    port_.Read();
    port_.DiscardInput();

    plan_ = plan;
    snapshot_ = std::move(*snapshot);
    engine_ = engineFactory_(*plan_, LinkTextsOf(session_), *snapshot_.image);
    writeFailed_ = false;
    identityWritten_ = false;
    running_ = true;
    lastStopMessage_.clear();
    lastOutcome_.reset();
    // A USB adapter then passes on every byte at once instead of holding it for its latency
    // timer. A driver that refuses is no error.
    if (plan.FastLink) port_.SetLowLatency(true);
    engine_->Begin(clock_.NowMs());
    RunEffects();
    CheckPortHealth();
    return StartResult::Started;
}

void DownloadControl::LogPortReason(const std::string& device, int err, const std::string& reason) {
    if (err == 0 && !device.empty() && ::access(device.c_str(), R_OK | W_OK) != 0 &&
        errno == EACCES)
        err = EACCES;
    const std::string crlf(kCrLf);
    log().AddMessage(Reason(reason, device) + crlf);
    if (err == EACCES || err == EPERM) {
        // The device's own group, which is "dialout" on most systems.
        log().AddMessage(texts().PortPermissionHint + "\"" + GroupOfDevice(device) + "\"" + crlf);
    }
}

std::string DownloadControl::Reason(const std::string& reason, const std::string& what) const {
    return texts().PortErrorReason + (reason.empty() ? std::string("unknown error") : reason) +
           " (" + (what.empty() ? std::string("-") : what) + ")";
}

void DownloadControl::StopDownload(const std::string& message, Outcome outcome) {
    log().AddMessage(message + std::string(kCrLf));
    lastStopMessage_ = message;
    lastOutcome_ = outcome;
    if (journal_ && plan_ && engine_) journal_->RunEnded(*plan_, outcome, *engine_);
    if (identityObserver_ && plan_ && engine_)
        identityObserver_->RunEnded(*plan_, outcome, *engine_);

    port_.SetRts(false);
    port_.Close();

    Job& j = session_.job;
    if (j.DownMode != 0) j.DownMode = 1;
    if (onRunChanged_) onRunChanged_(false);

    file_.Close();
    running_ = false;
    if (onStopped_) onStopped_();
}

void DownloadControl::RunEffects() {
    while (running_ && engine_) {
        std::vector<Effect> effects = engine_->TakeEffects();
        if (effects.empty()) break;
        for (const Effect& e : effects) {
            if (!running_) return;
            switch (e.kind) {
                case Effect::Kind::Transmit:
                    port_.Read();
                    port_.DiscardInput();
                    if (!port_.Write(e.bytes)) writeFailed_ = true;
                    break;
                case Effect::Kind::WriteDirect:
                    if (!port_.Write(e.bytes)) writeFailed_ = true;
                    break;
                case Effect::Kind::SetLine:
                    port_.SetSettings(e.line);
                    break;
                case Effect::Kind::Log:
                    log().AddMessage(e.text);
                    break;
                case Effect::Kind::WriteIdentity:
                    engine_->IdentityWritten(WriteIdentity(e.offset, e.bytes));
                    break;
                case Effect::Kind::IdentityKnown:
                    if (journal_) journal_->EraseStarting(*plan_, e, snapshot_.Sha256);
                    if (identityObserver_)
                        identityObserver_->EraseStarting(*plan_, e, snapshot_.Sha256);
                    break;
                case Effect::Kind::End:
                    StopDownload(e.text, e.outcome);
                    return;
            }
        }
    }
}

IdentityWriteResult DownloadControl::WriteIdentity(std::int64_t offset, const Bytes& bytes) {
    using Status = IdentityWriteResult::Status;
    MemoryImage& image = *snapshot_.image;
    if (offset < 0 || offset + static_cast<std::int64_t>(bytes.size()) > image.Length())
        return {Status::WriteFailed, "outside the image"};
    if (!imageInMemory_) {
        const std::string& path = plan_->DownloadFileName;
        // A read-only file is held open for reading only; say so rather than what the write says.
        if (::access(path.c_str(), W_OK) != 0) return {Status::NotWritable, std::strerror(errno)};
        if (!file_.WriteAt(offset, bytes)) return {Status::WriteFailed, file_.ErrorText()};
        // The name must still lead to a file: the identity is kept there for the next run.
        file_.Close();
        if (!file_.Open(path)) return {Status::ReopenFailed, file_.ErrorText()};
    }
    // The link programs the snapshot: the identity goes there as into the file.
    image.WriteAt(offset, bytes);
    identityWritten_ = true;
    return {Status::Written, {}};
}

std::optional<std::int64_t> DownloadControl::PauseEnd() const {
    if (!running_ || !engine_) return std::nullopt;
    return engine_->NextDeadline();
}

bool DownloadControl::CheckPortHealth() {
    if (!running_) return false;
    std::string reason = port_.ErrorText();
    if (reason.empty() && !writeFailed_) return true;
    if (reason.empty()) reason = "write error";
    StopDownload(texts().PortFailed + port_.Device() + " (" + reason + ")", Outcome::PortLost);
    return false;
}

void DownloadControl::Service() {
    if (!running_ || !engine_) return;
    if (!CheckPortHealth()) return;
    Bytes arrived;
    while (port_.BytesWaiting() > 0) {
        const Bytes chunk = port_.Read();
        if (chunk.empty()) break;
        arrived.insert(arrived.end(), chunk.begin(), chunk.end());
    }
    if (!CheckPortHealth()) return;
    engine_->Service(clock_.NowMs(), arrived);
    RunEffects();
    CheckPortHealth();
}

std::optional<std::int64_t> DownloadControl::NextWakeMs() const {
    if (!running_ || !engine_) return std::nullopt;
    return engine_->NextWakeMs();
}

std::int64_t DownloadControl::ProgressDone() const {
    return engine_ ? engine_->ProgressDone() : 0;
}

std::int64_t DownloadControl::ProgressTotal() const {
    return engine_ ? engine_->ProgressTotal() : 0;
}

void DownloadControl::Release() {
    if (!running_) return;
    port_.SetRts(false);
    port_.Close();
    file_.Close();
    running_ = false;
}

}  // namespace qz
