// Answers that come late, twice or held back: each is taken as the answer to its own frame, a
// refusal among them stops the run, and a run only finishes with the range in the memory.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "HandshakeFixture.h"

namespace qz::test {
namespace {

using sim::HandshakeSim;
using Frame = HandshakeSim::Frame;

struct PairingRow {
    std::string name;
    HandshakeSim::Options options;
    bool succeeds;
    // The last log line of a run that does not succeed.
    std::function<std::string(const FrmMainTexts&)> stop;
};

void PrintTo(const PairingRow& row, std::ostream* os) {
    *os << row.name;
}

std::function<std::string(const FrmMainTexts&)> StopWith(std::string FrmMainTexts::*field) {
    return [field](const FrmMainTexts& t) { return t.*field + kCrLfS + kCrLfS; };
}
std::function<std::string(const FrmMainTexts&)> StopAt(std::string address,
                                                       std::string FrmMainTexts::*field) {
    return [address, field](const FrmMainTexts& t) {
        return "Writing Address :0x" + address + kCrLfS + t.*field + kCrLfS + kCrLfS;
    };
}

// Every answer later than the time-out: each frame goes out twice and both copies are answered.
constexpr int kLate = 1200;

const PairingRow kRows[] = {
    {"LateAnswers", {.ReplyDelayMs = kLate}, true, nullptr},
    {"LateAnswersAndARefusedWrite",
     {.RefuseWrite = 0x1B, .RefuseWriteAt = 2, .ReplyDelayMs = kLate},
     false,
     StopAt("1080", &FrmMainTexts::WrongStop)},
    {"LateAnswersAndAWriteRefusedWithCan",
     {.RefuseWrite = 0x18, .RefuseWriteAt = 2, .ReplyDelayMs = kLate},
     false,
     StopAt("1080", &FrmMainTexts::AreaWrongStop)},
    {"LateAnswersAndARefusedClear",
     {.RefuseClear = 0x18, .ReplyDelayMs = kLate},
     false,
     StopWith(&FrmMainTexts::ClearSysAreaFail)},
    {"EveryPollAnsweredTwice",
     {.DuplicateAnswer = HandshakeSim::AnswersOf{Frame::Poll, {.First = 1, .Every = 1}}},
     true,
     nullptr},
    {"PollsAnsweredTwiceAndARefusedWrite",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .DuplicateAnswer = HandshakeSim::AnswersOf{Frame::Poll, {.First = 1, .Every = 1}}},
     false,
     StopAt("1100", &FrmMainTexts::WrongStop)},
    {"ThePollBeforeTheClearAnsweredTwiceAndARefusedClear",
     {.RefuseClear = 0x1B, .DuplicateAnswer = HandshakeSim::AnswersOf{Frame::Poll, {.First = 1}}},
     false,
     StopWith(&FrmMainTexts::CannotFreshFlsh)},
    {"WriteAnswersHeldBackUntilTheResend",
     {.HoldAnswer = HandshakeSim::AnswersOf{Frame::Write, {.First = 1, .Every = 1}}},
     true,
     nullptr},
    {"ClearAnswerHeldBackAndRefused",
     {.RefuseClear = 0x18, .HoldAnswer = HandshakeSim::AnswersOf{Frame::Clear, {.First = 1}}},
     false,
     StopWith(&FrmMainTexts::ClearSysAreaFail)},
};

class ReplyPairing : public ::testing::TestWithParam<PairingRow> {};

TEST_P(ReplyPairing, FinishesOnlyWithTheRangeInTheMemory) {
    const PairingRow& row = GetParam();
    HandshakeRun run(row.options);
    ASSERT_TRUE(run.Run(4000));
    EXPECT_EQ(run.h.control.LastRunSucceeded(), row.succeeds) << run.h.LogFrom();
    if (row.succeeds) {
        EXPECT_EQ(run.h.messages.back(), SuccessLine(run.t()));
        EXPECT_TRUE(run.sim.EndReached());
        EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength), run.Range());
    } else {
        EXPECT_EQ(run.h.messages.back(), row.stop(run.t())) << run.h.LogFrom();
        EXPECT_NE(run.h.control.LastOutcome(), Outcome::Finished);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplyPairing, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PairingRow>& info) {
                             return info.param.name;
                         });

// Combinations of late, repeated, held and lost answers with busy flash and refusals, in which
// a late answer to an earlier copy of a re-sent frame used to come after the answers were judged
// and was taken for the answer to the next frame. Each ends finished with the range in the
// memory, or stops without the finish text. Row NAME holds the faults of the engine harness's
// input tests/fuzz/corpus/HandshakeEngineFuzz/false-finish-NAME (some of which the harness now
// keeps apart).
struct TimingRow {
    std::string name;
    HandshakeSim::Options options;
    bool finishes;
};

