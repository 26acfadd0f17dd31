// A serial port whose far end is a simulated controller, with scripted port faults.
#pragma once

#include <string>

#include "SimController.h"
#include "link/Clock.h"
#include "link/SerialPort.h"

namespace qz::sim {

class InMemoryPort : public SerialPort {
  public:
    InMemoryPort(Clock& clock, SimController* controller)
        : clock_(clock), controller_(controller) {}

    void SetController(SimController* controller) { controller_ = controller; }

    void SetDevice(const std::string& path) override { device_ = path; }
    std::string Device() const override { return device_; }
    void SetSettings(const LineSettings& settings) override;
    LineSettings Settings() const override { return settings_; }
    bool Open() override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    void SetRts(bool on) override { rts_ = on; }
    std::size_t BytesWaiting() override;
    Bytes Read() override;
    void DiscardInput() override;
    bool Write(const Bytes& data) override;
    std::string ErrorText() const override { return error_; }
    // Always takes it while open, as a USB adapter's driver does.
    bool SetLowLatency(bool on) override;
    std::optional<std::int64_t> NextArrivalMs() const override {
        if (!open_ || unplugged_ || controller_ == nullptr) return std::nullopt;
        return controller_->NextTransmitMs();
    }

    // Scripted faults.
    void FailNextOpen(std::string reason) { openFailure_ = std::move(reason); }
    // The device disappears: every later call fails and ErrorText says so.
    void Unplug() {
        unplugged_ = true;
        error_ = "the device is gone";
    }
    // The device is back: it opens again (and is closed until then).
    void Replug() {
        unplugged_ = false;
        error_.clear();
    }

    // What the tests look at.
    bool Rts() const { return rts_; }
    bool LowLatency() const { return lowLatency_; }
    const Bytes& Written() const { return written_; }
    void ClearWritten() { written_.clear(); }
    int OpenCount() const { return openCount_; }
    // Every line-settings change, in order.
    const std::vector<LineSettings>& SettingsHistory() const { return settingsHistory_; }
    // Every write, one entry per Write call.
    const std::vector<Bytes>& Writes() const { return writes_; }

  private:
    void Pull();

    Clock& clock_;
    SimController* controller_;
    std::string device_;
    LineSettings settings_;
    std::vector<LineSettings> settingsHistory_;
    bool open_ = false;
    bool rts_ = false;
    bool lowLatency_ = false;
    bool unplugged_ = false;
    int openCount_ = 0;
    std::string openFailure_;
    std::string error_;
    Bytes rx_;
    Bytes written_;
    std::vector<Bytes> writes_;
};

}  // namespace qz::sim
