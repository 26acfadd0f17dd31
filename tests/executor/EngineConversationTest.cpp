// Whole downloads with nothing but a link and a simulated controller: the test is the executor.
// Bytes and times go in, effects come out; the identity write-back patches the run's own copy of
// the image. No port, no file, no clock: a run takes milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "BootLinkRun.h"
#include "bootmode/BootModeTestSupport.h"
#include "handshake/HandshakeFixture.h"
#include "support/Conversation.h"

namespace qz::test {
namespace {

struct BootCase {
    std::uint8_t Series;
    bool IdentityWriteBack;  // the blank code is refused: version check and write-back
};

class BootConversation : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootConversation, WholeDownloadEndsFinishedWithTheImageInTheFlash) {
    const auto [series, writeBack] = GetParam();
    const ImageJob job = series == 1 ? QZ1Job() : QZ24Job(series);
    const auto length = static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1);
    sim::BootSim controller(series);
    if (writeBack) controller.SetIdCode(kExpectedId);
    controller.SetVersion(3, 2);
    const Bytes original = MakeSystemImage(job);
    MemoryImage image(original);
    BootModeLink link(BootPlan(job, DownloadMode::Normal), EnglishLinkTexts(), image);

    Conversation talk(link, controller, image);
    ASSERT_TRUE(talk.Run());
    const std::optional<Effect> end = talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, Outcome::Finished) << end->text;
    EXPECT_TRUE(end->text.starts_with("End Address:0x" + Hex(job.PlcAddress + length)));
    EXPECT_EQ(link.ProgressDone(), link.ProgressTotal());

    // The identity went into the run's copy and from there into the flash.
    EXPECT_EQ(talk.IdentityWrites(), writeBack ? 1 : 0);
    EXPECT_EQ(image.bytes() != original, writeBack);
    if (series != 1) {
        EXPECT_TRUE(HoldsArea(controller, image.bytes(), 0xF000, 0xF000, 0x1000));
    }
    EXPECT_TRUE(HoldsArea(controller, image.bytes(), job.PlcAddress, job.FileStart, length));

    // Every erase frame is followed by 200 ms of silence, then the status read.
    const auto& sent = talk.Writes();
    int erases = 0;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        if (sent[i].Frame.size() != 4 || sent[i].Frame[0] != 0x20) continue;
        ++erases;
        EXPECT_EQ(sent[i + 1].Frame, Bytes{0x70});
        EXPECT_EQ(sent[i + 1].AtMs - sent[i].AtMs, 200) << "erase " << erases;
    }
    EXPECT_EQ(erases, bootmode::BlockCount(series));
}

INSTANTIATE_TEST_SUITE_P(Series, BootConversation,
                         ::testing::Values(BootCase{1, false}, BootCase{1, true},
                                           BootCase{2, false}, BootCase{2, true},
                                           BootCase{4, false}, BootCase{4, true}));

TEST(BootConversation, ATimeOutComesOnThe41stTickAfterTheLastFrame) {
    sim::BootSim controller(1, sim::BootSimOptions{.SilentFromCommand = 0x70});
    const ImageJob job = QZ1Job();
    MemoryImage image(MakeSystemImage(job));
    BootModeLink link(BootPlan(job, DownloadMode::Normal), EnglishLinkTexts(), image);
    Conversation talk(link, controller, image);
    ASSERT_TRUE(talk.Run());
    const std::optional<Effect> end = talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, Outcome::TimedOut);
    // The first status read and its six re-sends, 41 ticks apart: the last one ends the run.
    std::vector<std::int64_t> statusTimes;
    for (const auto& w : talk.Writes()) {
        if (w.Frame == Bytes{0x70}) statusTimes.push_back(w.AtMs);
    }
    ASSERT_EQ(statusTimes.size(), 7u);
    for (std::size_t i = 1; i < statusTimes.size(); ++i) {
        EXPECT_EQ(statusTimes[i] - statusTimes[i - 1], 4100) << i;
    }
    EXPECT_EQ(talk.NowMs(), statusTimes.back());
    EXPECT_TRUE(end->text.ends_with(EnglishLinkTexts().frmMain.TimeoutStop + kNl));
}

