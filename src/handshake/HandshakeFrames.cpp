#include "HandshakeFrames.h"

#include <algorithm>

#include "HandshakeConstants.h"

namespace qz::handshake {

void SetCheckSum(Bytes& frame, const std::uint8_t& n) {
    if (frame.size() <= n) return;
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < n; ++i) sum += frame[i];
    frame[n] = static_cast<std::uint8_t>(sum & 0xFF);
}

void SwapDataWordBytes(Bytes& frame, const std::int16_t& lastIndex) {
    // A negative index becomes 0, which is below the first pair, so nothing is exchanged.
    const std::size_t last = lastIndex < 0 ? 0 : static_cast<std::size_t>(lastIndex);
    // With three data bytes A B C, lastIndex is 8: 6 and 7 are exchanged, 8 has no partner, and
    // the field starts B A C.
    for (std::size_t i = kWriteDataIndex; i + 1 <= last && i + 1 < frame.size(); i += 2)
        std::swap(frame[i], frame[i + 1]);
}

void PutLittleEndian32(Bytes& frame, std::size_t index, std::uint32_t value) {
    // The caller provides the room: index + 3 must lie inside the frame.
    for (std::size_t k = 0; k < 4; ++k)
        frame[index + k] = static_cast<std::uint8_t>((value >> (8 * k)) & 0xFF);
}

Bytes ConnectRequestFrame() {
    return Bytes(kConnectRequest.begin(), kConnectRequest.end());
}

Bytes ReadVersionFrame() {
    Bytes frame{+ProtocolByte::Soh, +ProtocolByte::ReadVersion, 0};
    SetCheckSum(frame, 2);
    return frame;
}

Bytes PollFrame() {
    Bytes frame{+ProtocolByte::Soh, +ProtocolByte::Poll, 0};
    SetCheckSum(frame, 2);
    return frame;
}

Bytes ClearFrame(std::int32_t address, std::int32_t length) {
    Bytes frame(kClearFrameLength, 0);
    frame[0] = +ProtocolByte::Soh;
    frame[1] = +ProtocolByte::Clear;
    PutLittleEndian32(frame, 2, static_cast<std::uint32_t>(address));
    PutLittleEndian32(frame, 6, static_cast<std::uint32_t>(length));
    // Address 0x1000 and length 0x200 give 0x43 + 0x10 + 0x02 = 0x55.
    SetCheckSum(frame, kClearFrameLength - 1);
    return frame;
}

Bytes WriteFrame(std::int32_t address, std::span<const std::uint8_t> data) {
    // Data beyond 128 bytes is dropped, so a caller must split longer blocks itself.
    const std::size_t n = std::min(data.size(), kWriteDataLength);
    Bytes frame(kWriteFrameLength, 0);
    frame[0] = +ProtocolByte::Soh;
    frame[1] = +ProtocolByte::Write;
    PutLittleEndian32(frame, 2, static_cast<std::uint32_t>(address));
    std::copy_n(data.begin(), n, frame.begin() + kWriteDataIndex);
    // The image bytes end at index n + 5; the zero fill behind them is never exchanged.
    SwapDataWordBytes(frame, static_cast<std::int16_t>(n + kWriteDataIndex - 1));
    SetCheckSum(frame, kWriteFrameLength - 1);
    return frame;
}

bool ContainsReplyMarker(const Bytes& received) {
    return std::search(received.begin(), received.end(), kReplyMarker.begin(),
                       kReplyMarker.end()) != received.end();
}

Bytes EndFrame() {
    return Bytes{+ProtocolByte::Eot};
}

}  // namespace qz::handshake
