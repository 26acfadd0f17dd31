// The frames of the boot-mode flash protocol of the QZ1, QZ2 and QZ4 boot firmware, built as
// plain values, and the fixed tables of their flash blocks. Nothing here touches a port or a
// file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/IdCode.h"
#include "protocol/LineSettings.h"

namespace qz::bootmode {

// Every byte of the protocol with a fixed meaning: commands, fixed frame bytes, and the masks of
// the reply bits the link tests.
enum class ProtocolByte : std::uint8_t {
    // Commands (index 0 of a frame).
    SyncByte = 0x00,      // one per tick at 9600 baud until the boot firmware answers
    ConnectCode = 0xB0,   // every seventeenth sync tick; echoed once the controller has synced
    RateQZ1 = 0xB3,       // QZ1: echoed at 9600 baud, then 57600 baud
    RateQZ2QZ4 = 0xB2,    // QZ2, QZ4: echoed at 9600 baud, then 38400 baud
    ClearStatus = 0x50,   // after the rate switch; never answered
    StatusRead = 0x70,    // answered with status byte 0 and status byte 1
    IdCheck = 0xF5,       // ID address, count and seven code bytes follow
    PageRead = 0xFF,      // page middle and high byte follow; answered with 256 bytes
    LockBitRead = 0x71,   // block page middle and high byte follow; answered with one byte
    ClearLockBit = 0x75,  // sent when a block reads locked, right before reading it again
    BlockErase = 0x20,    // block page middle and high byte and the confirmation follow
    PageProgram = 0x41,   // page middle and high byte and 256 data bytes follow

    // Fixed bytes inside frames.
    EraseConfirm = 0xD0,  // last byte of the block erase frame
    IdAddressLow = 0xDF,  // the ID area: 0x00FFDF (QZ1) or 0x0FFFDF (QZ2, QZ4)
    IdAddressMiddle = 0xFF,
    IdAddressHighQZ1 = 0x00,
    IdAddressHighQZ2QZ4 = 0x0F,
    IdCodeCount = 0x07,    // code bytes in the ID check frame
    BlankCodeByte = 0xFF,  // an erased ID area
    PageFill = 0xFF,       // the bytes after the data of a short last page

