/*
 * Runs one download at a time: Start checks and opens the serial device and the system file, then
 * hands over to the link protocol of the job's series. Timer ticks gather received bytes in the
 * run variables and pass control to that link. A failed write only sets a flag; CheckPortHealth
 * turns it, or a port error, into StopDownload, which closes port and file and restores the menus.
 */
#include "DownloadControl.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "config/Text.h"

namespace qz {

namespace {
const LineSettings kBootModeStart{9600, 'N', 8, 1};
const LineSettings kHandshakeLine{57600, 'E', 8, 1};

bool IsBootModeSeries(std::uint8_t series) {
    return series == 1 || series == 2 || series == 4;
}

std::string GroupOfDevice(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return "dialout";
    if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
    return "dialout";
}
}  // namespace

DownloadControl::DownloadControl(Session& session, SerialPort& port, Clock& clock,
                                 TimerControl& timers, DeviceProbe& probe)
    : session_(session), port_(port), clock_(clock), timers_(timers), probe_(probe) {}

// The override comes first, then the settings, then the serial port of that number: port 3 gives
// /dev/ttyS2. An empty result means no usable device.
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
        StopDownload(texts().DownLoadStop + std::string(kCrLf));
    } else {
        Start();
    }
}

StartResult DownloadControl::Start() {
    if (running_) return StartResult::Started;
    Job& j = job();
    const FrmMainTexts& t = texts();
    const std::string crlf(kCrLf);

    LinkProtocol* link = IsBootModeSeries(j.SeriesCode) ? bootMode_
                         : j.SeriesCode == 3            ? handshake_
                                                        : nullptr;
    if (link == nullptr) return StartResult::BadSeries;

    run_.DownloadAddress = j.PlcAddress;
    // The end address is counted in, hence the 1: 0x100 to 0x1FF gives 256 bytes. The subtraction
    // runs in 64 bits before the result is narrowed.
    run_.DownloadLength = static_cast<std::int32_t>(static_cast<std::int64_t>(j.FileEndAddress) -
                                                    j.FileStartAddress + 1);

    const std::string device = DeviceForPort(j.ComPort);
    const std::string deviceKey = "Device" + Dec(j.ComPort);
    // DeviceForPort also returns nothing for a port outside 1 to 8, so the setting is asked again
    // to tell the two apart.
    if (device.empty() && session_.settings.ValueTooLong("COM", deviceKey)) {
        if (!j.ComPortChecked) log().AddMessage(t.OpenCOMM + Dec(j.ComPort) + "……" + crlf);
        log().AddMessage(t.CommOpenFail + crlf);
        log().AddMessage(t.DeviceNameTooLong + deviceKey + crlf);
        return StartResult::PortAbsent;
    }
    port_.SetDevice(device);

    // A passed check is remembered in the job; while it stands, later starts skip the probe and
    // depend on Open alone.
    if (!j.ComPortChecked) {
        log().AddMessage(t.OpenCOMM + Dec(j.ComPort) + "……" + crlf);
        DeviceProbe::Result probe =
            device.empty() ? DeviceProbe::Result{false, ENODEV, "no device"} : probe_.Probe(device);
        if (!probe.Present) {
            log().AddMessage(t.CommOpenFail + crlf);
            LogPortReason(device, probe.Errno, probe.Reason);
            return StartResult::PortAbsent;
        }
        j.ComPortChecked = true;
    }

    const bool bootMode = IsBootModeSeries(j.SeriesCode);
    port_.SetSettings(bootMode ? kBootModeStart : kHandshakeLine);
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
    log().AddMessage("COM" + Dec(j.ComPort) + t.CommOpenSucess + crlf);
    log().AddMessage((bootMode ? t.BTShowOne : t.BTShowTwo) + crlf);

    session_.menu.FileOpenEnabled = false;
    session_.menu.DownSetEnabled = false;
    session_.menu.DownLoadCaption = t.StopDownLoad;
    session_.NotifyStateChanged();

    log().AddMessage(crlf + t.LinkPLC + crlf);

    // The run has not begun, so this failure undoes port and menus by hand; StopDownload would
    // also record a stop message and call onStopped_.
    if (!file_.Open(j.DownloadFileName)) {
        log().AddMessage((file_.NotRegular() ? t.SysFileNotRegular + j.DownloadFileName
                                             : t.SysFileCannotOpen + j.DownloadFileName + " (" +
                                                   file_.ErrorText() + ")") +
                         crlf);
        port_.SetRts(false);
        port_.Close();
        session_.menu.FileOpenEnabled = true;
        session_.menu.DownSetEnabled = true;
        session_.menu.DownLoadCaption = j.DownMode != 0 ? t.satrtDown : t.factoryDownLoad;
        session_.NotifyStateChanged();
        return StartResult::FileOpenFailed;
    }

    run_.DownloadState = 1;
    run_.RxText.clear();
    port_.Read();
    port_.DiscardInput();

    // These are set before Begin: CheckPortHealth acts only while running_ is true, and a write
    // failure left from an earlier run would end this one.
    writeFailed_ = false;
    running_ = true;
    active_ = link;
    lastStopMessage_.clear();
    active_->Begin();
    // Ends the run at once if a write in Begin failed; Started is still returned, and Running()
    // then gives false.
    CheckPortHealth();
    return StartResult::Started;
}