// Replies that come late, twice, held back or short: a status reply counts only as its two
// bytes alone, a page reply only whole, and a run finishes only with the image in the flash.
struct BootFaultRow {
    const char* Name;
    sim::BootSimOptions Options;
    Outcome Expected;
    // The start of the stop message.
    std::string EndText;
};

void PrintTo(const BootFaultRow& row, std::ostream* os) {
    *os << row.Name;
}

using StatusReplies = sim::BootSimOptions::RepliesOf;
constexpr std::uint8_t kStatusRead = 0x70;
const FrmMainTexts& English() {
    static const LinkTexts texts = EnglishLinkTexts();
    return texts.frmMain;
}

const BootFaultRow kBootFaultRows[] = {
    {"PageRepliesStartingLate",
     {.PageReadLatencyMs = 60, .LineTiming = true},
     Outcome::Finished,
     "End Address:0x100000"},
    {"OneStatusReplyTwice",
     {.DuplicateReply = StatusReplies{kStatusRead, {.First = 6}}},
     Outcome::Finished,
     "End Address:0x100000"},
    {"OneStatusReplyHeldBackUntilTheResend",
     {.HoldReply = StatusReplies{kStatusRead, {.First = 6}}},
     Outcome::Finished,
     "End Address:0x100000"},
    {"EveryStatusReplyTwice",
     {.DuplicateReply = StatusReplies{kStatusRead, {.First = 1, .Every = 1}}},
     Outcome::TimedOut,
     English().Waite + English().ReadStateReg + English().TimeoutStop},
    {"LastPageFailsWhileEveryStatusReplyComesTwice",
     {.FailProgramPages = {0xFFF00},
      .DuplicateReply = StatusReplies{kStatusRead, {.First = 1, .Every = 1}}},
     Outcome::TimedOut,
     English().Waite},
    {"LastPageFailsBehindALateDuplicate",
     {.FailProgramPages = {0xFFF00},
      .DuplicateReply = StatusReplies{kStatusRead, {.First = 40, .Every = 1}},
      .DuplicateGapMs = 150},
     Outcome::Failed,
     ""},
    {"PageReplyShort", {.PageReadReplyLength = 100}, Outcome::Failed, English().ReadPLCInforFail},
};

class BootFaults : public ::testing::TestWithParam<BootFaultRow> {};

TEST_P(BootFaults, EndWithTheirOutcomeAndFinishOnlyWithTheImageInTheFlash) {
    const BootFaultRow& row = GetParam();
    const ImageJob job = QZ24Job(2);
    const auto length = static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1);
    BootLinkRun run(job, false, row.Options);
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(3, 2);

    ASSERT_TRUE(run.talk.Run());
    const std::optional<Effect> end = run.talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, row.Expected) << end->text;
    EXPECT_TRUE(end->text.starts_with(row.EndText)) << end->text;
    const bool holdsImage =
        HoldsArea(run.controller, run.image.bytes(), job.PlcAddress, job.FileStart, length);
    if (end->outcome == Outcome::Finished) {
        EXPECT_TRUE(holdsImage);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BootFaults, ::testing::ValuesIn(kBootFaultRows),
                         [](const ::testing::TestParamInfo<BootFaultRow>& info) {
                             return std::string(info.param.Name);
                         });

// A copy of an earlier "ready" that comes alone before the answer to the read outstanding is
// that answer as far as bytes and time can tell: a firmware that reads nothing while its flash is
// busy and answers late, or one that holds every status reply until the next read. Without
// read-back such a run ends with the finish text over lost or failed pages; the read-back finds
// them. Found by the engine fuzz harness.
struct CopiedReadyRow {
    const char* Name;
    std::uint8_t Series;
    sim::BootSimOptions Options;
};

void PrintTo(const CopiedReadyRow& row, std::ostream* os) {
    *os << row.Name;
}

