// Write frames built from the image, one call at a time, outside a full run: the link alone with
// the image in memory.
#include <gtest/gtest.h>

#include "HandshakeFixture.h"
#include "support/EngineBench.h"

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

// The link with the image positioned at the range, as the clear leaves it.
struct Bench {
    // An image with kOffset bytes of 0xEE in front of `rangeLength` range bytes (of which the
    // image holds `present`).
    void Prepare(int rangeLength, int present) {
        Bytes file(kOffset, 0xEE);
        for (int k = 1; k <= present; ++k) file.push_back(RangeByte(k));
        image.emplace(file);
        RunPlan plan;
        plan.series = Series::QZ68;
        plan.PlcAddress = kAddress;
        plan.FileStartAddress = kOffset;
        plan.FileEndAddress = kOffset + rangeLength - 1;
        link.emplace(plan, EnglishLinkTexts(), *image);
        ASSERT_TRUE(image->Seek(kOffset));
    }

    // Calls QZ68SendSystemData until the last frame is built (or a bound is reached).
    void SendAll() {
        for (int i = 0; i < 10 && !link->run().AreaDone && !link->Ended(); ++i) Send();
    }
    void Send() {
        link->QZ68SendSystemData();
        effects.Take(*link);
    }
    std::vector<Bytes> Writes() const { return effects.Writes(); }

    std::optional<MemoryImage> image;
    std::optional<HandshakeLink> link;
    EffectLog effects;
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
        const std::vector<Bytes> writes = fresh.Writes();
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

        const RunVariables& r = fresh.link->run();
        EXPECT_TRUE(r.AreaDone);
        EXPECT_EQ(r.AreaBytesSent, row.length);
        EXPECT_EQ(r.DownloadAddress, kAddress + row.length);
        EXPECT_EQ(r.LastPageAddress, kAddress + 128 * (row.frames - 1));
        EXPECT_EQ(r.TxBuffer, last);
        std::string lines = "Writing Address :0x2000……\r\n";
        if (row.frames == 2) lines += "Writing Address :0x2080……\r\n";
        EXPECT_EQ(fresh.effects.LogText(), lines);
    }
}

TEST(SystemData, OnlyTheFrameHoldingTheLastByteEndsTheArea) {
    Bench b;
    b.Prepare(257, 257);
    b.Send();
    b.Send();
    EXPECT_FALSE(b.link->run().AreaDone);
    EXPECT_EQ(b.link->run().AreaBytesSent, 256);
    b.Send();
    EXPECT_TRUE(b.link->run().AreaDone);
    EXPECT_EQ(b.link->run().DownloadAddress, kAddress + 257);
    EXPECT_EQ(b.Writes().back()[6], RangeByte(257));
}

TEST(SystemData, AFileEndingInsideTheRangeStopsInsteadOfSendingMadeUpBytes) {
    Bench b;
    b.Prepare(200, 150);
    b.SendAll();
    // The first frame is whole; the second would need 72 bytes where the file has 22.
    ASSERT_EQ(b.Writes().size(), 1u);
    const std::optional<Effect> end = b.effects.EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, Outcome::Failed);
    EXPECT_EQ(end->text, EnglishLinkTexts().frmMain.AreaBeyondFile +
                             "file bytes 0xA0……0xE7, file length 0xB6" + kCrLfS);
    EXPECT_FALSE(b.link->run().AreaDone);
}

}  // namespace
}  // namespace qz::test