void PrintTo(const TimingRow& row, std::ostream* os) {
    *os << row.name;
}

using Answers = HandshakeSim::AnswersOf;
using Lost = HandshakeSim::LostAnswer;
constexpr bool kFinishes = true;
constexpr bool kStops = false;

const TimingRow kTimingRows[] = {
    {"01e78a1a",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .WriteBusyMs = 2070,
      .ReplyDelayMs = 1990,
      .DuplicateAnswer = Answers{Frame::Write, {.First = 8, .Every = 3}},
      .DuplicateGapMs = 560,
      .HoldAnswer = Answers{Frame::Write, {.First = 7}}},
     kStops},
    {"0778b471",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 1},
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 0,
      .HoldAnswer = Answers{Frame::Clear, {.First = 1}}},
     kStops},
    {"079439dc",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::ReadVersion, 3, 2},
      .ClearBusyMs = 30,
      .WriteBusyMs = 2520,
      .ReplyDelayMs = 2390,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 0}},
      .DuplicateGapMs = 0,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"1f83759f",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .ReplyDelayMs = 2100,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 2120,
      .HoldAnswer = Answers{Frame::Write, {.First = 4}}},
     kStops},
    {"2b1604bc",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 3},
      .ClearBusyMs = 2180,
      .ReplyDelayMs = 1430,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 3, .Every = 0}},
      .DuplicateGapMs = 160,
      .HoldAnswer = Answers{Frame::End, {.First = 3}}},
     kStops},
    {"3ac89b07",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 5, 1},
      .ClearBusyMs = 2360,
      .ReplyDelayMs = 1690},
     kFinishes},
    {"480ceb38",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 4, 3},
      .ReplyDelayMs = 2340,
      .DuplicateAnswer = Answers{Frame::Clear, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 1980,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"63904a2d",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 6, 2},
      .WriteBusyMs = 1730,
      .ReplyDelayMs = 1730,
      .DuplicateAnswer = Answers{Frame::Write, {.First = 6, .Every = 1}},
      .DuplicateGapMs = 1730},
     kStops},
    {"646e00d6",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 4},
      .ClearBusyMs = 1490,
      .WriteBusyMs = 1140,
      .ReplyDelayMs = 930,
      .HoldAnswer = Answers{Frame::Poll, {.First = 3}}},
     kStops},
    {"648c137e",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 4},
      .ClearBusyMs = 2550,
      .WriteBusyMs = 2030,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 4, .Every = 3}},
      .DuplicateGapMs = 260},
     kStops},
    {"655189fb",
     {.RefuseClear = 0x1B,
      .RefuseWrite = 0x1B,
      .RefuseWriteAt = 1,
      .LoseAnswer = Lost{Frame::Write, 1, 3},
      .ReplyDelayMs = 2100,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 2}},
      .DuplicateGapMs = 620,
      .HoldAnswer = Answers{Frame::Clear, {.First = 1}}},
     kStops},
    {"6ba7db6a",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .ClearBusyMs = 2180,
      .WriteBusyMs = 2180,
      .ReplyDelayMs = 660,
      .DuplicateAnswer = Answers{Frame::ReadVersion, {.First = 3, .Every = 2}},
      .DuplicateGapMs = 2180,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"6d0ad63f",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .ClearBusyMs = 1970,
      .WriteBusyMs = 2550,
      .ReplyDelayMs = 1580,
      .DuplicateAnswer = Answers{Frame::Write, {.First = 7, .Every = 2}},
      .DuplicateGapMs = 1580,
      .HoldAnswer = Answers{Frame::Write, {.First = 7}}},
     kStops},
    {"84e533f9",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 4, 1},
      .ClearBusyMs = 680,
      .WriteBusyMs = 680,
      .ReplyDelayMs = 1980,
      .DuplicateAnswer = Answers{Frame::Clear, {.First = 2, .Every = 0}},
      .DuplicateGapMs = 680,
      .HoldAnswer = Answers{Frame::End, {.First = 5}}},
     kStops},
    {"8ff83657",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 2,
      .LoseAnswer = Lost{Frame::Write, 2, 2},
      .ReplyDelayMs = 2520,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 0,
      .HoldAnswer = Answers{Frame::Write, {.First = 1}}},
     kFinishes},
    {"99081571",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .WriteBusyMs = 1730,
      .ReplyDelayMs = 2290,
      .DuplicateAnswer = Answers{Frame::ReadVersion, {.First = 4, .Every = 0}},
      .DuplicateGapMs = 660,
      .HoldAnswer = Answers{Frame::Write, {.First = 6}}},
     kStops},
    {"99a373da",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 2,
      .LoseAnswer = Lost{Frame::Write, 2, 4},
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 7, .Every = 1}},
      .DuplicateGapMs = 780},
     kStops},
    {"9a6d4938",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 6, 2},
      .WriteBusyMs = 1110,
      .ReplyDelayMs = 1110,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 8, .Every = 3}},
      .DuplicateGapMs = 1110,
      .HoldAnswer = Answers{Frame::End, {.First = 1}}},
     kFinishes},
    {"a0242f23",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 4},
      .ClearBusyMs = 2480,
      .ReplyDelayMs = 110,
      .HoldAnswer = Answers{Frame::ReadVersion, {.First = 8}}},
     kStops},
    {"a160d2e5",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 1,
      .LoseAnswer = Lost{Frame::Write, 1, 3},
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 450,
      .HoldAnswer = Answers{Frame::ReadVersion, {.First = 2}}},
     kStops},
    {"a3673d23",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 2, 4},
      .ReplyDelayMs = 2510,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 2}},
      .DuplicateGapMs = 1930},
     kStops},
    {"b5640c9f",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 1, 4},
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 5, .Every = 1}},
      .DuplicateGapMs = 360,
      .HoldAnswer = Answers{Frame::Clear, {.First = 1}}},
     kStops},
    {"c274c193",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 1},
      .ReplyDelayMs = 430,
      .DuplicateAnswer = Answers{Frame::ReadVersion, {.First = 1, .Every = 3}},
      .DuplicateGapMs = 2470,
      .HoldAnswer = Answers{Frame::Poll, {.First = 1}}},
     kFinishes},
    {"ca1e0805",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::ReadVersion, {.First = 3, .Every = 2}},
      .DuplicateGapMs = 1780,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"cb2786ac",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .ClearBusyMs = 2070,
      .WriteBusyMs = 1090,
      .ReplyDelayMs = 1130,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"e165728f",
     {.RefuseClear = 0x18,
      .RefuseWrite = 0x1B,
      .RefuseWriteAt = 1,
      .LoseAnswer = Lost{Frame::Write, 1, 4},
      .ClearBusyMs = 770,
      .WriteBusyMs = 30,
      .ReplyDelayMs = 2550,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 1, .Every = 1}},
      .DuplicateGapMs = 1020,
      .HoldAnswer = Answers{Frame::Clear, {.First = 1}}},
     kStops},
    {"e362b05e",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::ReadVersion, 4, 4},
      .ClearBusyMs = 2070,
      .ReplyDelayMs = 2070,
      .HoldAnswer = Answers{Frame::Write, {.First = 4}}},
     kStops},
    {"eadc6332",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 3, 2},
      .ClearBusyMs = 2550,
      .ReplyDelayMs = 1690},
     kStops},
    {"ebb53053",
     {.RefuseWrite = 0x18,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 4, 4},
      .ClearBusyMs = 2030,
      .ReplyDelayMs = 2310,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 2, .Every = 3}},
      .DuplicateGapMs = 2030,
      .HoldAnswer = Answers{Frame::Write, {.First = 4}}},
     kStops},
    {"f0a04eab",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .WriteBusyMs = 2530,
      .ReplyDelayMs = 1320,
      .HoldAnswer = Answers{Frame::Write, {.First = 6}}},
     kStops},
    {"f3538e08",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .ClearBusyMs = 2420,
      .WriteBusyMs = 2420,
      .ReplyDelayMs = 1280,
      .DuplicateAnswer = Answers{Frame::ReadVersion, {.First = 1, .Every = 2}},
      .DuplicateGapMs = 610,
      .HoldAnswer = Answers{Frame::Write, {.First = 3}}},
     kStops},
    {"f6a9dfde",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 2,
      .LoseAnswer = Lost{Frame::Write, 1, 4},
      .ReplyDelayMs = 1730,
      .DuplicateAnswer = Answers{Frame::Poll, {.First = 4, .Every = 1}},
      .DuplicateGapMs = 1130},
     kStops},
    {"fcebf2f0",
     {.RefuseWrite = 0x1B,
      .RefuseWriteAt = 3,
      .LoseAnswer = Lost{Frame::Write, 4, 4},
      .ReplyDelayMs = 2000,
      .HoldAnswer = Answers{Frame::Write, {.First = 2}}},
     kStops},
};

