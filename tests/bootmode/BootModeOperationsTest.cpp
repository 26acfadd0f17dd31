// The link's operations one at a time, the link alone with its image in memory: what each puts
// on the line, leaves in TxBuffer and writes into the log.
#include <gtest/gtest.h>

#include "BootModeTestSupport.h"
#include "executor/RunPlanning.h"
#include "support/EngineBench.h"

namespace qz::test {
namespace {

using ::testing::TestWithParam;
using ::testing::Values;

// Drives a link directly, without a port or a controller behind it. A test adjusts the plan, calls
// Series to build the link, calls an operation and then looks at the frames, the log and the run
// variables. Time passes only through Service, so a pause ends exactly when a test says so.
class BootModeOperations : public ::testing::Test {
  protected:
    BootModeOperations() { plan.ExpectedIdCode = kExpectedId; }
    // A link of `series` over the image.
    void Series(std::uint8_t series) {
        plan.series = static_cast<qz::Series>(series);
        // Replaces an earlier link and its run variables, while effects keeps what the earlier one
        // sent. The plan must be complete by now.
        link.emplace(plan, EnglishLinkTexts(), image);
    }
    // The reference belongs to the current link and dangles after another call of Series.
    const RunVariables& run() const { return link->run(); }
    std::vector<Bytes> writes() {
        // Collects what the link has produced since the last call. The list keeps growing over a
        // test, across links too, so tests compare against an earlier count.
        effects.Take(*link);
        return effects.Writes();
    }
    std::string Log() {
        effects.Take(*link);
        return effects.LogText();
    }

    RunPlan plan;
    // Declared before link and so destroyed after it: the link goes on reading the image it was
    // given.
    MemoryImage image{Bytes{}};
    std::optional<BootModeLink> link;
    EffectLog effects;
};

// The blank code goes out even though the plan holds an expected code. The status read follows
// within the same call, and TxBuffer keeps only the latest frame.
TEST_F(BootModeOperations, CheckUnlockIDPresentsTheBlankCodeThenReadsTheStatus) {
    Series(2);
    link->CheckUnlockID();
    ASSERT_EQ(writes().size(), 2u);
    EXPECT_EQ(writes()[0],
              (Bytes{0xF5, 0xDF, 0xFF, 0x0F, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(writes()[1], Bytes{0x70});
    EXPECT_EQ(run().TxBuffer, Bytes{0x70});
}

TEST_F(BootModeOperations, NormalModePresentsTheExpectedCodeAndNeverLogsIt) {
    plan.mode = DownloadMode::Normal;
    Series(1);
    ASSERT_TRUE(link->IDCheckDataSend());
    ASSERT_EQ(writes().size(), 2u);
    Bytes frame = {0xF5, 0xDF, 0xFF, 0x00, 0x07};
    frame.insert(frame.end(), kExpectedId.begin(), kExpectedId.end());
    EXPECT_EQ(writes()[0], frame);
    EXPECT_EQ(writes()[1], Bytes{0x70});
    // An empty log leaves no place where even part of the code could appear.
    EXPECT_EQ(Log(), "");
}

// The link's clock starts at 0 and moves with Service, so the deadlines are 200, 400, 600 and 800.
// For block 2, now is 200: nothing may go out at 399, and the status read goes out at 400.
TEST_F(BootModeOperations, EraseOfEachQZ1BlockPausesThenReadsTheStatus) {
    Series(1);
    const Bytes frames[] = {{0x20, 0x27, 0x00, 0xD0},
                            {0x20, 0x2B, 0x00, 0xD0},
                            {0x20, 0xBF, 0x00, 0xD0},
                            {0x20, 0x3F, 0x01, 0xD0}};
    std::int64_t now = 0;
    for (std::int16_t block = 1; block <= 4; ++block) {
        const std::size_t before = writes().size();
        link->EraseFlashBlocks(block);
        // The erase frame is out; the status read waits 200 ms behind it.
        ASSERT_EQ(writes().size(), before + 1);
        EXPECT_EQ(writes()[before], frames[block - 1]);
        ASSERT_EQ(link->NextDeadline(), now + 200);
        link->Service(now + 199, {});
        EXPECT_EQ(writes().size(), before + 1);
        now += 200;
        link->Service(now, {});
        // The pause is used up; a deadline left standing would send a second status read.
        EXPECT_FALSE(link->NextDeadline());
        ASSERT_EQ(writes().size(), before + 2);
        EXPECT_EQ(writes()[before + 1], Bytes{0x70});
        EXPECT_EQ(run().TxBuffer, Bytes{0x70});
    }
    EXPECT_EQ(Log(), ErasedLines(4));
}

struct NoBlockCase {
    std::uint8_t Series;
    std::int16_t Block;
};

// WithParamInterface adds the parameter to a fixture that already derives from Test.
class EraseOutsideTheMap : public BootModeOperations,
                           public ::testing::WithParamInterface<NoBlockCase> {};

// A block without a map entry drops the erase frame and its log line but keeps the pause and the
// status read.
TEST_P(EraseOutsideTheMap, OnlyPausesAndReadsTheStatus) {
    Series(GetParam().Series);
    link->EraseFlashBlocks(GetParam().Block);
    EXPECT_TRUE(writes().empty());
    ASSERT_EQ(link->NextDeadline(), 200);
    link->Service(200, {});
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0], Bytes{0x70});
    EXPECT_EQ(Log(), "");
}

// One past the last block of each series, then zero, a negative number and a series without a map.
INSTANTIATE_TEST_SUITE_P(Blocks, EraseOutsideTheMap,
                         Values(NoBlockCase{1, 5}, NoBlockCase{2, 11}, NoBlockCase{4, 13},
                                NoBlockCase{1, 0}, NoBlockCase{4, -1}, NoBlockCase{3, 1}));

TEST_F(BootModeOperations, LockBitReads) {
    // QZ1 has no lock-bit table, so nothing is sent.
    Series(1);
    link->CheckUnlockBit(1);
    EXPECT_TRUE(writes().empty());

    Series(4);
    link->CheckUnlockBit(7);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0], (Bytes{0x71, 0x7F, 0x0F}));

