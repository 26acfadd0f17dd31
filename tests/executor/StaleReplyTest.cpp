// Replies that come twice or late, with the bytes around them: the fast schedule ends each run as
// the classic schedule does, and neither takes bytes that answered an earlier command for the
// answer to the next one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "BootLinkRun.h"
#include "bootmode/BootModeTestSupport.h"
#include "handshake/HandshakeFixture.h"
#include "support/Conversation.h"

namespace qz::test {
namespace {

using Replies = sim::BootSimOptions::RepliesOf;
constexpr std::uint8_t kStatus = 0x70;
constexpr std::uint8_t kPage = 0xFF;
constexpr std::uint8_t kLockBit = 0x71;

const sim::BootSim::Identity kOwnIdentity = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The identity bytes in the run's copy of the system file, which keeps them pairwise exchanged.
Bytes IdentityInFile(const BootLinkRun& run, std::uint8_t series) {
    const Bytes& file = run.image.bytes();
    const auto at = static_cast<std::ptrdiff_t>(bootmode::IdentityFileOffset(series));
    return Bytes(file.begin() + at, file.begin() + at + 8);
}
const Bytes kOwnIdentityInFile = {0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77};

struct StaleRow {
    const char* Name;
    std::uint8_t Series;
    std::optional<Replies> Duplicate;
    std::optional<Replies> Hold;
    Outcome Expected;
};

void PrintTo(const StaleRow& row, std::ostream* os) {
    *os << row.Name;
}

// A copy close behind its reply (a gap shorter than the quiet time, as bytes that come one by one
// through a pseudo-terminal), or a held reply let go ahead of the answer to the re-send.
const StaleRow kStaleRows[] = {
    // Every status reply twice: none answers alone, so the first status read times out.
    {"EveryStatusReplyTwice", 2, Replies{kStatus, {.First = 1, .Every = 1}}, {}, Outcome::TimedOut},
    {"StatusReplyAfterTheBlankCodeHeld", 2, {}, Replies{kStatus, {.First = 2}}, Outcome::Finished},
    {"EveryPageReplyTwice", 2, Replies{kPage, {.First = 1, .Every = 1}}, {}, Outcome::Finished},
    {"VersionPageReplyHeld", 2, {}, Replies{kPage, {.First = 1}}, Outcome::Finished},
    {"IdentityPageReplyHeld", 2, {}, Replies{kPage, {.First = 2}}, Outcome::Finished},
    {"EveryPageReplyOfAQZ1Twice",
     1,
     Replies{kPage, {.First = 1, .Every = 1}},
     {},
     Outcome::Finished},
    {"EveryLockBitReplyTwice",
     2,
     Replies{kLockBit, {.First = 1, .Every = 1}},
     {},
     Outcome::Finished},
    {"SomeStatusRepliesOfAQZ1Twice",
     1,
     Replies{kStatus, {.First = 3, .Every = 7}},
     {},
     Outcome::Finished},
    {"EveryStatusReplyOfAQZ4FromTheFifthTwice",
     4,
     Replies{kStatus, {.First = 5, .Every = 1}},
     {},
     Outcome::TimedOut},
};

class StaleReplies : public ::testing::TestWithParam<StaleRow> {};

TEST_P(StaleReplies, TheFastScheduleEndsAsTheClassicOne) {
    const StaleRow& row = GetParam();
    const ImageJob job = row.Series == 1 ? QZ1Job() : QZ24Job(row.Series);
    // The controller holds the installation's code: the blank code is refused, and the version
    // page and the identity page are read.
    const sim::BootSimOptions options{.DuplicateReply = row.Duplicate,
                                      .DuplicateGapMs = 2,
                                      .HoldReply = row.Hold,
                                      .EraseBusyMs = 20,
                                      .ProgramBusyMs = 2,
                                      .LineTiming = true};
    std::optional<Effect> classicEnd;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "classic");
        BootLinkRun run(job, fast, options);
        run.controller.SetIdCode(kExpectedId);
        run.controller.SetVersion(3, 3);
        const Outcome outcome = run.Run();
        EXPECT_EQ(outcome, row.Expected) << run.EndText();
        const std::optional<Effect> end = run.talk.Effects().EndOfRun();
        ASSERT_TRUE(end);
        if (outcome == Outcome::Finished) {
            EXPECT_TRUE(run.HoldsAreas(job));
            // The identity page was taken as one page of its own: the file and the controller
            // keep the controller's identity.
            EXPECT_EQ(IdentityInFile(run, row.Series), kOwnIdentityInFile);
            EXPECT_EQ(run.controller.IdentityBytes(), kOwnIdentity);
        }
        if (!fast) {
            classicEnd = end;
            continue;
        }
        EXPECT_EQ(end->text, classicEnd->text);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleReplies, ::testing::ValuesIn(kStaleRows),
                         [](const ::testing::TestParamInfo<StaleRow>& info) {
                             return std::string(info.param.Name);
                         });

// Page replies that come twice, held back or with bytes behind them, on the 100 ms tick that
// reads what has come since the last one, and on the fast schedule. A copy that is still coming
// at the tick that sees its page whole, or that comes after the next read went out, is never
// taken for the next page: the identity written into the file and programmed back is the
// controller's own, and a read-back finds no difference that is not in the flash.
struct PageCopyRow {
    const char* Name;
    std::uint8_t Series;
    bool Fast;
    bool Verify;
    sim::BootSimOptions Options;
    Outcome Expected;
    std::string EndText;  // the start of the stop message, for a run that does not finish
};

void PrintTo(const PageCopyRow& row, std::ostream* os) {
    *os << row.Name;
}

const FrmMainTexts& English() {
    static const LinkTexts texts = EnglishLinkTexts();
    return texts.frmMain;
}

constexpr Replies kEveryPage{kPage, {.First = 1, .Every = 1}};
constexpr Replies kVersionPage{kPage, {.First = 1}};
constexpr Replies kIdentityPage{kPage, {.First = 2}};
// The reads of a normal download that reads its identity: the version page, the identity page,
// then the read-back from the first page of the fixed area on.
constexpr Replies kThirdReadBack{kPage, {.First = 5}};
constexpr Replies kFirstReadBack{kPage, {.First = 3}};

const PageCopyRow kPageCopyRows[] = {
    {"VersionPageTwice", 2, false, false, {.DuplicateReply = kVersionPage}, Outcome::Finished, ""},
    {"EveryPageTwice", 2, false, false, {.DuplicateReply = kEveryPage}, Outcome::Finished, ""},
    {"VersionPageHeld", 2, false, false, {.HoldReply = kVersionPage}, Outcome::Finished, ""},
    {"IdentityPageHeld", 2, false, false, {.HoldReply = kIdentityPage}, Outcome::Finished, ""},
    // The copy begins after the tick that took the version page and comes ahead of the answer
    // to the identity read.
    {"VersionPageCopyAheadOfTheIdentityPage",
     2,
     false,
     false,
     {.DuplicateReply = kVersionPage, .DuplicateGapMs = 150},
     Outcome::Finished,
     ""},
    {"EveryPageOfAQZ4TwiceTheCopyAGapBehind",
     4,
     false,
     false,
     {.DuplicateReply = kEveryPage, .DuplicateGapMs = 40},
     Outcome::Finished,
     ""},
    // The held reply comes at once, the answer to the re-send late: the tick or look after the
    // re-send sees the held page alone, and the answer comes after the next read went out.
    {"VersionPageHeldAndTheResendAnsweredLate",
     2,
     false,
     false,
     {.HoldReply = kVersionPage, .PageReadLatencyMs = 300},
     Outcome::Finished,
     ""},
    {"FastVersionPageHeldAndTheResendAnsweredLate",
     2,
     true,
     false,
     {.HoldReply = kVersionPage, .PageReadLatencyMs = 150},
     Outcome::Finished,
     ""},
    {"EveryPageOfAQZ1Twice",
     1,
     false,
     false,
     {.DuplicateReply = kEveryPage},
     Outcome::Finished,
     ""},
    {"IdentityPageOfAQZ1Held",
     1,
     false,
     false,
     {.HoldReply = kIdentityPage},
     Outcome::Finished,
     ""},
    // A page with one byte behind it is not one page, however often it is read.
    {"EveryPageWithAByteBehind",
     2,
     false,
     false,
     {.PageReadReplyLength = 257},
     Outcome::TimedOut,
     English().Waite + English().ReadPLCInfor + English().TimeoutStop},
    {"FastVersionPageCopyAheadOfTheIdentityPage",
     2,
     true,
     false,
     {.DuplicateReply = kVersionPage, .DuplicateGapMs = 50},
     Outcome::Finished,
     ""},
    {"ReadBackWhileEveryPageComesTwice",
     2,
     false,
     true,
     {.DuplicateReply = kEveryPage},
     Outcome::Finished,
     ""},
    {"ReadBackPageHeld", 2, false, true, {.HoldReply = kThirdReadBack}, Outcome::Finished, ""},
    {"ReadBackPageHeldAndTheResendAnsweredLate",
     2,
     false,
     true,
     {.HoldReply = kThirdReadBack, .PageReadLatencyMs = 300},
     Outcome::Finished,
     ""},
    {"FastReadBackPageHeldAndTheResendAnsweredLate",
     4,
     true,
     true,
     {.HoldReply = kThirdReadBack, .PageReadLatencyMs = 100, .TurnaroundMs = 160},
     Outcome::Finished,
     ""},
    {"ReadBackPageCopyAheadOfTheNext",
     2,
     false,
     true,
     {.DuplicateReply = kFirstReadBack, .DuplicateGapMs = 150},
     Outcome::Finished,
     ""},
    {"FastReadBackPageCopyAheadOfTheNext",
     2,
     true,
     true,
     {.DuplicateReply = kFirstReadBack, .DuplicateGapMs = 50},
     Outcome::Finished,
     ""},
    // The read-back still finds a byte that the flash holds wrong.
    {"AWrongByteIsFoundWhileEveryPageComesTwice",
     2,
     false,
     true,
     {.DuplicateReply = kEveryPage, .CorruptByteAt = 0xFE123},
     Outcome::Failed,
     English().VerifyFail + "FE123"},
};

class PageCopies : public ::testing::TestWithParam<PageCopyRow> {};

TEST_P(PageCopies, NeverGiveAnotherPageForTheOneRead) {
    const PageCopyRow& row = GetParam();
    const ImageJob job = row.Series == 1 ? QZ1Job() : QZ24Job(row.Series);
    RunPlan plan = BootLinkRun::Plan(job, row.Fast);
    plan.Verify = row.Verify;
    sim::BootSimOptions options = row.Options;
    options.LineTiming = true;
    const Bytes original = MakeSystemImage(job);
    BootLinkRun run(job, plan, options, original);
    // The blank code is refused: the version page and the identity page are read.
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(3, 3);

    const Outcome outcome = run.Run();
    EXPECT_EQ(outcome, row.Expected) << run.EndText();
    const std::string log = run.talk.Effects().LogText() + run.EndText();
    if (row.Expected == Outcome::Finished) {
        EXPECT_TRUE(run.HoldsAreas(job));
        EXPECT_EQ(IdentityInFile(run, row.Series), kOwnIdentityInFile);
        EXPECT_EQ(run.controller.IdentityBytes(), kOwnIdentity);
        EXPECT_EQ(log.find(English().VerifyFail), std::string::npos) << log;
        if (row.Verify) {
            EXPECT_NE(log.find(English().Verified), std::string::npos) << log;
        }
    } else {
        EXPECT_TRUE(run.EndText().starts_with(row.EndText)) << run.EndText();
        // Whatever the file holds is the controller's identity or what it held before.
        const Bytes inFile = IdentityInFile(run, row.Series);
        const auto at = static_cast<std::ptrdiff_t>(bootmode::IdentityFileOffset(row.Series));
        if (inFile != kOwnIdentityInFile) {
            EXPECT_EQ(inFile, Bytes(original.begin() + at, original.begin() + at + 8));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PageCopies, ::testing::ValuesIn(kPageCopyRows),
                         [](const ::testing::TestParamInfo<PageCopyRow>& info) {
                             return std::string(info.param.Name);
                         });

TEST(PageCopies, APageAloneIsTakenAtTheFirstTickThatSeesItWhole) {
    // On the classic schedule the frame behind each page read goes out at the first tick after
    // it, as without copies; a page that comes twice holds the next frame back until the line
    // has been quiet for a tick.
    const ImageJob job = QZ24Job(2);
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "every page twice" : "every page once");
        RunPlan plan = BootLinkRun::Plan(job, false);
        plan.Verify = true;
        sim::BootSimOptions options{.LineTiming = true};
        if (twice) options.DuplicateReply = kEveryPage;
        BootLinkRun run(job, plan, options, MakeSystemImage(job));
        run.controller.SetIdCode(kExpectedId);
        run.controller.SetVersion(3, 3);
        ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
        const auto& sent = run.talk.Writes();
        int pageReads = 0;
        for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
            if (sent[i].Frame.size() != 3 || sent[i].Frame[0] != kPage) continue;
            ++pageReads;
            // At 38400 baud the page takes 67 ms, its copy as long again: the tick at 100 ms sees
            // the page alone, or the page and the start of its copy.
            EXPECT_EQ(sent[i + 1].AtMs - sent[i].AtMs, twice ? 300 : 100) << "page read " << i;
        }
        EXPECT_GT(pageReads, 2);
    }
}