class TimingFaults : public ::testing::TestWithParam<TimingRow> {};

TEST_P(TimingFaults, NoFinishTextUnlessTheMemoryHoldsTheRange) {
    const TimingRow& row = GetParam();
    HandshakeRun run(row.options);
    ASSERT_TRUE(run.Run(6000));
    const bool finished = run.h.control.LastOutcome() == Outcome::Finished;
    if (finished) {
        EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength), run.Range()) << run.h.LogFrom();
        EXPECT_EQ(run.h.messages.back(), SuccessLine(run.t()));
    } else {
        EXPECT_NE(run.h.messages.back(), SuccessLine(run.t()));
    }
    EXPECT_EQ(finished, row.finishes) << run.h.LogFrom();
}

INSTANTIATE_TEST_SUITE_P(FuzzInputs, TimingFaults, ::testing::ValuesIn(kTimingRows),
                         [](const ::testing::TestParamInfo<TimingRow>& info) {
                             return "Input" + info.param.name;
                         });

// A held answer that the re-send lets go at once, and every answer later than the time-out: the
// re-sent frame's own answer comes after its answers were judged and stands in for the answer to
// the next frame, so the clear's refusal comes while the first poll of the transfer waits. It is
// reported as the clear's, on either schedule; no write frame has gone out, and none is named.
struct HeldBehindLateRow {
    std::string name;
    Frame held;
    int replyDelayMs;
    int clearBusyMs;
    std::uint8_t refusal;
    std::string FrmMainTexts::*stop;
};