void DownloadControl::LogPortReason(const std::string& device, int err, const std::string& reason) {
    // A failed Open leaves only words, so Start passes 0 and the access check finds out whether
    // permissions are the cause. errno is read only after access has failed.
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

// onStopped_ comes last, when port and file are closed and Running() is false. Each call logs and
// notifies, running or not, so the callers here check running_ first.
void DownloadControl::StopDownload(const std::string& message) {
    log().AddMessage(message + std::string(kCrLf));
    lastStopMessage_ = message;

    port_.SetRts(false);
    port_.Close();

    session_.menu.FileOpenEnabled = true;
    session_.menu.DownSetEnabled = true;
    Job& j = job();
    if (j.DownMode != 0) {
        j.DownMode = 1;
        session_.menu.DownLoadCaption = texts().satrtDown;
    } else {
        session_.menu.DownLoadCaption = texts().factoryDownLoad;
    }
    session_.NotifyStateChanged();

    SetTimer(Timer::QZ124CommTime, false);
    SetTimer(Timer::QZ68CommTime, false);
    file_.Close();
    running_ = false;
    if (onStopped_) onStopped_();
}

// Old input is dropped first, so RxText then holds only what arrives from here on. ResendCount
// stays as it is, which lets resends be counted; SendData clears it for a new frame.
void DownloadControl::TransmitData() {
    run_.RxText.clear();
    port_.Read();
    port_.DiscardInput();
    if (!port_.Write(run_.TxBuffer)) writeFailed_ = true;
    run_.TickCount = 0;
}

void DownloadControl::SendData() {
    TransmitData();
    run_.ResendCount = 0;
}

void DownloadControl::SendFrame(Bytes frame) {
    run_.TxBuffer = std::move(frame);
    SendData();
}

void DownloadControl::WriteTxBufferDirect() {
    if (!port_.Write(run_.TxBuffer)) writeFailed_ = true;
}

void DownloadControl::SetTimer(Timer timer, bool enabled) {
    (timer == Timer::QZ124CommTime ? qz124Enabled_ : qz68Enabled_) = enabled;
    timers_.SetTimerEnabled(timer, enabled);
}

void DownloadControl::EnableTimerOf(bool bootMode) {
    SetTimer(bootMode ? Timer::QZ68CommTime : Timer::QZ124CommTime, false);
    SetTimer(bootMode ? Timer::QZ124CommTime : Timer::QZ68CommTime, true);
}

// True only while a run goes on with a sound port. After false the caller must leave, as no run is
// active. The port's own text wins over the plain write error.
bool DownloadControl::CheckPortHealth() {
    if (!running_) return false;
    std::string reason = port_.ErrorText();
    if (reason.empty() && !writeFailed_) return true;
    if (reason.empty()) reason = "write error";
    StopDownload(texts().PortFailed + port_.Device() + " (" + reason + ")");
    return false;
}

void DownloadControl::Tick(Timer timer) {
    if (!running_ || !TimerEnabled(timer) || active_ == nullptr) return;
    if (!CheckPortHealth()) return;

    // Stops at 32767, about 55 minutes of 100 ms ticks, instead of wrapping to a negative count.
    if (run_.TickCount < std::numeric_limits<std::int16_t>::max()) ++run_.TickCount;

    bool arrived = false;
    if (port_.BytesWaiting() > 0) {
        run_.RxChunk = port_.Read();
        port_.DiscardInput();
        // Chunks add up over ticks until the next TransmitData: 3 bytes and then 5 leave 8 in
        // RxText and 9 in RxBytes.
        run_.RxText.insert(run_.RxText.end(), run_.RxChunk.begin(), run_.RxChunk.end());
        run_.RxBytes = run_.RxText;
        run_.RxBytes.push_back(0x00);
        arrived = !run_.RxChunk.empty();
    }
    if (!CheckPortHealth()) return;

    active_->Tick(arrived);
    // Picks up a write that failed in the link's step; if the link stopped the run itself, this
    // does nothing.
    CheckPortHealth();
}

// Judged by the wording of the stop message, so a change to the text of a finished run must be
// matched here. Start clears the message, which makes this false until the run stops.
bool DownloadControl::LastRunSucceeded() const {
    const std::string tail = texts().SendFinish + std::string(kCrLf);
    return lastStopMessage_.starts_with("End Address:0x") &&
           lastStopMessage_.size() > tail.size() && lastStopMessage_.ends_with(tail);
}

// active_ outlives the run, so the link can still be asked after a stop; before the first run the
// answer is 0.
std::int64_t DownloadControl::ProgressDone() const {
    return active_ != nullptr ? active_->ProgressDone() : 0;
}

std::int64_t DownloadControl::ProgressTotal() const {
    return active_ != nullptr ? active_->ProgressTotal() : 0;
}

}  // namespace qz