const CopiedReadyRow kCopiedReadyRows[] = {
    {"CopiesAheadOfAFirmwareBusyWithItsFlash",
     4,
     {.DuplicateReply = StatusReplies{kStatusRead, {.First = 51, .Every = 2}},
      .DuplicateGapMs = 250,
      .WaitWhileBusy = true,
      .EraseBusyMs = 200,
      .ProgramBusyMs = 250,
      .BusyReadsAfterOperation = 2}},
    {"EveryStatusReplyHeldUntilTheNextReadAndTheLastPageFails",
     1,
     {.FailProgramPages = {0x10100},
      .HoldReply = StatusReplies{kStatusRead, {.First = 10, .Every = 1}}}},
};

class CopiedReady : public ::testing::TestWithParam<CopiedReadyRow> {};

TEST_P(CopiedReady, IsCaughtByTheReadBack) {
    const CopiedReadyRow& row = GetParam();
    const ImageJob job = row.Series == 1 ? QZ1Job() : QZ24Job(row.Series);
    RunPlan plan = BootLinkRun::Plan(job, false);
    plan.Verify = true;
    BootLinkRun run(job, plan, row.Options, MakeSystemImage(job));
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(3, 2);
    ASSERT_TRUE(run.talk.Run());
    const std::optional<Effect> end = run.talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, Outcome::Failed);
    EXPECT_TRUE(end->text.starts_with(English().VerifyFail)) << end->text;
}

INSTANTIATE_TEST_SUITE_P(Rows, CopiedReady, ::testing::ValuesIn(kCopiedReadyRows),
                         [](const ::testing::TestParamInfo<CopiedReadyRow>& info) {
                             return std::string(info.param.Name);
                         });

// A normal download that read the identity stops before the first erase when its range would not
// program the identity page back; a range that does is programmed.
struct IdentityRangeRow {
    const char* Name;
    std::uint8_t Series;
    std::int32_t PlcAddress;
    std::int32_t FileStart;
    std::int32_t FileEnd;
    // The stop message; empty when the run finishes.
    std::string Stop;
};

void PrintTo(const IdentityRangeRow& row, std::ostream* os) {
    *os << row.Name;
}

std::string IdentityStop(const char* rest) {
    return English().IdentityPageOutsideRange + rest + kCrLfS;
}

const IdentityRangeRow kIdentityRangeRows[] = {
    {"QZ2RangeAboveTheIdentityPage", 2, 0xFF000, 0xFF000, 0xFFFFF,
     IdentityStop("identity page 0xFE000, range 0xFF000……0xFFFFF from file byte 0xFF000")},
    {"QZ4RangeShiftedInTheFile", 4, 0xFE000, 0xFD000, 0xFEFFF,
     IdentityStop("identity page 0xFE000, range 0xFE000……0xFFFFF from file byte 0xFD000")},
    {"QZ1RangeBelowTheIdentityBytes", 1, 0xC000, 0xC000, 0xFFFF,
     IdentityStop("identity page 0x10000, range 0xC000……0xFFFF from file byte 0xC000")},
    {"QZ1RangeEndingInsideTheIdentityBytes", 1, 0xC000, 0xC000, 0x10007,
     IdentityStop("identity page 0x10000, range 0xC000……0x10007 from file byte 0xC000")},
    {"QZ2RangeStartingAtTheIdentityPage", 2, 0xFE000, 0xFE000, 0xFE0FF, ""},
    {"QZ1RangeCoveringTheIdentityBytes", 1, 0xC000, 0xC000, 0x101FF, ""},
};

class IdentityRange : public ::testing::TestWithParam<IdentityRangeRow> {};