const HeldBehindLateRow kHeldBehindLateRows[] = {
    {"PollBeforeTheClearHeld", Frame::Poll, 1700, 0, 0x18, &FrmMainTexts::ClearSysAreaFail},
    {"PollBeforeTheClearHeldAndABusyClear", Frame::Poll, 2600, 1200, 0x1B,
     &FrmMainTexts::CannotFreshFlsh},
    {"VersionReplyHeldAndALongBusyClear", Frame::ReadVersion, 1800, 2500, 0x18,
     &FrmMainTexts::ClearSysAreaFail},
    {"VersionReplyHeldAndABusyClear", Frame::ReadVersion, 2400, 1200, 0x1B,
     &FrmMainTexts::CannotFreshFlsh},
};

TEST(HeldAnswerBehindLateAnswers, ARefusedClearIsReportedAsTheClearsRefusal) {
    for (const HeldBehindLateRow& row : kHeldBehindLateRows) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(row.name + (fast ? " (fast)" : " (classic)"));
            HandshakeSim::Options options;
            options.RefuseClear = row.refusal;
            options.ClearBusyMs = row.clearBusyMs;
            options.ReplyDelayMs = row.replyDelayMs;
            options.HoldAnswer = Answers{row.held, {.First = 1}};
            HandshakeRun run(options);
            run.h.session.job.FastLink = fast;
            ASSERT_TRUE(run.Run(6000));

            EXPECT_EQ(run.h.messages.back(), run.t().*row.stop + kCrLfS + kCrLfS)
                << run.h.LogFrom();
            EXPECT_EQ(run.h.control.LastOutcome(), Outcome::Failed);
            EXPECT_EQ(run.sim.ReceivedCount(Frame::Write), 0);
        }
    }
}

// The same held answer with the first write refused: its refusal comes while the second write
// waits, ahead of that write's own answer, and the link cannot tell which frame it answers. The
// stop names no write rather than the second, whose answer has not come.
TEST(HeldAnswerBehindLateAnswers, ARefusalAheadOfTheWaitingWritesAnswerNamesNoWrite) {
    const struct {
        std::uint8_t refusal;
        std::string FrmMainTexts::*stop;
    } rows[] = {{0x18, &FrmMainTexts::AreaWrongStop}, {0x1B, &FrmMainTexts::WrongStop}};
    for (const auto& row : rows) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::string(row.refusal == 0x18 ? "CAN" : "ESC") +
                         (fast ? " (fast)" : " (classic)"));
            HandshakeSim::Options options;
            options.RefuseWrite = row.refusal;
            options.RefuseWriteAt = 1;
            options.ClearBusyMs = 1090;
            options.WriteBusyMs = 2550;
            options.ReplyDelayMs = 2550;
            options.HoldAnswer = Answers{Frame::ReadVersion, {.First = 1}};
            HandshakeRun run(options);
            run.h.session.job.FastLink = fast;
            ASSERT_TRUE(run.Run(6000));

            EXPECT_EQ(run.h.messages.back(), run.t().*row.stop + kCrLfS + kCrLfS)
                << run.h.LogFrom();
            EXPECT_EQ(run.h.control.LastOutcome(), Outcome::Failed);
            ASSERT_FALSE(run.sim.RefusedWrites().empty());
            EXPECT_EQ(run.sim.RefusedWrites().front(), static_cast<std::uint32_t>(kPlcAddress));
            EXPECT_EQ(run.link().run().LastPageAddress, kPlcAddress + 0x80);
        }
    }
}

}  // namespace
}  // namespace qz::test
