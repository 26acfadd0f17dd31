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
        return "Writing Address :0x" + address + t.*field + kCrLfS + kCrLfS;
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

}  // namespace
}  // namespace qz::test