TEST_P(IdentityRange, IsRefusedBeforeTheEraseUnlessTheIdentityComesBack) {
    const IdentityRangeRow& row = GetParam();
    ImageJob job = row.Series == 1 ? QZ1Job() : QZ24Job(row.Series);
    job.PlcAddress = row.PlcAddress;
    job.FileStart = row.FileStart;
    job.FileEnd = row.FileEnd;
    sim::BootSim controller(row.Series);
    controller.SetIdCode(kExpectedId);
    controller.SetVersion(3, 2);
    const Bytes original = MakeSystemImage(job);
    MemoryImage image(original);
    BootModeLink link(BootPlan(job, DownloadMode::Normal), EnglishLinkTexts(), image);

    Conversation talk(link, controller, image);
    ASSERT_TRUE(talk.Run());
    const std::optional<Effect> end = talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    if (row.Stop.empty()) {
        EXPECT_EQ(end->outcome, Outcome::Finished) << end->text;
        EXPECT_EQ(talk.IdentityWrites(), 1);
        return;
    }
    EXPECT_EQ(end->outcome, Outcome::Refused);
    EXPECT_EQ(end->text, row.Stop);
    EXPECT_TRUE(controller.ErasedBlocks().empty());
    EXPECT_EQ(talk.IdentityWrites(), 0);
    EXPECT_EQ(image.bytes(), original);
}

TEST(IdentityRange, BlankCodeAndFactoryDownloadsAreNotChecked) {
    ImageJob job = QZ24Job(2);
    job.PlcAddress = job.FileStart = 0xFF000;
    for (const DownloadMode mode : {DownloadMode::Normal, DownloadMode::Factory}) {
        sim::BootSim controller(2);
        // An erased ID area takes the blank code in a normal download.
        if (mode == DownloadMode::Factory) controller.SetIdCode(kFactoryId);
        MemoryImage image(MakeSystemImage(job));
        BootModeLink link(BootPlan(job, mode), EnglishLinkTexts(), image);
        Conversation talk(link, controller, image);
        ASSERT_TRUE(talk.Run());
        ASSERT_TRUE(talk.Effects().EndOfRun());
        EXPECT_EQ(talk.Effects().EndOfRun()->outcome, Outcome::Finished)
            << talk.Effects().EndOfRun()->text;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentityRange, ::testing::ValuesIn(kIdentityRangeRows),
                         [](const ::testing::TestParamInfo<IdentityRangeRow>& info) {
                             return std::string(info.param.Name);
                         });

TEST(HandshakeConversation, WholeDownloadEndsFinishedWithTheRangeInTheMemory) {
    sim::HandshakeSim controller(sim::HandshakeSim::Options{});
    MemoryImage image(PatternImage(kFileLength));
    const RunPlan plan = HandshakePlan();
    HandshakeLink link(plan, EnglishLinkTexts(), image);

    Conversation talk(link, controller, image);
    ASSERT_TRUE(talk.Run());
    const std::optional<Effect> end = talk.Effects().EndOfRun();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, Outcome::Finished) << end->text;
    EXPECT_EQ(end->text + kCrLfS, SuccessLine(EnglishLinkTexts().frmMain));
    const Bytes& all = image.bytes();
    EXPECT_EQ(controller.MemoryAt(kPlcAddress, kRangeLength),
              Bytes(all.begin() + kFileStart, all.begin() + kFileEnd + 1));
    EXPECT_EQ(talk.IdentityWrites(), 0);
    EXPECT_FALSE(link.NextDeadline());
}

