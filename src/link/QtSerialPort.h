// The real serial port on Qt SerialPort.
//
// Works without a running event loop: every call that looks at the receive side first takes what
// the device has delivered, and every write is pushed to the device before it returns, so a pause
// that follows (a rate change waits for the last byte) does not hold the bytes back. The program
// should still own a QCoreApplication, or Qt warns that its socket notifiers cannot be used.
//
// A pseudo-terminal works as well as a serial device: it has no modem lines and keeps no parity,
// and the refusals of RTS and of a parity change on it are not faults of the port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SerialPort.h"

class QSerialPort;

namespace qz {

class QtSerialPort : public SerialPort {
  public:
    QtSerialPort();
    ~QtSerialPort() override;
    QtSerialPort(const QtSerialPort&) = delete;
    QtSerialPort& operator=(const QtSerialPort&) = delete;

    void SetDevice(const std::string& path) override;
    std::string Device() const override { return device_; }
    void SetSettings(const LineSettings& settings) override;
    LineSettings Settings() const override { return settings_; }
    // Also refuses a device that another program holds (a lock file, TIOCEXCL or flock).
    bool Open() override;
    void Close() override;
    bool IsOpen() const override;
    void SetRts(bool on) override;
    std::size_t BytesWaiting() override;
    Bytes Read() override;
    void DiscardInput() override;
    bool Write(const Bytes& data) override;
    std::string ErrorText() const override { return error_; }
    // Sets or clears ASYNC_LOW_LATENCY with TIOCGSERIAL/TIOCSSERIAL on the open descriptor. A
    // pseudo-terminal, or a driver without the setting, refuses it: false, and no fault. Close
    // gives the device back the flags it had before.
    bool SetLowLatency(bool on) override;
    // The descriptor of the open device, for a shell that waits for input with poll(); -1 when
    // the port is closed.
    int Descriptor() const override;
    // Called on Qt's readyRead (in an event loop, or inside a call that reads the device).
    bool SetOnReadable(std::function<void()> onReadable) override;

    // Where Open looks for the lock files of other programs (the system's folders unless set).
    void SetLockDirectories(std::vector<std::string> directories) {
        lockDirectories_ = std::move(directories);
    }

  private:
    // Takes what the device has delivered into the port's buffer, up to kBufferSize.
    void Pump();
    // Records a fault of the open device unless one is recorded already; false when one is.
    bool Sound();
    void Fail(const std::string& reason);
    // The device hung up or went away.
    bool DeviceGone() const;
    bool ApplySettings();

    std::unique_ptr<QSerialPort> port_;
    std::string device_;
    LineSettings settings_;
    bool rts_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<std::string> lockDirectories_;
    // The driver's serial flags before SetLowLatency changed them, restored by Close.
    std::optional<int> savedSerialFlags_;
    std::function<void()> onReadable_;
};

}  // namespace qz