    // Reply bits.
    StatusReady = 0x80,          // status byte 0: 1 ready, 0 busy
    StatusEraseFailed = 0x20,    // status byte 0
    StatusProgramFailed = 0x10,  // status byte 0
    StatusIdAccepted = 0x0C,     // status byte 1: both bits set once an ID code was accepted
    LockUnlocked = 0x40,         // lock-bit reply: 1 unlocked, 0 locked
};

constexpr std::uint8_t Byte(ProtocolByte b) {
    return static_cast<std::uint8_t>(b);
}

// The series codes of this protocol.
inline constexpr std::uint8_t kSeriesQZ1 = 1;
inline constexpr std::uint8_t kSeriesQZ2 = 2;
inline constexpr std::uint8_t kSeriesQZ4 = 4;
constexpr bool IsBootModeSeries(std::uint8_t series) {
    return series == kSeriesQZ1 || series == kSeriesQZ2 || series == kSeriesQZ4;
}

inline constexpr std::size_t kPageSize = 256;
inline constexpr std::size_t kIdCheckFrameSize = 12;
inline constexpr std::size_t kPageFrameSize = 3 + kPageSize;
inline constexpr IdCode kBlankIdCode = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A 256-byte page as frames name it: bits 8 to 15 and 16 to 23 of its address.
struct PageName {
    std::uint8_t Middle = 0;
    std::uint8_t High = 0;
    bool operator==(const PageName&) const = default;
};
constexpr PageName PageOf(std::int64_t address) {
    return {static_cast<std::uint8_t>((address / 0x100) % 0x100),
            static_cast<std::uint8_t>((address / 0x10000) % 0x100)};
}

// The page that the erase frame of each block names, index 0 = block 1.
inline constexpr std::array<PageName, 4> kQZ1BlockMap = {{
    {0x27, 0x00},
    {0x2B, 0x00},
    {0xBF, 0x00},
    {0x3F, 0x01},
}};
inline constexpr std::array<PageName, 10> kQZ2BlockMap = {{
    {0xFF, 0x00},
    {0xFF, 0x0C},
    {0xFF, 0x0D},
    {0xFF, 0x0E},
    {0x7F, 0x0F},
    {0x9F, 0x0F},
    {0xBF, 0x0F},
    {0xDF, 0x0F},
    {0xEF, 0x0F},
    {0xFF, 0x0F},
}};
inline constexpr std::array<PageName, 12> kQZ4BlockMap = {{
    {0xFF, 0x00},
    {0xFF, 0x0A},
    {0xFF, 0x0B},
    {0xFF, 0x0C},
    {0xFF, 0x0D},
    {0xFF, 0x0E},
    {0x7F, 0x0F},
    {0x9F, 0x0F},
    {0xBF, 0x0F},
    {0xDF, 0x0F},
    {0xEF, 0x0F},
    {0xFF, 0x0F},
}};
// A block's lock bit is read at the page that its erase frame names; QZ1 has no lock bits.
inline constexpr const std::array<PageName, 10>& kQZ2LockBitTable = kQZ2BlockMap;
inline constexpr const std::array<PageName, 12>& kQZ4LockBitTable = kQZ4BlockMap;

// The block map of a series; empty for any series but 1, 2 and 4.
std::span<const PageName> BlockMap(std::uint8_t series);
// The lock-bit table of a series; empty for any series but 2 and 4.
std::span<const PageName> LockBitTable(std::uint8_t series);
// Blocks to erase: 4, 10, 12; 0 for any other series.
int BlockCount(std::uint8_t series);

// The flash a block erase leaves at 0xFF: from the block's first address to the end of the page
// that its erase frame names. Nothing for a block outside the series' map.
struct BlockSpan {
    std::int32_t First = 0;
    std::int32_t Last = 0;
};
std::optional<BlockSpan> BlockSpanOf(std::uint8_t series, int blockNo);

// The fast rate that boot firmwares may know besides the series' own: 0xB4, 115200 baud, echoed
// at the old rate like the series' rate command.
inline constexpr std::uint8_t kHighRateCommand = 0xB4;
inline constexpr int kHighRate = 115200;

// The rate command of a series and the line settings it selects.
std::uint8_t RateCommand(std::uint8_t series);
LineSettings RateLineSettings(std::uint8_t series);

// The version page and the identity page (the same page on a QZ1), and where in them the
// version bytes and the eight identity bytes lie.
PageName VersionPage(std::uint8_t series);
PageName IdentityPage(std::uint8_t series);
std::size_t VersionHighOffset(std::uint8_t series);  // PlcVerLow is the byte after it
inline constexpr std::size_t kIdentityOffset = 4;
inline constexpr std::size_t kIdentitySize = 8;
// Where the system file keeps the identity bytes (pair-swapped like the rest of the image).
std::int64_t IdentityFileOffset(std::uint8_t series);

// The QZ2 and QZ4 program the fixed area before the main area.
inline constexpr std::int32_t kFixedAreaStart = 0xF000;
inline constexpr std::int32_t kFixedAreaLength = 0x1000;
constexpr bool HasFixedArea(std::uint8_t series) {
    return series == kSeriesQZ2 || series == kSeriesQZ4;
}

// One-byte frames.
Bytes OneByteFrame(ProtocolByte command);
Bytes RateCommandFrame(std::uint8_t series);

// 0xF5, the ID address of the series (low, middle, high), 0x07 and the seven code bytes.
Bytes IdCheckFrame(std::uint8_t series, const IdCode& code);

// 0xFF and the page.
Bytes PageReadFrame(PageName page);

// 0x71 and the page of the block; nothing for a block outside the series' table.
std::optional<Bytes> LockBitReadFrame(std::uint8_t series, int blockNo);

// 0x20, the page of the block and 0xD0; nothing for a block outside the series' map.
std::optional<Bytes> BlockEraseFrame(std::uint8_t series, int blockNo);

// Exchanges frame indices 3 and 4, 5 and 6, ... up to count - 1 and count, `count` being the
// index of the last data byte. An odd number of data bytes (odd `count`) leaves the frame as it
// is, and so does a `count` beyond the frame.
void SwapWordBytes(std::span<std::uint8_t> frame, int count);

// 0x41, the page of `pageAddress`, then `data` (1 to 256 bytes, as they stand in the system
// file) with every pair exchanged, and 0xFF after the data; always 259 bytes. A lone last data
// byte is exchanged with the 0xFF behind it, so it still reaches the odd address of its word.
Bytes PageProgramFrame(std::int32_t pageAddress, std::span<const std::uint8_t> data);

}  // namespace qz::bootmode
