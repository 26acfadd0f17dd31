// Replies that come twice or late, with the bytes around them: the fast schedule ends each run as
// the classic schedule does, and never takes bytes that answered an earlier command for the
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
        if (!fast) {
            classicEnd = end;
            continue;
        }
        EXPECT_EQ(end->text, classicEnd->text);
        if (outcome != Outcome::Finished) continue;
        EXPECT_TRUE(run.HoldsAreas(job));
        // The identity page was read whole and alone: the controller keeps its own identity.
        EXPECT_EQ(run.controller.IdentityBytes(), kOwnIdentity);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleReplies, ::testing::ValuesIn(kStaleRows),
                         [](const ::testing::TestParamInfo<StaleRow>& info) {
                             return std::string(info.param.Name);
                         });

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
