/*
 * Turns a series code with a block number, page or data into the bytes of one frame, and answers
 * where blocks, version and identity lie. Block lookups give an empty table or nothing for a
 * series they do not know. The rate, version and identity functions have no such answer: they
 * treat every series but QZ1 as QZ2 or QZ4, so the series has to be checked before they are
 * called.
 */
#include "BootModeFrames.h"

#include <algorithm>
#include <utility>

namespace qz::bootmode {

std::span<const PageName> BlockMap(std::uint8_t series) {
    switch (series) {
        case kSeriesQZ1:
            return kQZ1BlockMap;
        case kSeriesQZ2:
            return kQZ2BlockMap;
        case kSeriesQZ4:
            return kQZ4BlockMap;
        default:
            return {};
    }
}

std::span<const PageName> LockBitTable(std::uint8_t series) {
    switch (series) {
        case kSeriesQZ2:
            return kQZ2LockBitTable;
        case kSeriesQZ4:
            return kQZ4LockBitTable;
        default:
            return {};
    }
}

int BlockCount(std::uint8_t series) {
    return static_cast<int>(BlockMap(series).size());
}

namespace {
// First addresses of the blocks, index 0 = block 1; each block ends with its named page.
constexpr std::array<std::int32_t, 4> kQZ1BlockFirst = {0x00000, 0x02800, 0x02C00, 0x0C000};
// Must keep the order and length of kQZ2BlockMap: BlockSpanOf checks the block number against the
// map alone, then indexes both.
constexpr std::array<std::int32_t, 10> kQZ2BlockFirst = {0x0F000, 0xC0000, 0xD0000, 0xE0000,
                                                         0xF0000, 0xF8000, 0xFA000, 0xFC000,
                                                         0xFE000, 0xFF000};
constexpr std::array<std::int32_t, 12> kQZ4BlockFirst = {
    0x0F000, 0xA0000, 0xB0000, 0xC0000, 0xD0000, 0xE0000,
    0xF0000, 0xF8000, 0xFA000, 0xFC000, 0xFE000, 0xFF000};

std::span<const std::int32_t> BlockFirst(std::uint8_t series) {
    switch (series) {
        case kSeriesQZ1:
            return kQZ1BlockFirst;
        case kSeriesQZ2:
            return kQZ2BlockFirst;
        case kSeriesQZ4:
            return kQZ4BlockFirst;
        default:
            return {};
    }
}
}  // namespace

std::optional<BlockSpan> BlockSpanOf(std::uint8_t series, int blockNo) {
    const std::span<const PageName> map = BlockMap(series);
    const std::span<const std::int32_t> first = BlockFirst(series);
    if (blockNo < 1 || blockNo > static_cast<int>(map.size())) return std::nullopt;
    const auto i = static_cast<std::size_t>(blockNo - 1);
    // The named page is the block's last, so its final byte ends the block. QZ2 block 5 names
    // {0x7F, 0x0F}: 0x0F0000 + 0x7F00 + 0xFF = 0xF7FFF, with 0xF0000 as its first address.
    const std::int32_t last = map[i].High * 0x10000 + map[i].Middle * 0x100 + 0xFF;
    return BlockSpan{first[i], last};
}

std::uint8_t RateCommand(std::uint8_t series) {
    return Byte(series == kSeriesQZ1 ? ProtocolByte::RateQZ1 : ProtocolByte::RateQZ2QZ4);
}

LineSettings RateLineSettings(std::uint8_t series) {
    return series == kSeriesQZ1 ? LineSettings{57600, 'N', 8, 1} : LineSettings{38400, 'N', 8, 1};
}

PageName VersionPage(std::uint8_t series) {
    return series == kSeriesQZ1 ? PageName{0x00, 0x01} : PageName{0xC0, 0x0E};
}

PageName IdentityPage(std::uint8_t series) {
    return series == kSeriesQZ1 ? PageName{0x00, 0x01} : PageName{0xE0, 0x0F};
}

std::size_t VersionHighOffset(std::uint8_t series) {
    return series == kSeriesQZ1 ? 0x20 : 0x34;
}

std::int64_t IdentityFileOffset(std::uint8_t series) {
    // Equal to the flash address of the identity bytes: IdentityPage plus kIdentityOffset, 0xFE000
    // + 4 on a QZ2. A change to one needs the other changed too.
    return series == kSeriesQZ1 ? 0x10004 : 0xFE004;
}

Bytes OneByteFrame(ProtocolByte command) {
    return Bytes{Byte(command)};
}

Bytes RateCommandFrame(std::uint8_t series) {
    return Bytes{RateCommand(series)};
}

Bytes IdCheckFrame(std::uint8_t series, const IdCode& code) {
    // Unlike the rate functions, this gives an unknown series the QZ1 address.
    const bool highId = series == kSeriesQZ2 || series == kSeriesQZ4;
    Bytes frame{Byte(ProtocolByte::IdCheck), Byte(ProtocolByte::IdAddressLow),
                Byte(ProtocolByte::IdAddressMiddle),
                Byte(highId ? ProtocolByte::IdAddressHighQZ2QZ4 : ProtocolByte::IdAddressHighQZ1),
                Byte(ProtocolByte::IdCodeCount)};
    // Five bytes stand before the seven of the code, which makes kIdCheckFrameSize.
    frame.insert(frame.end(), code.begin(), code.end());
    return frame;
}

Bytes PageReadFrame(PageName page) {
    return Bytes{Byte(ProtocolByte::PageRead), page.Middle, page.High};
}

namespace {
std::optional<PageName> BlockPage(std::span<const PageName> table, int blockNo) {
    // Block numbers start at 1. An empty table refuses each number, which is how a QZ1 gets no
    // lock-bit frame.
    if (blockNo < 1 || blockNo > static_cast<int>(table.size())) return std::nullopt;
    return table[static_cast<std::size_t>(blockNo - 1)];
}
}  // namespace

std::optional<Bytes> LockBitReadFrame(std::uint8_t series, int blockNo) {
    const std::optional<PageName> page = BlockPage(LockBitTable(series), blockNo);
    if (!page) return std::nullopt;
    return Bytes{Byte(ProtocolByte::LockBitRead), page->Middle, page->High};
}

std::optional<Bytes> BlockEraseFrame(std::uint8_t series, int blockNo) {
    const std::optional<PageName> page = BlockPage(BlockMap(series), blockNo);
    if (!page) return std::nullopt;
    return Bytes{Byte(ProtocolByte::BlockErase), page->Middle, page->High,
                 Byte(ProtocolByte::EraseConfirm)};
}

void SwapWordBytes(std::span<std::uint8_t> frame, int count) {
    // Data starts at index 3, so `count` - 2 is the number of data bytes. The last exchange
    // touches index `count` itself, which therefore has to lie inside the frame.
    if (count < 4 || (count - 2) % 2 != 0 || static_cast<std::size_t>(count) >= frame.size())
        return;
    for (int i = 3; i < count; i += 2) {
        std::swap(frame[static_cast<std::size_t>(i)], frame[static_cast<std::size_t>(i + 1)]);
    }
}

Bytes PageProgramFrame(std::int32_t pageAddress, std::span<const std::uint8_t> data) {
    // Data beyond 256 bytes is dropped, so a longer image has to be split by the caller.
    const std::size_t n = std::min(data.size(), kPageSize);
    // The low eight address bits are lost here: 0xF012 would name the page at 0xF000.
    const PageName page = PageOf(pageAddress);
    Bytes frame(kPageFrameSize, Byte(ProtocolByte::PageFill));
    frame[0] = Byte(ProtocolByte::PageProgram);
    frame[1] = page.Middle;
    frame[2] = page.High;
    std::copy_n(data.begin(), n, frame.begin() + 3);
    const int lastData = static_cast<int>(n) + 2;
    // An odd length takes in one fill byte to complete the last pair. Three bytes A B C give n = 3
    // and lastData = 5, so 6 is passed and A B C FF becomes B A FF C. With 255 bytes the index is
    // 258, still the last of the frame.
    SwapWordBytes(frame, n % 2 == 0 ? lastData : lastData + 1);
    return frame;
}

}  // namespace qz::bootmode
