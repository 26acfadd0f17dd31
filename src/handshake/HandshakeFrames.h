// The frames of the series-3 handshake protocol, built as plain byte arrays. Command frames start
// with Soh and end with a checksum over everything after it; numbers go least significant byte
// first.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/LineSettings.h"

namespace qz::handshake {

// Every byte value with a meaning on the line.
enum class ProtocolByte : std::uint8_t {
    Soh = 0x01,          // first byte of every command frame and of the version reply
    Eot = 0x04,          // the end byte, and the controller's answer to it
    Ack = 0x06,          // cleared / data accepted
    Can = 0x18,          // refused (clear: area not erased; write: address area wrong)
    Esc = 0x1B,          // refused (clear: flash cannot be written; write: data refused)
    ReadVersion = 0x41,  // command: read the controller's version range
    Clear = 0x43,        // command: clear the system area
    Poll = 0x46,         // command: poll before the next step
    Write = 0x57,        // command: write 128 data bytes
};

constexpr std::uint8_t operator+(ProtocolByte b) {
    return static_cast<std::uint8_t>(b);
}

inline constexpr std::size_t kReadVersionFrameLength = 3;
inline constexpr std::size_t kPollFrameLength = 3;
inline constexpr std::size_t kClearFrameLength = 11;
inline constexpr std::size_t kWriteFrameLength = 135;
inline constexpr std::size_t kWriteDataLength = 128;
inline constexpr std::size_t kWriteDataIndex = 6;  // first data byte of a write frame
inline constexpr std::size_t kVersionReplyLength = 34;

// Stores at index n the sum of the bytes at 1 to n - 1, modulo 256 (the leading Soh is not
// counted; for n below 2 the sum is 0). A frame shorter than n + 1 bytes is left alone.
void SetCheckSum(Bytes& frame, const std::uint8_t& n);

// Exchanges the bytes of every 16-bit word of a write frame's data field, pairs (6, 7), (8, 9)
// and so on up to lastIndex. With an even lastIndex its byte has no partner and keeps its place.
void SwapDataWordBytes(Bytes& frame, const std::int16_t& lastIndex);

// Places `value` at `index` to index + 3, least significant byte first.
void PutLittleEndian32(Bytes& frame, std::size_t index, std::uint32_t value);

// The ten bytes of the connect request; no checksum.
Bytes ConnectRequestFrame();
// 01 41 41.
Bytes ReadVersionFrame();
// 01 46 46.
Bytes PollFrame();
// 01 43, address, length, checksum.
Bytes ClearFrame(std::int32_t address, std::int32_t length);
// 01 57, address, the data (at most 128 bytes, word-exchanged, zero-filled to 128), checksum.
Bytes WriteFrame(std::int32_t address, std::span<const std::uint8_t> data);
// The end byte 04 alone.
Bytes EndFrame();

// The reply marker stands somewhere in `received`.
bool ContainsReplyMarker(const Bytes& received);

}  // namespace qz::handshake
