// The fast schedule with a link and a simulated controller alone: replies judged as they arrive,
// one command outstanding, wall-time time-outs, blank pages skipped in erased blocks, the
// read-back after the last page and the 115200 baud rate with its fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "BootLinkRun.h"
#include "bootmode/BootModeTestSupport.h"
#include "handshake/HandshakeFixture.h"
#include "support/Conversation.h"

namespace qz::test {
namespace {

const FrmMainTexts& T() {
    static const LinkTexts texts = EnglishLinkTexts();
    return texts.frmMain;
}

ImageJob JobOf(std::uint8_t series) {
    return series == 1 ? QZ1Job() : QZ24Job(series);
}

struct FastCase {
    std::uint8_t Series;
    bool WaitWhileBusy;  // the status read waits in the receiver instead of answering busy
};

class FastBootConversation : public ::testing::TestWithParam<FastCase> {};

TEST_P(FastBootConversation, EachReplyIsJudgedAtOnceWithOneCommandOutstanding) {
    const auto [series, waitWhileBusy] = GetParam();
    const ImageJob job = JobOf(series);
    BootLinkRun run(job, true,
                    {.WaitWhileBusy = waitWhileBusy,
                     .EraseBusyMs = 30,
                     // Longer than the read is held back behind a page (its line time and the
                     // typical programming time), so that every page is found busy once.
                     .ProgramBusyMs = 80,
                     .LineTiming = true});
    ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
    EXPECT_TRUE(run.HoldsAreas(job));
    EXPECT_EQ(run.link.ProgressDone(), run.link.ProgressTotal());

    // Never a second command behind one whose reply is still to come: nothing is overrun and
    // no reply is dropped unread.
    EXPECT_EQ(run.controller.OverrunBytes(), 0);
    EXPECT_EQ(run.talk.StrayBytes(), 0);

    const auto& sent = run.talk.Writes();
    int erases = 0;
    int busyRepeats = 0;  // while pages are programmed
    std::vector<std::int64_t> pageWaits;
    bool programming = false;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        programming = programming || sent[i].Frame[0] == 0x41;
        const Bytes& frame = sent[i].Frame;
        const Conversation::Sent& next = sent[i + 1];
        if (frame == Bytes{0x50}) {
            // The pause after 0x50 stays.
            EXPECT_EQ(next.Frame, Bytes{0x70});
            EXPECT_EQ(next.AtMs - sent[i].AtMs, 200);
        } else if (frame.size() == 4 && frame[0] == 0x20) {
            // No pause after an erase frame: its status read goes out with it.
            ++erases;
            EXPECT_EQ(next.Frame, Bytes{0x70});
            EXPECT_EQ(next.AtMs, sent[i].AtMs);
        } else if (frame.size() == bootmode::kPageFrameSize && frame[0] == 0x41) {
            // The status read behind a page waits until the page has crossed the line and is
            // programmed: the typical time at first, then the time the pages took.
            const int lineMs = series == 1 ? 45 : 68;
            EXPECT_EQ(next.Frame, Bytes{0x70});
            const std::int64_t waitMs = next.AtMs - sent[i].AtMs - lineMs;
            if (pageWaits.empty()) {
                EXPECT_EQ(waitMs, BootModeLink::kPageProgramMs) << i;
            }
            EXPECT_GE(waitMs, BootModeLink::kPageProgramMs) << i;
            pageWaits.push_back(waitMs);
        } else if (programming && frame == Bytes{0x70} && next.Frame == Bytes{0x70}) {
            // A busy status is asked again soon, not at a tick.
            ++busyRepeats;
            EXPECT_LT(next.AtMs - sent[i].AtMs, ClassicSchedule::kTickMs);
        } else if (!programming && erases > 0 && frame == Bytes{0x70} &&
                   next.Frame == Bytes{0x70} && erases < bootmode::BlockCount(series)) {
            // A busy erase is asked again at a gentle pace.
            EXPECT_GE(next.AtMs - sent[i].AtMs, BootModeLink::kErasePollMs);
        }
    }
    EXPECT_EQ(erases, bootmode::BlockCount(series));
    // Only a controller that answers "busy" is asked again; one that waits answers when ready,
    // and two status reads in a row are then only the fixed area's end and the main area's start.
    // Against "busy" the wait behind a page becomes the time the pages take (80 ms from the
    // frame's end here, the line time less), so that few pages are asked twice.
    const auto pages = run.Frames(0x41);
    const int fixedAreaEnd = bootmode::HasFixedArea(series) ? 1 : 0;
    if (waitWhileBusy) {
        EXPECT_EQ(busyRepeats, fixedAreaEnd);
        EXPECT_EQ(run.link.PageWaitMs(), BootModeLink::kPageProgramMs);
    } else {
        const int lineMs = series == 1 ? 45 : 68;
        EXPECT_GE(busyRepeats, 1 + fixedAreaEnd);
        EXPECT_LE(static_cast<std::size_t>(busyRepeats), pages.size() / 4);
        EXPECT_GE(run.link.PageWaitMs(), 80 - lineMs - 1);
        EXPECT_LE(run.link.PageWaitMs(), 80 - lineMs + 2 * BootModeLink::kPageBusyPollMs);
    }
    // Each page goes out right after the ready status of the one before, not at the next tick.
    for (std::size_t i = 1; i < pages.size(); ++i) {
        EXPECT_LT(pages[i].AtMs - pages[i - 1].AtMs, ClassicSchedule::kTickMs) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Series, FastBootConversation,
                         ::testing::Values(FastCase{1, false}, FastCase{1, true},
                                           FastCase{2, false}, FastCase{2, true},
                                           FastCase{4, false}, FastCase{4, true}));

// Status replies that come twice: a reply that arrives with more bytes behind it answers
// nothing, so a copy of an earlier "ready" never stands in for the answer to the last page.
struct FastCopyRow {
    const char* Name;
    sim::BootSimOptions Options;
    Outcome Expected;
};

void PrintTo(const FastCopyRow& row, std::ostream* os) {
    *os << row.Name;
}

using StatusReplies = sim::BootSimOptions::RepliesOf;

const FastCopyRow kFastCopyRows[] = {
    {"OneStatusReplyTwice",
     {.DuplicateReply = StatusReplies{0x70, {.First = 6}},
      .DuplicateGapMs = 50,
      .LineTiming = true},
     Outcome::Finished},
    {"LastPageFailsWhileEveryStatusReplyComesTwice",
     {.FailProgramPages = {0xFFF00},
      .DuplicateReply = StatusReplies{0x70, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 50,
      .LineTiming = true},
     Outcome::Failed},
    // Found by the engine fuzz harness: busy flash, every status reply from the second on
    // repeated almost a second later.
    {"BusyFlashWhileEveryStatusReplyComesTwiceLate",
     {.DuplicateReply = StatusReplies{0x70, {.First = 2, .Every = 1}},
      .DuplicateGapMs = 965,
      .EraseBusyMs = 772,
      .ProgramBusyMs = 193,
      .BusyReadsAfterOperation = 1,
      .LineTiming = true},
     Outcome::Finished},
};

class FastCopies : public ::testing::TestWithParam<FastCopyRow> {};

TEST_P(FastCopies, NeverFinishWithoutTheImageInTheFlash) {
    const FastCopyRow& row = GetParam();
    const ImageJob job = QZ24Job(2);
    BootLinkRun run(job, true, row.Options);
    const Outcome outcome = run.Run();
    EXPECT_EQ(outcome, row.Expected) << run.EndText();
    if (outcome == Outcome::Finished) {
        EXPECT_TRUE(run.HoldsAreas(job));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FastCopies, ::testing::ValuesIn(kFastCopyRows),
                         [](const ::testing::TestParamInfo<FastCopyRow>& info) {
                             return std::string(info.param.Name);
                         });

TEST(FastBootConversation, ATimeOutComesAfter4100MsOfWallTime) {
    // Pages and everything after them go unanswered.
    BootLinkRun run(QZ1Job(), true, {.SilentFromCommand = 0x41});
    ASSERT_EQ(run.Run(), Outcome::TimedOut);
    EXPECT_TRUE(run.EndText().ends_with(T().TimeoutStop + kNl));
    // The status read behind the first page and its six re-sends, 4.1 s apart.
    std::vector<std::int64_t> times;
    const auto& sent = run.talk.Writes();
    const auto firstPage = std::find_if(sent.begin(), sent.end(), [](const auto& w) {
        return !w.Frame.empty() && w.Frame[0] == 0x41;
    });
    ASSERT_NE(firstPage, sent.end());
    for (auto it = firstPage + 1; it != sent.end(); ++it) {
        EXPECT_EQ(it->Frame, Bytes{0x70});
        times.push_back(it->AtMs);
    }
    ASSERT_EQ(times.size(), 7u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 4100) << i;
}

// A QZ2 image of which only every fourth page of both areas holds data; the rest is 0xFF.
Bytes SparseImage(const ImageJob& job) {
    Bytes file = MakeSystemImage(job);
    const auto blankOut = [&file](std::size_t first, std::size_t length) {
        for (std::size_t page = 0; page * 256 < length; ++page) {
            if (page % 4 == 0) continue;
            std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(first + page * 256), 256, 0xFF);
        }
    };
    blankOut(0xF000, 0x1000);
    blankOut(static_cast<std::size_t>(job.FileStart),
             static_cast<std::size_t>(job.FileEnd - job.FileStart + 1));
    return file;
}

TEST(FastBootConversation, BlankPagesOfErasedBlocksAreSkippedAndCountedAsDone) {
    const ImageJob job = QZ24Job(2);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "classic");
        BootLinkRun run(job, BootLinkRun::Plan(job, fast), {}, SparseImage(job));
        ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
        EXPECT_TRUE(run.HoldsAreas(job));
        EXPECT_EQ(run.link.ProgressDone(), run.link.ProgressTotal());
        const std::string log = run.talk.Effects().LogText();
        if (fast) {
            // 16 pages in the fixed area and 32 in the main area, a quarter of them used.
            EXPECT_EQ(run.Frames(0x41).size(), 4u + 8u);
            EXPECT_EQ(run.link.PagesSkipped(), 12 + 24);
            EXPECT_NE(log.find(T().BlankPagesSkipped + "12" + kNl), std::string::npos);
            EXPECT_NE(log.find(T().BlankPagesSkipped + "24" + kNl), std::string::npos);
            // Only pages that go out get their log line.
            EXPECT_EQ(log.find(WritingLine(0xF100)), std::string::npos);
        } else {
            // The classic schedule sends every page.
            EXPECT_EQ(run.Frames(0x41).size(), 16u + 32u);
            EXPECT_EQ(log.find(T().BlankPagesSkipped), std::string::npos);
        }
    }
}

TEST(FastBootConversation, ABlankPageOutsideEveryErasedBlockIsStillSent) {
    // 0x10000 lies in no block of a QZ2: the erase did not make it blank.
    ImageJob job = QZ24Job(2);
    job.PlcAddress = job.FileStart = 0x10000;
    job.FileEnd = 0x100FF;
    Bytes file = MakeSystemImage(job);
    std::fill_n(file.begin() + 0x10000, 0x100, 0xFF);
    BootLinkRun run(job, BootLinkRun::Plan(job, true), {}, file);
    run.Run();
    const auto pages = run.Frames(0x41);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(Bytes(pages.back().Frame.begin(), pages.back().Frame.begin() + 3),
              (Bytes{0x41, 0x00, 0x01}));
}

struct VerifyCase {
    bool Fast;
    std::optional<std::uint32_t> CorruptAt;
};

class ReadBackVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ReadBackVerify, EveryPageIsReadBackAndTheFirstDifferenceStopsTheRun) {
    const auto [fast, corruptAt] = GetParam();
    const ImageJob job = QZ1Job();
    RunPlan plan = BootLinkRun::Plan(job, fast);
    plan.Verify = true;
    BootLinkRun run(job, plan, {.CorruptByteAt = corruptAt}, MakeSystemImage(job));
    const Outcome outcome = run.Run();
    const std::string log = run.talk.Effects().LogText();
    const std::size_t pages = 66;

