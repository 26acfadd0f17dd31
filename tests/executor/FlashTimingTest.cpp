// The boot-mode link against a flash that takes the time silicon takes, on both schedules: a
// failed erase ends the run at its block, and the longest erase and program times cost no
// re-send and few status reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "BootLinkRun.h"
#include "bootmode/BootModeTestSupport.h"

namespace qz::test {
namespace {

sim::BootSimOptions Profile(sim::FlashTiming timing, bool waitWhileBusy) {
    sim::BootSimOptions options{.WaitWhileBusy = waitWhileBusy, .LineTiming = true};
    sim::ApplyFlashTiming(options, timing);
    return options;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct ScheduleCase {
    bool Fast;
    bool WaitWhileBusy;
    sim::FlashTiming Timing;
};

std::string CaseName(const ::testing::TestParamInfo<ScheduleCase>& info) {
    const ScheduleCase& c = info.param;
    const char* timing = c.Timing == sim::FlashTiming::Worst     ? "Worst"
                         : c.Timing == sim::FlashTiming::Typical ? "Typical"
                                                                 : "Fast";
    return std::string(c.Fast ? "FastLink" : "Classic") + (c.WaitWhileBusy ? "Waiting" : "Busy") +
           timing;
}

class EraseFailure : public ::testing::TestWithParam<ScheduleCase> {};

// The flash reports the failed erase of block 5 with ready: the run ends there, named, and the
// blocks behind it keep the old image.
TEST_P(EraseFailure, EndsTheRunAtItsBlock) {
    const ScheduleCase& c = GetParam();
    const ImageJob job = QZ24Job(2);
    sim::BootSimOptions options = Profile(c.Timing, c.WaitWhileBusy);
    options.FailEraseBlocks = {5};
    BootLinkRun run(job, c.Fast, options);
    const sim::BootSim untouched(2);
    ASSERT_EQ(run.Run(), Outcome::Failed) << run.EndText();

    EXPECT_EQ(run.EndText(), BootLinkRun::Texts().ClearFlashFail + kNl);
    const std::string log = run.talk.Effects().LogText();
    EXPECT_NE(log.find(ErasedLines(5) + BootLinkRun::Texts().EraseFailedBlock + "5" + kNl),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Erased block 6"), std::string::npos) << log;
    EXPECT_EQ(Count(log, BootLinkRun::Texts().ReWaite), 0) << log;
    EXPECT_EQ(run.Frames(0x20).size(), 5u);
    EXPECT_EQ(run.controller.ErasedBlocks(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(run.Frames(0x41).empty());
    for (const sim::BootSim::Block& block : sim::BootSim::Blocks(2)) {
        if (block.Number < 5) continue;
        EXPECT_TRUE(std::equal(run.controller.Flash().begin() + block.First,
                               run.controller.Flash().begin() + block.Last + 1,
                               untouched.Flash().begin() + block.First))
            << "block " << block.Number;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, EraseFailure,
                         ::testing::Values(ScheduleCase{false, false, sim::FlashTiming::Fast},
                                           ScheduleCase{false, true, sim::FlashTiming::Fast},
                                           ScheduleCase{true, false, sim::FlashTiming::Fast},
                                           ScheduleCase{true, true, sim::FlashTiming::Fast},
                                           ScheduleCase{false, false, sim::FlashTiming::Worst},
                                           ScheduleCase{false, true, sim::FlashTiming::Worst},
                                           ScheduleCase{true, false, sim::FlashTiming::Worst},
                                           ScheduleCase{true, true, sim::FlashTiming::Worst}),
                         CaseName);

struct WorstCase {
    std::uint8_t Series;
    bool Fast;
    bool WaitWhileBusy;
};

class WorstFlash : public ::testing::TestWithParam<WorstCase> {};

// 4 s per block and 50 ms per page: every download finishes without a time-out; the fast link
// reads a busy erase at a gentle pace and learns the page time, so that most pages take one
// status read.
TEST_P(WorstFlash, EveryDownloadFinishesWithoutAReSend) {
    const auto [series, fast, waitWhileBusy] = GetParam();
    const ImageJob job = BootLinkRun::JobOf(series);
    BootLinkRun run(job, fast, Profile(sim::FlashTiming::Worst, waitWhileBusy));
    ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
    EXPECT_TRUE(run.HoldsAreas(job));
    const std::string log = run.talk.Effects().LogText();
    EXPECT_EQ(Count(log, BootLinkRun::Texts().ReWaite), 0) << log;
    EXPECT_NE(log.find(ErasedLines(bootmode::BlockCount(series)) +
                       BootLinkRun::Texts().ClearPLCsysProgramme),
              std::string::npos)
        << log;
    EXPECT_TRUE(run.EndText().ends_with(BootLinkRun::Texts().SendFinish + kNl)) << run.EndText();
    // The classic schedule sends two status reads behind the last erase: a controller that reads
    // nothing while it erases keeps the first in its receiver and loses the second, one that
    // answers busy answers both; either way the first reply is judged and the run goes on.
    EXPECT_EQ(run.controller.OverrunBytes(), !fast && waitWhileBusy ? 1 : 0);
    if (!fast) return;

    // Status reads while programming: one per page, and a few more while the wait is learnt.
    const auto& sent = run.talk.Writes();
    const auto firstPage = std::find_if(sent.begin(), sent.end(), [](const auto& w) {
        return !w.Frame.empty() && w.Frame[0] == 0x41;
    });
    const auto reads =
        std::count_if(firstPage, sent.end(), [](const auto& w) { return w.Frame == Bytes{0x70}; });
    const auto pages = static_cast<std::ptrdiff_t>(run.Frames(0x41).size());
    EXPECT_LE(reads, pages + pages / 4 + 30) << pages << " pages";
    // A busy erase is read again no more often than every 25 ms.
    const auto isErase = [](const auto& w) { return !w.Frame.empty() && w.Frame[0] == 0x20; };
    const auto firstErase = std::find_if(sent.begin(), sent.end(), isErase);
    const auto lastErase = std::find_if(sent.rbegin(), sent.rend(), isErase).base() - 1;
    for (auto it = firstErase; it < lastErase; ++it) {
        if (it->Frame == Bytes{0x70} && (it + 1)->Frame == Bytes{0x70}) {
            EXPECT_GE((it + 1)->AtMs - it->AtMs, BootModeLink::kErasePollMs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Series, WorstFlash,
                         ::testing::Values(WorstCase{1, false, false}, WorstCase{1, true, false},
                                           WorstCase{1, true, true}, WorstCase{2, false, false},
                                           WorstCase{2, false, true}, WorstCase{2, true, false},
                                           WorstCase{2, true, true}, WorstCase{4, false, false},
                                           WorstCase{4, true, false}, WorstCase{4, true, true}),
                         [](const ::testing::TestParamInfo<WorstCase>& info) {
                             return "QZ" + std::to_string(info.param.Series) +
                                    (info.param.Fast ? "FastLink" : "Classic") +
                                    (info.param.WaitWhileBusy ? "Waiting" : "Busy");
                         });

// One page that takes long (a second) does not slow the pages behind it: the wait follows the
// shorter of the last two busy pages, and never goes above its cap.
TEST(FastPageWait, OnePageThatTakesLongDoesNotSlowThePagesBehindIt) {
    const ImageJob job = QZ24Job(2);
    const int lineMs = 68;
    struct Row {
        const char* Name;
        int ProgramMs;
        std::uint32_t SlowPage;
        int MaxWaitMs;  // at the end of the run
    };
    const Row rows[] = {
        // Every page is busy at the first read (80 ms from the frame's start, 12 from its end);
        // the slow page comes after a few.
        {"slow flash", 80, 0xF400, 80 - lineMs + 2 * BootModeLink::kPageBusyPollMs},
        // The first page is the slow one: nothing before it to compare with.
        {"first page", 2, 0xF000, BootModeLink::kPageWaitMaxMs},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        BootLinkRun run(job, true,
                        {.ProgramBusyMs = row.ProgramMs,
                         .SlowPages = {{row.SlowPage, 1000}},
                         .LineTiming = true});
        ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
        EXPECT_TRUE(run.HoldsAreas(job));
        EXPECT_LE(run.link.PageWaitMs(), row.MaxWaitMs);
        EXPECT_GE(run.link.PageWaitMs(), BootModeLink::kPageProgramMs);
    }
}

// The fast link reads the status of an erase at once; a controller that reads nothing while it
// erases answers when the block is done. Up to the longest erase and a margin that is no
// time-out; beyond it the read goes out again.
TEST(FastEraseTimeOut, AStatusReadBehindAnEraseWaitsForTheLongestEraseAndAMargin) {
    const int limitMs = BootModeLink::kEraseWorstMs + BootModeLink::kEraseMarginMs;
    for (const int eraseMs : {BootModeLink::kEraseWorstMs + 1000, limitMs - 200, limitMs + 300}) {
        SCOPED_TRACE(eraseMs);
        BootLinkRun run(QZ1Job(), true,
                        {.WaitWhileBusy = true, .EraseBusyMs = eraseMs, .LineTiming = true});
        ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
        const int reSends = Count(run.talk.Effects().LogText(), BootLinkRun::Texts().ReWaite);
        EXPECT_EQ(reSends > 0, eraseMs > limitMs) << reSends;
    }
}

}  // namespace
}  // namespace qz::test
