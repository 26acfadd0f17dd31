// Write frames built from the system file, one call at a time, outside a full run.
#include <gtest/gtest.h>

#include "HandshakeFixture.h"

namespace qz::test {
namespace {

constexpr std::int32_t kAddress = 0x2000;
constexpr std::int32_t kOffset = 0x20;

// Range byte k, counted from 1 at the file offset of the range. The first four are the ones of
// the documented example; the rest never repeat a neighbour and are never 0x00.
std::uint8_t RangeByte(int k) {
    static const std::uint8_t head[] = {0x11, 0x22, 0x33, 0x44};
    if (k <= 4) return head[k - 1];
    return static_cast<std::uint8_t>(0x80 | (k & 0x7F));
}

// The download control with the system file open and the run variables as the clear leaves
// them; no controller on the line.
struct Bench {
    Bench() : h(nullptr), link(h.control) {}

    // A file with kOffset bytes of 0xEE in front of `rangeLength` range bytes (of which the file
    // holds `present`), opened the way a run holds it, and the run variables as the clear
    // leaves them.
    void Prepare(int rangeLength, int present) {
        std::vector<std::uint8_t> file(kOffset, 0xEE);
        for (int k = 1; k <= present; ++k) file.push_back(RangeByte(k));
        h.SystemFile(file);
        h.session.job.FileStartAddress = kOffset;
        h.session.job.FileEndAddress = kOffset + rangeLength - 1;
        ASSERT_TRUE(h.port.Open());
        ASSERT_TRUE(h.control.file().Open(h.session.job.DownloadFileName));
        ASSERT_TRUE(h.control.file().Seek(kOffset));
        RunVariables& r = h.control.run();
        r.DownloadState = 5;
        r.DownloadAddress = kAddress;
        r.DownloadLength = rangeLength;
        r.AreaBytesSent = 0;
        r.AreaDone = false;
        r.ResendCount = 2;
        r.TickCount = 7;
    }

    // Calls QZ68SendSystemData until the last frame is built (or a bound is reached).
    void SendAll() {
        for (int i = 0; i < 10 && !h.control.run().AreaDone && h.port.IsOpen(); ++i)
            link.QZ68SendSystemData();
    }

    Harness h;
    HandshakeLink link;
};

struct LastFrameRow {
    int length;
    int frames;
    // Indices 6, 7 and 8 of the last frame, and the first index of its zero fill.
    std::uint8_t at6, at7, at8;
    std::size_t firstZero;
};

TEST(SystemData, RangesAroundOneFrameAreSplitExchangedAndZeroFilled) {
    const LastFrameRow rows[] = {
        {128, 1, 0x22, 0x11, 0x44, 134},
        {129, 2, RangeByte(129), 0x00, 0x00, 7},
        {130, 2, RangeByte(130), RangeByte(129), 0x00, 8},
        {131, 2, RangeByte(130), RangeByte(129), RangeByte(131), 9},
    };
    for (const LastFrameRow& row : rows) {
        SCOPED_TRACE("range of " + std::to_string(row.length) + " bytes");
        Bench fresh;
        fresh.Prepare(row.length, row.length);
        fresh.SendAll();
        const auto& writes = fresh.h.port.Writes();
        ASSERT_EQ(static_cast<int>(writes.size()), row.frames);

        for (int f = 0; f < row.frames; ++f) {
            const Bytes& frame = writes[static_cast<std::size_t>(f)];
            ASSERT_EQ(frame.size(), 135u);
            const std::uint32_t address = kAddress + 128u * static_cast<std::uint32_t>(f);
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6),
                      (Bytes{0x01, 0x57, static_cast<std::uint8_t>(address & 0xFF),
                             static_cast<std::uint8_t>(address >> 8), 0x00, 0x00}));
            std::uint32_t sum = 0;
            for (std::size_t i = 1; i < 134; ++i) sum += frame[i];
            EXPECT_EQ(frame[134], sum & 0xFF) << "frame " << f;
        }
        // The full first frame: every pair of range bytes exchanged.
        const Bytes& first = writes.front();
        for (int k = 1; k <= 128; k += 2) {
            ASSERT_EQ(first[static_cast<std::size_t>(5 + k)], RangeByte(k + 1)) << "byte " << k;
            ASSERT_EQ(first[static_cast<std::size_t>(6 + k)], RangeByte(k)) << "byte " << k;
        }
        const Bytes& last = writes.back();
        EXPECT_EQ(last[6], row.at6);
        EXPECT_EQ(last[7], row.at7);
        EXPECT_EQ(last[8], row.at8);
        for (std::size_t i = row.firstZero; i < 134; ++i) ASSERT_EQ(last[i], 0x00) << i;

        const RunVariables& r = fresh.h.control.run();
        EXPECT_TRUE(r.AreaDone);
        EXPECT_EQ(r.AreaBytesSent, row.length);
        EXPECT_EQ(r.DownloadAddress, kAddress + row.length);
        EXPECT_EQ(r.LastPageAddress, kAddress + 128 * (row.frames - 1));
        EXPECT_EQ(r.TxBuffer, last);
        EXPECT_EQ(r.ResendCount, 0);
        EXPECT_EQ(r.TickCount, 0);
        std::string lines = "Writing Address :0x2000……\r\n";
        if (row.frames == 2) lines += "Writing Address :0x2080……\r\n";
        EXPECT_EQ(fresh.h.LogFrom(), lines);
    }
}

TEST(SystemData, OnlyTheFrameHoldingTheLastByteEndsTheArea) {
    Bench b;
    b.Prepare(257, 257);
    Harness& h = b.h;
    HandshakeLink& link = b.link;
    link.QZ68SendSystemData();
    link.QZ68SendSystemData();
    EXPECT_FALSE(h.control.run().AreaDone);
    EXPECT_EQ(h.control.run().AreaBytesSent, 256);
    link.QZ68SendSystemData();
    EXPECT_TRUE(h.control.run().AreaDone);
    EXPECT_EQ(h.control.run().DownloadAddress, kAddress + 257);
    EXPECT_EQ(h.port.Writes().back()[6], RangeByte(257));
}

TEST(SystemData, AFileEndingInsideTheRangeStopsInsteadOfSendingMadeUpBytes) {
    Bench b;
    b.Prepare(200, 150);
    b.SendAll();
    Harness& h = b.h;
    // The first frame is whole; the second would need 72 bytes where the file has 22.
    ASSERT_EQ(h.port.Writes().size(), 1u);
    EXPECT_FALSE(h.port.IsOpen());
    EXPECT_EQ(h.control.LastStopMessage(), h.session.frmMain.AreaBeyondFile +
                                               "file bytes 0xA0……0xE7, file length 0xB6" + kCrLfS);
    EXPECT_FALSE(h.control.run().AreaDone);
}

}  // namespace
}  // namespace qz::test