    const auto reads = run.Frames(0xFF);
    const auto lastPage = run.Frames(0x41).back().AtMs;
    const auto readsAfter = std::count_if(reads.begin(), reads.end(),
                                          [&](const auto& r) { return r.AtMs >= lastPage; });
    if (!corruptAt) {
        ASSERT_EQ(outcome, Outcome::Finished) << run.EndText();
        EXPECT_EQ(static_cast<std::size_t>(readsAfter), pages);
        EXPECT_NE(log.find(T().Verified + Dec(pages * 256) + T().VerifiedBytes + kNl),
                  std::string::npos);
        EXPECT_NE(run.EndText().find(T().SendFinish), std::string::npos);
        return;
    }
    ASSERT_EQ(outcome, Outcome::Failed);
    // The byte that the frame carried, and what the flash gave back (bit 0 flipped).
    const std::uint32_t k = *corruptAt - static_cast<std::uint32_t>(job.PlcAddress);
    const std::uint8_t written =
        run.image.bytes()[static_cast<std::size_t>(job.FileStart) + (k ^ 1u)];
    const auto hex2 = [](std::uint8_t v) { return (v < 0x10 ? "0" : "") + Hex(v); };
    EXPECT_EQ(run.EndText(), T().VerifyFail + Hex(*corruptAt) + T().VerifyWritten + hex2(written) +
                                 T().VerifyReadBack + hex2(written ^ 1) + kNl);
    EXPECT_EQ(log.find(T().Verified), std::string::npos);
    EXPECT_EQ(run.EndText().find(T().SendFinish), std::string::npos);
    // The read-back stopped at the page of the difference.
    EXPECT_EQ(static_cast<std::size_t>(readsAfter), (*corruptAt - 0xC000) / 256 + 1);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ReadBackVerify,
                         ::testing::Values(VerifyCase{false, std::nullopt},
                                           VerifyCase{true, std::nullopt},
                                           VerifyCase{false, 0xD123}, VerifyCase{true, 0xD123}));

