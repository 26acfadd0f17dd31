// A USB serial adapter between the line and the tool. It does not hand each received byte to the
// host at once: it collects them and passes them on in packets, when a packet is full or when its
// latency timer runs out, so the tool sees a reply in chunks, each up to the latency late.
#pragma once

#include <cstdint>
#include <optional>

#include "link/SerialPort.h"

namespace qz::sim {

class UsbAdapter {
  public:
    // Payload of one 64-byte packet of the common FTDI adapters (two bytes are modem status).
    static constexpr std::size_t kPacketBytes = 62;

    // A latency of 0 passes every byte on as it arrives.
    explicit UsbAdapter(std::int64_t latencyUs = 0, std::size_t packetBytes = kPacketBytes);

    // Bytes that have come off the line at `nowUs`.
    void FromLine(const Bytes& data, std::int64_t nowUs);
    // What the adapter has passed to the host by `nowUs` and not handed out yet.
    Bytes ToHostBy(std::int64_t nowUs);
    // When the next bytes go to the host; nothing while none are held.
    std::optional<std::int64_t> NextEventUs() const;

  private:
    std::int64_t latencyUs_;
    std::size_t packetBytes_;
    Bytes sent_;  // full packets, with the host already
    Bytes held_;  // the packet being filled
    std::int64_t heldSinceUs_ = 0;
};

}  // namespace qz::sim
