// The boot-mode frames byte by byte, and the fixed tables behind them.
#include <gtest/gtest.h>

#include <numeric>

#include "bootmode/BootModeFrames.h"

namespace qz::bootmode {
namespace {

using ::testing::TestWithParam;
using ::testing::Values;

// The frame is F5 DF FF, one byte that depends on the series (0x00 for QZ1, 0x0F for QZ2 and QZ4),
// the length 07 and the seven code bytes in their given order. The seven values all differ, so a
// dropped or exchanged byte shows.
TEST(BootModeFrames, IdCheckFrameNamesTheIdAreaOfTheSeries) {
    const IdCode code = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    EXPECT_EQ(IdCheckFrame(kSeriesQZ1, code),
              (Bytes{0xF5, 0xDF, 0xFF, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    EXPECT_EQ(IdCheckFrame(kSeriesQZ2, code),
              (Bytes{0xF5, 0xDF, 0xFF, 0x0F, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    EXPECT_EQ(IdCheckFrame(kSeriesQZ4, kBlankIdCode),
              (Bytes{0xF5, 0xDF, 0xFF, 0x0F, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Command and line settings must agree for each series: 0xB3 goes with 57600 baud, 0xB2 with
// 38400. If one changed without the other, the two ends would talk at different rates after the
// switch.
TEST(BootModeFrames, RateCommandAndTheRateItSelects) {
    EXPECT_EQ(RateCommandFrame(kSeriesQZ1), Bytes{0xB3});
    EXPECT_EQ(RateCommandFrame(kSeriesQZ2), Bytes{0xB2});
    EXPECT_EQ(RateCommandFrame(kSeriesQZ4), Bytes{0xB2});
    EXPECT_EQ(RateLineSettings(kSeriesQZ1).ToString(), "57600,N,8,1");
    EXPECT_EQ(RateLineSettings(kSeriesQZ2).ToString(), "38400,N,8,1");
    EXPECT_EQ(RateLineSettings(kSeriesQZ4).ToString(), "38400,N,8,1");
}

TEST(BootModeFrames, OneByteCommands) {
    EXPECT_EQ(OneByteFrame(ProtocolByte::SyncByte), Bytes{0x00});
    EXPECT_EQ(OneByteFrame(ProtocolByte::ConnectCode), Bytes{0xB0});
    EXPECT_EQ(OneByteFrame(ProtocolByte::ClearStatus), Bytes{0x50});
    EXPECT_EQ(OneByteFrame(ProtocolByte::StatusRead), Bytes{0x70});
    EXPECT_EQ(OneByteFrame(ProtocolByte::ClearLockBit), Bytes{0x75});
}

// After 0xFF come address bits 8 to 15, then bits 16 to 23; the low byte is not sent. So 0xC0,
// 0x0E is page 0x0EC000 and 0xE0, 0x0F is page 0x0FE000. On QZ1 both reads name the one page
// 0x10000.
TEST(BootModeFrames, VersionAndIdentityPageReads) {
    EXPECT_EQ(PageReadFrame(VersionPage(kSeriesQZ1)), (Bytes{0xFF, 0x00, 0x01}));
    EXPECT_EQ(PageReadFrame(IdentityPage(kSeriesQZ1)), (Bytes{0xFF, 0x00, 0x01}));
    EXPECT_EQ(PageReadFrame(VersionPage(kSeriesQZ2)), (Bytes{0xFF, 0xC0, 0x0E}));
    EXPECT_EQ(PageReadFrame(IdentityPage(kSeriesQZ4)), (Bytes{0xFF, 0xE0, 0x0F}));
}

struct BlockFrameCase {
    // Block counts from 1. Erase and LockRead are separate optionals because a QZ1 block can have
    // an erase frame and still no lock-bit read.
    std::uint8_t Series;
    int Block;
    std::optional<Bytes> Erase;
    std::optional<Bytes> LockRead;
};

class BlockFrames : public TestWithParam<BlockFrameCase> {};

TEST_P(BlockFrames, EraseAndLockBitReadNameTheSamePage) {
    const BlockFrameCase& c = GetParam();
    EXPECT_EQ(BlockEraseFrame(c.Series, c.Block), c.Erase);
    EXPECT_EQ(LockBitReadFrame(c.Series, c.Block), c.LockRead);
}

// The rows sit on both sides of each map's end (QZ1 4 and 5, QZ2 10 and 11, QZ4 12 and 13) and add
// zero, a negative number and an unknown series, none of which may yield a frame. Block 7 shows
// that the same number means different pages on QZ2 and QZ4.
INSTANTIATE_TEST_SUITE_P(
    Maps, BlockFrames,
    Values(
        // The only QZ1 block above 64 KiB.
        BlockFrameCase{kSeriesQZ1, 4, Bytes{0x20, 0x3F, 0x01, 0xD0}, std::nullopt},
        BlockFrameCase{kSeriesQZ1, 1, Bytes{0x20, 0x27, 0x00, 0xD0}, std::nullopt},
        BlockFrameCase{kSeriesQZ1, 5, std::nullopt, std::nullopt},
        BlockFrameCase{kSeriesQZ2, 1, Bytes{0x20, 0xFF, 0x00, 0xD0}, Bytes{0x71, 0xFF, 0x00}},
        BlockFrameCase{kSeriesQZ4, 1, Bytes{0x20, 0xFF, 0x00, 0xD0}, Bytes{0x71, 0xFF, 0x00}},
        BlockFrameCase{kSeriesQZ2, 7, Bytes{0x20, 0xBF, 0x0F, 0xD0}, Bytes{0x71, 0xBF, 0x0F}},
        BlockFrameCase{kSeriesQZ4, 7, Bytes{0x20, 0x7F, 0x0F, 0xD0}, Bytes{0x71, 0x7F, 0x0F}},
        BlockFrameCase{kSeriesQZ2, 10, Bytes{0x20, 0xFF, 0x0F, 0xD0}, Bytes{0x71, 0xFF, 0x0F}},
        BlockFrameCase{kSeriesQZ2, 11, std::nullopt, std::nullopt},
        BlockFrameCase{kSeriesQZ4, 12, Bytes{0x20, 0xFF, 0x0F, 0xD0}, Bytes{0x71, 0xFF, 0x0F}},
        BlockFrameCase{kSeriesQZ4, 13, std::nullopt, std::nullopt},
        BlockFrameCase{kSeriesQZ4, 0, std::nullopt, std::nullopt},
        BlockFrameCase{kSeriesQZ2, -1, std::nullopt, std::nullopt},
        BlockFrameCase{3, 1, std::nullopt, std::nullopt}));

// QZ4 has two more blocks below the shared ones, so QZ4 block 9 is QZ2 block 7. Two absent frames
// would compare equal as well; the counts 12 and 10 below confirm that k = 5 still names a real
// block on both sides.
TEST(BootModeFrames, QZ4UpperBlocksAreTheQZ2UpperBlocks) {
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(BlockEraseFrame(kSeriesQZ4, 7 + k), BlockEraseFrame(kSeriesQZ2, 5 + k)) << k;
    }
    EXPECT_EQ(BlockCount(kSeriesQZ1), 4);
    EXPECT_EQ(BlockCount(kSeriesQZ2), 10);
    EXPECT_EQ(BlockCount(kSeriesQZ4), 12);
    EXPECT_EQ(BlockCount(3), 0);
    EXPECT_TRUE(LockBitTable(kSeriesQZ1).empty());
}

TEST(BootModeFrames, PageProgramFrameNamesThePageAndExchangesEveryPair) {
    Bytes data(256);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    data[0] = 0x12;
    data[1] = 0x34;
    data[2] = 0x56;
    data[3] = 0x78;
    const Bytes frame = PageProgramFrame(0x01F200, data);
    // One command byte, two page address bytes and 256 data bytes.
    ASSERT_EQ(frame.size(), 259u);
    EXPECT_EQ((Bytes{frame[0], frame[1], frame[2]}), (Bytes{0x41, 0xF2, 0x01}));
    EXPECT_EQ((Bytes{frame[3], frame[4], frame[5], frame[6]}), (Bytes{0x34, 0x12, 0x78, 0x56}));
    // Flipping the lowest bit of j gives the other byte of its pair: frame[7] holds data[5] and
    // frame[8] holds data[4].
    for (std::size_t j = 4; j < 256; ++j) EXPECT_EQ(frame[3 + j], data[j ^ 1]) << j;
}

TEST(BootModeFrames, ShortLastPageIsFilledWithFF) {
    Bytes data(16);
    std::iota(data.begin(), data.end(), std::uint8_t{0xA0});
    const Bytes frame = PageProgramFrame(0xF000, data);
    ASSERT_EQ(frame.size(), 259u);
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(frame[3 + j], data[j ^ 1]) << j;
    // The 16 data bytes end at index 18, so the fill covers the remaining 240 bytes.
    for (std::size_t i = 19; i < 259; ++i) EXPECT_EQ(frame[i], 0xFF) << i;
}

// The fill has to come before the exchange: 0x56 is first paired with 0xFF, then the pair is
// turned round to 0xFF, 0x56. At page 0xC000 the byte thus goes to 0xC003, not 0xC002.
TEST(BootModeFrames, LoneLastByteGoesToTheOddAddressOfItsWord) {
    const Bytes frame = PageProgramFrame(0xC000, Bytes{0x12, 0x34, 0x56});
    EXPECT_EQ((Bytes{frame[3], frame[4], frame[5], frame[6], frame[7]}),
              (Bytes{0x34, 0x12, 0xFF, 0x56, 0xFF}));
}

// The second argument is the index of the last byte to exchange, itself included, and the data
// starts at index 3.
TEST(BootModeFrames, SwapWordBytesLeavesAnOddCountAsItIs) {
    Bytes frame = {0x41, 0x00, 0x00, 1, 2, 3, 4, 5, 6};
    SwapWordBytes(frame, 7);  // five data bytes
    EXPECT_EQ(frame, (Bytes{0x41, 0x00, 0x00, 1, 2, 3, 4, 5, 6}));
    SwapWordBytes(frame, 8);
    EXPECT_EQ(frame, (Bytes{0x41, 0x00, 0x00, 2, 1, 4, 3, 6, 5}));
    // Indexes 3 to 10 would be an even count, so here it is the range alone that keeps the frame
    // unchanged: its last index is 8.
    SwapWordBytes(frame, 10);  // beyond the frame
    EXPECT_EQ(frame, (Bytes{0x41, 0x00, 0x00, 2, 1, 4, 3, 6, 5}));
}

}  // namespace
}  // namespace qz::bootmode
