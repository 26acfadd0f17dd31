// The narrow serial-port interface that both links speak over. Implemented by the real port
// (QSerialPort) and by the in-memory port of the simulated controllers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

using Bytes = std::vector<std::uint8_t>;

// Line settings in the form "9600,N,8,1".
struct LineSettings {
    int Baud = 9600;
    char Parity = 'N';  // 'N', 'E' or 'O'
    int DataBits = 8;
    int StopBits = 1;

    static std::optional<LineSettings> Parse(std::string_view text);
    std::string ToString() const;
    // Bits on the line for one byte: start, data, parity, stop.
    int BitsPerByte() const { return 1 + DataBits + (Parity == 'N' ? 0 : 1) + StopBits; }
    bool operator==(const LineSettings&) const = default;
};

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
};

}  // namespace qz