TEST(StaleReplies, ACompleteStatusReplyIsJudgedOnceTheLineIsQuietBehindIt) {
    // The first status read at the new rate: its reply is judged the quiet time after its last
    // byte, and the ID check goes out then.
    const ImageJob job = QZ24Job(2);
    BootLinkRun run(job, true, {.LineTiming = true});
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(3, 3);
    ASSERT_EQ(run.Run(), Outcome::Finished) << run.EndText();
    const auto& sent = run.talk.Writes();
    std::optional<std::int64_t> firstStatus;
    std::optional<std::int64_t> idCheck;
    for (const Conversation::Sent& w : sent) {
        if (!firstStatus && w.Frame == Bytes{0x70}) firstStatus = w.AtMs;
        if (!idCheck && !w.Frame.empty() && w.Frame[0] == 0xF5) idCheck = w.AtMs;
    }
    ASSERT_TRUE(firstStatus && idCheck);
    // One byte out and two back at 38400 baud take a millisecond; then the quiet time.
    EXPECT_GE(*idCheck - *firstStatus, BootModeLink::kQuietBehindReplyMs);
    EXPECT_LE(*idCheck - *firstStatus, BootModeLink::kQuietBehindReplyMs + 2);
}

TEST(StaleReplies, AControllerThatNeverFallsQuietIsTimedOut) {
    // The version page reply goes on far beyond its 256 bytes: it is never judged, and the read
    // goes out again at each time-out until the run gives up.
    const ImageJob job = QZ24Job(2);
    BootLinkRun run(job, true, {.LineTiming = true});
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(3, 3);
    run.controller.Options().PageReadReplyLength = 256 * 400;
    EXPECT_EQ(run.Run(), Outcome::TimedOut) << run.EndText();
}

// Stray bytes ahead of the reply marker in the same answer are dropped on either schedule.
TEST(StaleReplies, StrayBytesAheadOfTheMarkerDoNotHideIt) {
    for (const Bytes& stray : {Bytes{0x52}, Bytes{0x52, 0x52}, Bytes{0x00, 0x52}}) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::string(fast ? "fast " : "classic ") + Hex(stray.back()) + " x" +
                         std::to_string(stray.size()));
            sim::HandshakeSim::Options o;
            o.StrayBeforeMarker = stray;
            sim::HandshakeSim controller(o);
            MemoryImage image(PatternImage(kFileLength));
            RunPlan plan = HandshakePlan();
            plan.FastLink = fast;
            HandshakeLink link(plan, EnglishLinkTexts(), image);
            Conversation talk(link, controller, image);
            ASSERT_TRUE(talk.Run());
            const std::optional<Effect> end = talk.Effects().EndOfRun();
            ASSERT_TRUE(end);
            EXPECT_EQ(end->outcome, Outcome::Finished) << end->text;
        }
    }
}

}  // namespace
}  // namespace qz::test