    Series(2);
    link->CheckUnlockBit(11);
    // The one write is still that of the QZ4 link. Block 11 is past the QZ2 map: TxBuffer is left
    // with three zero bytes, but they do not go out.
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(run().TxBuffer, (Bytes{0x00, 0x00, 0x00}));
}

// The factory code with one key of [ID] replaced.
struct FactoryKeyCase {
    const char* Id3Line;  // the whole line of ID3, or "" for none
    // The third code byte in the frame, or nullopt where the key must be refused.
    std::optional<std::uint8_t> Byte3;
};

class FactoryCode : public TestWithParam<FactoryKeyCase> {};

TEST_P(FactoryCode, EachKeyIsOneHexadecimalByte) {
    const std::string settings = std::string("[ID]\r\nID1=A1\r\nID2=B2\r\n") + GetParam().Id3Line +
                                 "ID4=04\r\nID5=05\r\nID6=06\r\nID7=07\r\n";
    Harness h(nullptr, settings);
    h.session.job.SeriesCode = 2;
    // Mode 0 presents the factory code from ID1 to ID7; mode 1, in the test further down, presents
    // the expected code.
    h.session.job.DownMode = 0;
    // The plan reads the code from the settings; the link presents it.
    const std::optional<RunPlan> plan = ResolveRunPlan(h.session, "");
    // A bad key does not stop the plan from resolving. The refusal comes when the link is asked to
    // present the code.
    ASSERT_TRUE(plan);
    MemoryImage image{Bytes{}};
    BootModeLink link(*plan, LinkTextsOf(h.session), image);
    EffectLog effects;

    const bool sent = link.IDCheckDataSend();
    effects.Take(link);
    if (GetParam().Byte3) {
        ASSERT_TRUE(sent);
        ASSERT_EQ(effects.Writes().size(), 2u);
        EXPECT_EQ(effects.Writes()[0], (Bytes{0xF5, 0xDF, 0xFF, 0x0F, 0x07, 0xA1, 0xB2,
                                              *GetParam().Byte3, 0x04, 0x05, 0x06, 0x07}));
    } else {
        EXPECT_FALSE(sent);
        // No frame with an invented byte goes out.
        EXPECT_TRUE(effects.Writes().empty());
        ASSERT_TRUE(effects.EndOfRun());
        // The message ends with the name of the bad key, so the user knows which line to correct.
        EXPECT_EQ(effects.EndOfRun()->text, h.session.frmMain.FactoryIdInvalid + "ID3");
        EXPECT_EQ(effects.EndOfRun()->outcome, Outcome::Refused);
    }
}

// One or two hexadecimal digits in either case are accepted, and an empty value counts as a
// missing key. Prefixes, a third digit and other letters are refused.
INSTANTIATE_TEST_SUITE_P(
    Keys, FactoryCode,
    Values(FactoryKeyCase{"", 0x01},  // a missing key reads as "1"
           FactoryKeyCase{"ID3=\r\n", 0x01}, FactoryKeyCase{"ID3=ff\r\n", 0xFF},
           FactoryKeyCase{"ID3=0A\r\n", 0x0A}, FactoryKeyCase{"ID3=7\r\n", 0x07},
           FactoryKeyCase{"ID3=&H12\r\n", std::nullopt},
           FactoryKeyCase{"ID3=0x1\r\n", std::nullopt}, FactoryKeyCase{"ID3=100\r\n", std::nullopt},
           FactoryKeyCase{"ID3=G1\r\n", std::nullopt}));

TEST(ExpectedIdCode, MissingCodeStopsWithoutSendingAnything) {
    // ID1 is present but ExpectedIdCode is not: a factory key must not stand in for the expected
    // code.
    Harness h(nullptr, "[ID]\r\nID1=11\r\n");
    h.session.job.SeriesCode = 1;
    h.session.job.DownMode = 1;
    const std::optional<RunPlan> plan = ResolveRunPlan(h.session, "");
    ASSERT_TRUE(plan);
    MemoryImage image{Bytes{}};
    BootModeLink link(*plan, LinkTextsOf(h.session), image);
    EXPECT_FALSE(link.IDCheckDataSend());
    EffectLog effects;
    effects.Take(link);
    EXPECT_TRUE(effects.Writes().empty());
    ASSERT_TRUE(effects.EndOfRun());
    EXPECT_EQ(effects.EndOfRun()->text, h.session.comFrm.ExpectedIdCodeMissing);
}

// Page programming straight from the image.
class PagePrograms : public BootModeOperations {
  protected:
    PagePrograms() {
        file.resize(0x3000);
        for (std::size_t i = 0; i < file.size(); ++i) {
            // Neighbouring bytes differ by 13 and the same offset in the next page by 1 (offsets
            // 0, 1 and 0x100 hold 0, 13 and 1), so both an exchanged pair and a wrong page show.
            file[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
        }
        // Has to come before Series, which hands the image to the link.
        image = MemoryImage(file);
        Series(1);
    }
    void StartArea(std::int32_t page, std::int32_t offset, std::int32_t length) {
        // A failure here leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(link->StartArea(page, offset, length));
    }
    // The data bytes of a page frame, pairs exchanged back.
    Bytes DataOf(const Bytes& frame, std::size_t n) {
        Bytes data(n);
        // Undoes the exchange: data byte 0 is at frame[4], byte 1 at frame[3].
        for (std::size_t j = 0; j < n; ++j) data[j] = frame[3 + (j ^ 1)];
        return data;
    }
    Bytes FileBytes(std::size_t offset, std::size_t n) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }

    Bytes file;
};

// After a page, LastPageAddress is the page just sent and PageAddress the next one to send. The
// file offset 0x200 is independent of the flash address.
TEST_F(PagePrograms, PageAddressNamesThePageAndTheLogShowsItsSpan) {
    StartArea(0x01F200, 0x200, 0x1000);
    ASSERT_TRUE(link->WritePageData());
    ASSERT_EQ(writes().size(), 1u);
    const Bytes frame = writes()[0];
    ASSERT_EQ(frame.size(), 259u);
    EXPECT_EQ((Bytes{frame[0], frame[1], frame[2]}), (Bytes{0x41, 0xF2, 0x01}));
    EXPECT_EQ(DataOf(frame, 256), FileBytes(0x200, 256));
    EXPECT_EQ(Log(), "Writing Address :0x1F200……0x1F2FF\r\n");
    EXPECT_EQ(run().LastPageAddress, 0x01F200);
    EXPECT_EQ(run().PageAddress, 0x01F300);
    EXPECT_EQ(run().AreaBytesSent, 256);
    EXPECT_FALSE(run().AreaDone);
}

TEST_F(PagePrograms, AreaOfWholePagesEndsWithAFullLastPage) {
    // 0x1000 bytes make 16 pages, the last at 0xF000 + 0xF00 = 0xFF00, read from file offset
    // 0x1F00. AreaDone must turn true with that page, or an extra page of pure fill would follow.
    StartArea(0xF000, 0x1000, 0x1000);
    for (int page = 0; page < 16; ++page) {
        EXPECT_FALSE(run().AreaDone) << page;
        ASSERT_TRUE(link->WritePageData());
    }
    EXPECT_TRUE(run().AreaDone);
    ASSERT_EQ(writes().size(), 16u);
    // The sixteenth page, with exactly 256 bytes left, is the last one: no fill.
    EXPECT_EQ(DataOf(writes()[15], 256), FileBytes(0x1F00, 256));
    EXPECT_EQ(writes()[15][1], 0xFF);
    EXPECT_EQ(run().PageAddress, 0x10000);
    EXPECT_EQ(run().LastPageAddress, 0xFF00);
    EXPECT_EQ(run().AreaBytesSent, 0x1000);
    EXPECT_EQ(Log(), WritingLines(0xF000, 0x1000));
}

TEST_F(PagePrograms, AreaWithAShortLastPage) {
    StartArea(0xF000, 0x100, 0x1010);
    int frames = 0;
    // 0x1010 bytes are 16 full pages and 16 bytes, hence 17 frames. The limit of 20 keeps the loop
    // from running on if AreaDone never comes.
    while (!run().AreaDone && frames < 20) {
        ASSERT_TRUE(link->WritePageData());
        ++frames;
    }
    ASSERT_EQ(frames, 17);
    const Bytes last = writes().back();
    ASSERT_EQ(last.size(), 259u);
    EXPECT_EQ((Bytes{last[1], last[2]}), (Bytes{0x00, 0x01}));  // page 0x10000
    EXPECT_EQ(DataOf(last, 16), FileBytes(0x1100, 16));
    for (std::size_t i = 19; i < 259; ++i) EXPECT_EQ(last[i], 0xFF) << i;
    EXPECT_EQ(run().LastPageAddress, 0x10000);
    // Address and count advance by the 16 bytes taken from the file, not by the 256 sent: 0x10000
    // + 0x10.
    EXPECT_EQ(run().PageAddress, 0x10010);
    EXPECT_EQ(run().AreaBytesSent, 0x1010);
    // The log line always shows a whole page.
    EXPECT_TRUE(Log().ends_with("Writing Address :0x10000……0x100FF\r\n"));
}

// A file cut short under the run: its length was 0x3100 when the area was checked.
class CutShortImage : public MemoryImage {
  public:
    using MemoryImage::MemoryImage;
    std::int64_t Length() const override { return cut ? MemoryImage::Length() : 0x3100; }
    bool cut = false;
};

TEST_F(PagePrograms, BytesMissingFromTheFileAreNeverSent) {
    CutShortImage shortImage(file);
    BootModeLink shortLink(plan, EnglishLinkTexts(), shortImage);
    // The area ends at 0x2F00 + 0x200 = 0x3100, just within the length reported before the cut.
    ASSERT_TRUE(shortLink.StartArea(0xC000, 0x2F00, 0x200));
    shortImage.cut = true;
    ASSERT_TRUE(shortLink.WritePageData());
    // The first page ends at 0x2FFF and is still whole; the second would need 0x3000 to 0x30FF,
    // which are gone.
    EXPECT_FALSE(shortLink.WritePageData());
    EffectLog out;
    out.Take(shortLink);
    EXPECT_EQ(out.Writes().size(), 1u);
    // Two log lines but one frame: the second page is logged before its bytes are found missing.
    EXPECT_EQ(out.LogText(), WritingLines(0xC000, 0x200));
    ASSERT_TRUE(out.EndOfRun());
    EXPECT_EQ(out.EndOfRun()->text, EnglishLinkTexts().frmMain.AreaBeyondFile +
                                        "file bytes 0x3000……0x30FF, file length 0x3000");
}

}  // namespace
}  // namespace qz::test
