// The narrow serial-port interface that both links speak over. Implemented by the real port
// (QSerialPort) and by the in-memory port of the simulated controllers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/LineSettings.h"

namespace qz {

class SerialPort {
  public:
    // The receive buffer holds at most this many bytes, and one read takes at most this many.
    static constexpr std::size_t kBufferSize = 256;

    virtual ~SerialPort() = default;

    // The device that Open opens ("/dev/ttyUSB0").
    virtual void SetDevice(const std::string& path) = 0;
    virtual std::string Device() const = 0;

    // Applies at once, also while the port is open. Devices without parity (a pseudo-terminal)
    // keep working with the rest of the settings.
    virtual void SetSettings(const LineSettings& settings) = 0;
    virtual LineSettings Settings() const = 0;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // RTS asserted or not; a device without modem lines ignores it.
    virtual void SetRts(bool on) = 0;

    // Bytes waiting in the receive buffer (at most kBufferSize).
    virtual std::size_t BytesWaiting() = 0;
    // Takes the waiting bytes, at most kBufferSize; empty when none wait.
    virtual Bytes Read() = 0;
    // Drops everything waiting.
    virtual void DiscardInput() = 0;
    // Queues the bytes for the line and returns at once. False when the port cannot take them.
    virtual bool Write(const Bytes& data) = 0;

    // Empty while the port is sound; otherwise what went wrong with the device (gone, read or
    // write error), in words for the user. Open failures are reported here too.
    virtual std::string ErrorText() const = 0;

    // Asks the driver of the open device to hand received bytes over at once instead of holding
    // them for its latency timer (USB adapters hold them up to 16 ms). True when the driver took
    // the setting; a device or driver that does not know it is no fault of the port.
    virtual bool SetLowLatency(bool /*on*/) { return false; }

    // For a shell with an event loop: `onReadable` is called from the loop when bytes came in
    // from the device. It may also be called from inside a call of this port, so it must only
    // note that the port wants reading. False when the port cannot tell.
    virtual bool SetOnReadable(std::function<void()> /*onReadable*/) { return false; }
    // A port whose far end knows when its next bytes are due (a simulated controller): that
    // time, on the clock the port was given; nothing otherwise or when none are on their way.
    virtual std::optional<std::int64_t> NextArrivalMs() const { return std::nullopt; }
    // The descriptor of the open device, for a shell that waits for input with poll(); -1 when
    // the port is closed or has none.
    virtual int Descriptor() const { return -1; }
};

}  // namespace qz