TEST(FastBootConversation, TheHighRateIsTakenOnItsEchoElseTheSeriesRateFollowsHalfASecondLater) {
    const ImageJob job = QZ1Job();
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "0xB4 unknown" : "0xB4 echoed");
        RunPlan plan = BootLinkRun::Plan(job, true);
        plan.BootRate = 115200;
        BootLinkRun run(job, plan, {.Ignores115200 = ignored, .LineTiming = true},
                        MakeSystemImage(job));
        ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
        EXPECT_TRUE(run.HoldsAreas(job));
        const auto high = run.Frames(0xB4);
        ASSERT_EQ(high.size(), 1u);
        const auto own = run.Frames(0xB3);
        const std::string log = run.talk.Effects().LogText();
        if (ignored) {
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0].AtMs - high[0].AtMs, 500);
            EXPECT_NE(log.find(T().HighRateRefused + kNl), std::string::npos);
            EXPECT_EQ(run.talk.Line().Baud, 57600);
        } else {
            EXPECT_TRUE(own.empty());
            EXPECT_EQ(log.find(T().HighRateRefused), std::string::npos);
            EXPECT_EQ(run.talk.Line().Baud, 115200);
        }
    }
}

TEST(FastBootConversation, TheClassicScheduleNeverAsksForTheHighRate) {
    RunPlan plan = BootLinkRun::Plan(QZ1Job(), false);
    plan.BootRate = 115200;
    BootLinkRun run(QZ1Job(), plan, {}, MakeSystemImage(QZ1Job()));
    ASSERT_EQ(run.Run(), Outcome::Finished);
    EXPECT_TRUE(run.Frames(0xB4).empty());
    EXPECT_EQ(run.talk.Line().Baud, 57600);
}

