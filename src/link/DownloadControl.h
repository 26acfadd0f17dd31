// The download control: starts and ends download runs, owns the run variables, sends and
// re-sends frames, and runs the prologue of every 100 ms tick before handing the tick to the link
// protocol of the job's series.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "SerialPort.h"
#include "SystemFileHandle.h"
#include "job/Session.h"

namespace qz {

// The two 100 ms timers of the main window.
enum class Timer { QZ124CommTime, QZ68CommTime };

// Enables and disables the shell's timers (QTimer in the program, flags in tests).
class TimerControl {
  public:
    virtual ~TimerControl() = default;
    virtual void SetTimerEnabled(Timer timer, bool enabled) = 0;
};

// The presence check of a serial device before the first run: opens it read-write, exclusively,
// only if it exists, and closes it at once. Empty when present, else the reason in words.
class DeviceProbe {
  public:
    virtual ~DeviceProbe() = default;
    struct Result {
        bool Present = false;
        int Errno = 0;       // errno of the failed open, 0 when none
        std::string Reason;  // the system's words for it
    };
    virtual Result Probe(const std::string& device) = 0;
};

// The POSIX presence check. Besides the open itself, a device counts as held by another program
// when that program opened it exclusively (TIOCEXCL), holds an flock on it, or has a live lock
// file "LCK..<name>" in one of the lock folders. A file that is no terminal is no serial device.
class PosixDeviceProbe : public DeviceProbe {
  public:
    PosixDeviceProbe();  // the system's lock folders
    explicit PosixDeviceProbe(std::vector<std::string> lockDirectories);
    Result Probe(const std::string& device) override;

  private:
    std::vector<std::string> lockDirectories_;
};

// The run variables (one set for the program); they keep their values between runs.
struct RunVariables {
    std::int16_t DownloadState = 0;
    Bytes TxBuffer;
    Bytes RxText;
    Bytes RxChunk;
    Bytes RxBytes;  // RxText and one 0x00 behind it
    std::int16_t TickCount = 0;
    std::int16_t ResendCount = 0;
    std::int32_t DownloadAddress = 0;
    std::int32_t DownloadLength = 0;
    // Page programming (boot mode) and the data transfer (handshake).
    std::int32_t PageAddress = 0;
    std::int32_t AreaFileOffset = 0;
    std::int32_t AreaLength = 0;
    std::int32_t AreaBytesSent = 0;
    bool AreaDone = false;
    std::int32_t LastPageAddress = 0;
};

class DownloadControl;

// One link protocol: the boot-mode link (series 1, 2, 4) or the handshake link (series 3).
class LinkProtocol {
  public:
    virtual ~LinkProtocol() = default;
    // The series-specific end of the start of a run: its variables, its first frame, its timer.
    virtual void Begin() = 0;
    // The rest of a tick after the prologue; `bytesArrived` when the prologue read any.
    virtual void Tick(bool bytesArrived) = 0;
    // Bytes of the image programmed so far and in all, for a progress display.
    virtual std::int64_t ProgressDone() const = 0;
    virtual std::int64_t ProgressTotal() const = 0;
};

// Why a start did not lead to a run.
enum class StartResult {
    Started,
    PortAbsent,      // the presence check failed
    PortOpenFailed,  // opening the port failed
    FileOpenFailed,  // the system file could not be opened
    BadSeries,       // no protocol for the series code
};

class DownloadControl {
  public:
    DownloadControl(Session& session, SerialPort& port, Clock& clock, TimerControl& timers,
                    DeviceProbe& probe);

    // The links of the two protocol families; set before the first start.
    void SetBootModeLink(LinkProtocol* link) { bootMode_ = link; }
    void SetHandshakeLink(LinkProtocol* link) { handshake_ = link; }

    // Which device port k (1 to 8) opens: [COM] "Device<k>", else "/dev/ttyS<k-1>". A shell can
    // map ports to other devices for one program run (the command-line tool's --device). Empty
    // for a stored name longer than the settings reader's 127 bytes: a start then refuses the
    // port with the DeviceNameTooLong text.
    std::string DeviceForPort(int port) const;
    void SetDeviceOverride(std::function<std::string(int port)> override) {
        deviceOverride_ = std::move(override);
    }

    // The download command: stops the run while the caption reads the stop text, else starts one.
    void DownloadCommand();
    StartResult Start();

    // Ends the run: logs `message` and CR LF, releases the port and the file, restores the menus.
    void StopDownload(const std::string& message);

    // Sends TxBuffer (again): empties RxText, drops pending input, writes, TickCount = 0.
    void TransmitData();
    // TransmitData, then ResendCount = 0: every new frame goes out through it.
    void SendData();
    // TxBuffer = `frame`, then SendData.
    void SendFrame(Bytes frame);
    // Writes TxBuffer to the port as it is, without touching the run variables.
    void WriteTxBufferDirect();
    // Enables the timer of the boot-mode link (true) or of the handshake link (false) and
    // disables the other one; for the links' Begin.
    void EnableTimerOf(bool bootMode);

    // One tick of a timer: the prologue, then the link of the running series. Ticks of a timer
    // that is not enabled do nothing.
    void Tick(Timer timer);

    bool Running() const { return running_; }
    bool TimerEnabled(Timer timer) const {
        return timer == Timer::QZ124CommTime ? qz124Enabled_ : qz68Enabled_;
    }

    // The message of the last StopDownload, without the CR LF it added.
    const std::string& LastStopMessage() const { return lastStopMessage_; }
    // The last run ended with the download complete.
    bool LastRunSucceeded() const;
    // Called at the end of every StopDownload.
    void SetOnStopped(std::function<void()> onStopped) { onStopped_ = std::move(onStopped); }

    std::int64_t ProgressDone() const;
    std::int64_t ProgressTotal() const;

    // What the links work on.
    Session& session() { return session_; }
    Job& job() { return session_.job; }
    const FrmMainTexts& texts() const { return session_.frmMain; }
    MessageLog& log() { return session_.log; }
    RunVariables& run() { return run_; }
    const RunVariables& run() const { return run_; }
    SerialPort& port() { return port_; }
    Clock& clock() { return clock_; }
    SystemFileHandle& file() { return file_; }
    const SystemFileHandle& file() const { return file_; }

  private:
    void SetTimer(Timer timer, bool enabled);
    void LogPortReason(const std::string& device, int err, const std::string& reason);
    bool CheckPortHealth();
    // The reason line: the PortErrorReason text, `reason` and, in brackets, the device or file.
    std::string Reason(const std::string& reason, const std::string& what) const;

    Session& session_;
    SerialPort& port_;
    Clock& clock_;
    TimerControl& timers_;
    DeviceProbe& probe_;
    LinkProtocol* bootMode_ = nullptr;
    LinkProtocol* handshake_ = nullptr;
    LinkProtocol* active_ = nullptr;
    std::function<std::string(int)> deviceOverride_;
    std::function<void()> onStopped_;
    RunVariables run_;
    SystemFileHandle file_;
    bool running_ = false;
    bool qz124Enabled_ = false;
    bool qz68Enabled_ = false;
    bool writeFailed_ = false;
    std::string lastStopMessage_;
};

}  // namespace qz
