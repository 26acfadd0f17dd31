/*
 * Compares the frames of the handshake protocol byte by byte with literals written out by hand, so
 * that a changed builder cannot pass by agreeing with itself. The byte exchange and the sum, which
 * both show in the write frame's expected bytes, are also tested alone at their index limits. No
 * link and no controller takes part.
 */
#include <gtest/gtest.h>

#include "handshake/HandshakeConstants.h"
#include "handshake/HandshakeFrames.h"

namespace qz::handshake {
namespace {

TEST(HandshakeFrames, FixedFramesAreByteExact) {
    EXPECT_EQ(ReadVersionFrame(), (Bytes{0x01, 0x41, 0x41}));
    EXPECT_EQ(PollFrame(), (Bytes{0x01, 0x46, 0x46}));
    EXPECT_EQ(EndFrame(), (Bytes{0x04}));
    EXPECT_EQ(ConnectRequestFrame(), (Bytes{'Q', 'Z', 'S', 'Y', 'S', 'L', 'O', 'A', 'D', '?'}));
    EXPECT_NE(std::string_view(kConnectRequest), kReplyMarker);
}

// The controllers' firmware is built against these bytes: a change here breaks every field unit.
TEST(HandshakeFrames, ConnectRequestAndReplyMarkerKeepTheirPublishedBytes) {
    EXPECT_EQ(Bytes(kConnectRequest.begin(), kConnectRequest.end()),
              (Bytes{0x51, 0x5A, 0x53, 0x59, 0x53, 0x4C, 0x4F, 0x41, 0x44, 0x3F}));
    EXPECT_EQ(Bytes(kReplyMarker.begin(), kReplyMarker.end()),
              (Bytes{0x52, 0x45, 0x41, 0x44, 0x59, 0x2D, 0x51, 0x5A, 0x36, 0x38}));
}

TEST(HandshakeFrames, ClearFrameCarriesAddressAndLengthLeastSignificantFirst) {
    // The leading 0x01 is left out of the sum: 0x43 + 0x10 + 0x20 = 0x73.
    EXPECT_EQ(ClearFrame(0x1000, 0x2000),
              (Bytes{0x01, 0x43, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x73}));
    // Every byte of both numbers counts, and the sum wraps at 256.
    EXPECT_EQ(
        ClearFrame(0x12345678, 0x00FEDCBA),
        (Bytes{0x01, 0x43, 0x78, 0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE, 0x00,
               static_cast<std::uint8_t>(0x43 + 0x78 + 0x56 + 0x34 + 0x12 + 0xBA + 0xDC + 0xFE)}));
}

TEST(HandshakeFrames, SetCheckSumSumsAfterTheLeadingByteModulo256) {
    // The sum runs from index 1 to the byte before the target: 0xFF + 0xFF + 0x03 = 0x201, of
    // which 0x01 is kept. The 0x99 already at index 4 is overwritten and does not count.
    Bytes frame{0x01, 0xFF, 0xFF, 0x03, 0x99};
    SetCheckSum(frame, 4);
    EXPECT_EQ(frame, (Bytes{0x01, 0xFF, 0xFF, 0x03, 0x01}));

    // Below index 2 there is nothing to sum.
    Bytes shortFrame{0x7E, 0x55};
    SetCheckSum(shortFrame, 1);
    EXPECT_EQ(shortFrame, (Bytes{0x7E, 0x00}));
    SetCheckSum(shortFrame, 0);
    EXPECT_EQ(shortFrame, (Bytes{0x00, 0x00}));

    // An index beyond the frame writes nothing.
    Bytes tooShort{0x01, 0x02};
    SetCheckSum(tooShort, 2);
    EXPECT_EQ(tooShort, (Bytes{0x01, 0x02}));
}

TEST(HandshakeFrames, SwapDataWordBytesExchangesPairsFromIndexSix) {
    const Bytes original{0, 1, 2, 3, 4, 5, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    struct Row {
        // Index of the last data byte, itself included. A pair is exchanged only when its second
        // byte does not lie beyond this index.
        std::int16_t last;
        Bytes expected;
    };
    const Row rows[] = {
        {11, {0, 1, 2, 3, 4, 5, 0xB, 0xA, 0xD, 0xC, 0xF, 0xE}},  // odd: pairs up to (10, 11)
        {10, {0, 1, 2, 3, 4, 5, 0xB, 0xA, 0xD, 0xC, 0xE, 0xF}},  // even: index 10 stays
        {7, {0, 1, 2, 3, 4, 5, 0xB, 0xA, 0xC, 0xD, 0xE, 0xF}},   // one pair
        {6, original},                                           // one byte: nothing
        {5, original},                                           // no data at all
    };
    for (const Row& row : rows) {
        Bytes frame = original;
        SwapDataWordBytes(frame, row.last);
        EXPECT_EQ(frame, row.expected) << "last index " << row.last;
    }
}

TEST(HandshakeFrames, WriteFrameExchangesOnlyImageBytesAndZeroFills) {
    const Bytes data{0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes frame = WriteFrame(0x00012080, data);
    ASSERT_EQ(frame.size(), kWriteFrameLength);
    // Five bytes make two exchanged pairs, and 0x55 at index 10 has no partner. It stays in place
    // although a zero follows: the exchange ends with the image bytes, not with the data field.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 11),
              (Bytes{0x01, 0x57, 0x80, 0x20, 0x01, 0x00, 0x22, 0x11, 0x44, 0x33, 0x55}));
    for (std::size_t i = 11; i < 134; ++i) ASSERT_EQ(frame[i], 0x00) << "index " << i;
    // The header bytes add up to 0xF8 and the data to 0xFF, together 0x1F7, so 0xF7 is expected.
    EXPECT_EQ(frame[134], static_cast<std::uint8_t>(0x57 + 0x80 + 0x20 + 0x01 + 0x11 + 0x22 + 0x33 +
                                                    0x44 + 0x55));
}

}  // namespace
}  // namespace qz::handshake