// A locked block is unlocked with 0x75 and read again; one that stays locked ends the run after
// as many rounds as a frame is re-sent, before anything is erased, with the block named.
TEST(LockedBlocks, ABlockThatStaysLockedEndsTheRunWithinTheBound) {
    struct Row {
        const char* Name;
        sim::BootSimOptions Options;
        bool Fast;
    };
    const Row rows[] = {
        {"unlocked by 0x75, classic", {.LockedBlocks = {3}}, false},
        {"stays locked, classic", {.StuckLockedBlocks = {3}}, false},
        {"stays locked, fast", {.StuckLockedBlocks = {3}, .LineTiming = true}, true},
    };
    const FrmMainTexts& t = EnglishLinkTexts().frmMain;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const ImageJob job = QZ24Job(2);
        BootLinkRun run(job, row.Fast, row.Options);
        const Outcome outcome = run.Run();
        const std::string log = run.talk.Effects().LogText();
        // One line when the unlocking starts, whatever it takes.
        const std::string unlocking = t.UnlockingBlock + "3" + kNl;
        EXPECT_NE(log.find(unlocking), std::string::npos) << log;
        EXPECT_EQ(log.find(unlocking), log.rfind(unlocking)) << log;
        const auto block3 = [](const Conversation::Sent& w) {
            return w.Frame == Bytes{0x71, 0xFF, 0x0D};
        };
        const auto reads = run.Frames(0x71);
        const auto unlocks = run.Frames(0x75);
        if (row.Options.LockedBlocks.count(3) != 0) {
            EXPECT_EQ(outcome, Outcome::Finished) << run.EndText();
            EXPECT_EQ(unlocks.size(), 1u);
            EXPECT_EQ(std::count_if(reads.begin(), reads.end(), block3), 2);
            continue;
        }
        EXPECT_EQ(outcome, Outcome::Failed);
        EXPECT_EQ(run.EndText(), t.BlockStaysLocked + "3" + kNl);
        // Each 0x75 is followed by a read of the same block; no block after it is read, and
        // nothing is erased.
        EXPECT_EQ(unlocks.size(), static_cast<std::size_t>(BootModeLink::kMaxResends));
        EXPECT_EQ(std::count_if(reads.begin(), reads.end(), block3), BootModeLink::kMaxResends + 1);
        EXPECT_TRUE(block3(reads.back()));
        EXPECT_TRUE(run.Frames(0x20).empty());
        EXPECT_TRUE(run.controller.ErasedBlocks().empty());
        // Well within one time-out of the first read of the block.
        const auto first = std::find_if(reads.begin(), reads.end(), block3);
        EXPECT_LT(run.talk.NowMs() - first->AtMs, 41 * ClassicSchedule::kTickMs);
    }
}

// What a run record counts as programmed: only what the controller confirmed.
TEST(AcknowledgedBytes, OnlyWhatTheControllerConfirmedCounts) {
    struct HandshakeRow {
        std::optional<std::uint8_t> RefuseWrite;
        int RefuseWriteAt;
        std::int64_t Acknowledged;  // -1: the whole range
    };
    for (const HandshakeRow& row :
         {HandshakeRow{0x1B, 1, 0}, HandshakeRow{0x18, 2, 128}, HandshakeRow{{}, 0, -1}}) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE("write " + std::to_string(row.RefuseWriteAt) + (fast ? " fast" : ""));
            sim::HandshakeSim::Options o;
            if (row.RefuseWrite) {
                o.RefuseWrite = *row.RefuseWrite;
                o.RefuseWriteAt = row.RefuseWriteAt;
            }
            sim::HandshakeSim controller(o);
            MemoryImage image(PatternImage(kFileLength));
            RunPlan plan = HandshakePlan();
            plan.FastLink = fast;
            HandshakeLink link(plan, EnglishLinkTexts(), image);
            Conversation talk(link, controller, image);
            ASSERT_TRUE(talk.Run());
            EXPECT_EQ(link.BytesAcknowledged(),
                      row.Acknowledged < 0 ? link.ProgressTotal() : row.Acknowledged);
        }
    }

    struct BootRow {
        std::set<std::uint32_t> FailPages;
        std::int64_t Acknowledged;  // -1: both areas
    };
    const ImageJob job = QZ24Job(2);
    for (const BootRow& row : {BootRow{{0xF000}, 0}, BootRow{{0xF200}, 0x200}, BootRow{{}, -1}}) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::to_string(row.Acknowledged) + (fast ? " fast" : ""));
            BootLinkRun run(job, fast, {.FailProgramPages = row.FailPages});
            run.Run();
            EXPECT_EQ(run.link.BytesAcknowledged(),
                      row.Acknowledged < 0 ? run.link.ProgressTotal() : row.Acknowledged);
        }
    }
}

}  // namespace
}  // namespace qz::test