// A handshake run on either schedule, everything in memory.
struct HandshakeTalk {
    HandshakeTalk(bool fast, sim::HandshakeSim::Options options = {})
        : controller(std::move(options)),
          image(PatternImage(kFileLength)),
          link(PlanOf(fast), EnglishLinkTexts(), image),
          talk(link, controller, image) {}

    static RunPlan PlanOf(bool fast) {
        RunPlan plan = HandshakePlan();
        plan.FastLink = fast;
        return plan;
    }
    std::optional<Effect> Run() {
        EXPECT_TRUE(talk.Run());
        return talk.Effects().EndOfRun();
    }

    sim::HandshakeSim controller;
    MemoryImage image;
    HandshakeLink link;
    Conversation talk;
};

TEST(FastHandshakeConversation, TheWholeRangeGoesOverWithoutWaitingForTicks) {
    std::int64_t classicMs = 0;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "classic");
        HandshakeTalk run(fast);
        const std::optional<Effect> end = run.Run();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, Outcome::Finished) << end->text;
        const Bytes& all = run.image.bytes();
        EXPECT_EQ(run.controller.MemoryAt(kPlcAddress, kRangeLength),
                  Bytes(all.begin() + kFileStart, all.begin() + kFileEnd + 1));
        EXPECT_EQ(run.talk.StrayBytes(), 0);
        if (!fast) {
            classicMs = run.talk.NowMs();
        } else {
            EXPECT_LT(run.talk.NowMs() * 2, classicMs);
        }
    }
}

TEST(FastHandshakeConversation, ARefusalBehindAStrayAnswerInTheSameReadEndsTheRun) {
    // The poll before the second write is answered twice, the copy 200 ms late; the refusal of
    // that write waits behind the copy, so both bytes come in one read.
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "classic");
        sim::HandshakeSim::Options o;
        o.RefuseWrite = 0x1B;
        o.RefuseWriteAt = 2;
        o.DuplicateAnswer = sim::HandshakeSim::AnswersOf{sim::HandshakeSim::Frame::Poll, {3, 0}};
        o.DuplicateGapMs = 200;
        HandshakeTalk run(fast, o);
        const std::optional<Effect> end = run.Run();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, Outcome::Failed) << end->text;
        EXPECT_EQ(end->text, "Writing Address :0x" + Hex(kPlcAddress + 0x80) + std::string(kCrLf) +
                                 T().WrongStop + std::string(kCrLf));
    }
}

}  // namespace
}  // namespace qz::test
