// A QZ2 whose last download was cut off after its erase, against the link: the pages the erase
// took read blank, and the identity journal's run (or an identity given by hand) stands in for
// them when the plan resumes. Without a resume the run goes as it always went, and only names
// the interrupted run.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "executor/BootLinkRun.h"

namespace qz::test {
namespace {

constexpr IdentityBytes kOwnIdentity = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
const std::string kOwnIdentityHex = "C1C2C3C4C5C6C7C8";
// What the controller held before the erase: versions 2 to 4, inside the job's 2 to 5.
constexpr std::uint8_t kVerLow = 2;
constexpr std::uint8_t kVerHigh = 4;

// How far the cut-off erase got.
enum class Erased {
    Nothing,       // a controller that was never cut off
    UpToIdentity,  // blocks 1 to 9: version and identity pages blank, the ID code still there
    EveryBlock,    // all ten: the ID area is blank too, the blank code is accepted
};

void Erase(sim::BootSim& controller, Erased erased) {
    if (erased == Erased::Nothing) return;
    const std::uint32_t last = erased == Erased::EveryBlock ? 0xFFFFF : 0xFEFFF;
    const std::vector<std::uint8_t> blank(last - 0xC0000 + 1, 0xFF);
    controller.FillFlash(0xC0000, blank);
    controller.FillFlash(0xF000, std::vector<std::uint8_t>(0x1000, 0xFF));
}

InterruptedRun JournalRun(std::optional<std::uint8_t> low = kVerLow,
                          std::optional<std::uint8_t> high = kVerHigh) {
    InterruptedRun run;
    run.RunId = "run-1";
    run.TimeUtc = "2026-12-21T13:09:53.120Z";
    run.Identity = kOwnIdentity;
    run.HwVersionLow = low;
    run.HwVersionHigh = high;
    return run;
}

struct ResumeCase {
    const char* Name;
    Erased State;
    bool Journal;  // the device's journal run has no end
    bool Resume;   // --resume
    bool ByHand;   // --identity with the controller's own identity
    bool Fast;
    Outcome Expected;
    // Log texts that must come (key texts with their details), and those that must not.
    std::vector<std::string> Logged;
    std::vector<std::string> NotLogged;
    // The identity the controller holds at the end; nothing when the run did not program.
    std::optional<IdentityBytes> IdentityAfter;
    bool Journaled;  // an IdentityKnown effect came before the first erase
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.Name;
}

const FrmMainTexts& T() {
    static const FrmMainTexts texts = EnglishLinkTexts().frmMain;
    return texts;
}

const std::string Named() {
    return T().UnfinishedRunStopped + "run run-1 of 2026-12-21T13:09:53.120Z, identity " +
           kOwnIdentityHex + ", cut off";
}

class ResumeConversation : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeConversation, BlankPagesTakeTheKeptIdentityOnlyWhenResuming) {
    const ResumeCase& c = GetParam();
    const ImageJob job = QZ24Job(2);
    RunPlan plan = BootLinkRun::Plan(job, c.Fast);
    if (c.Journal) {
        plan.Unfinished = {JournalRun()};
        plan.Interrupted = JournalRun();
    }
    plan.Resume = c.Resume;
    if (c.ByHand) plan.IdentityOverride = kOwnIdentity;
    BootLinkRun run(job, plan, {}, MakeSystemImage(job));
    run.controller.SetIdCode(kExpectedId);
    run.controller.SetVersion(kVerHigh, kVerLow);
    run.controller.SetIdentity(kOwnIdentity);
    Erase(run.controller, c.State);

    EXPECT_EQ(run.Run(), c.Expected) << run.EndText();
    const std::string log = run.talk.Effects().LogText() + run.EndText();
    for (const std::string& text : c.Logged) EXPECT_NE(log.find(text), std::string::npos) << log;
    for (const std::string& text : c.NotLogged)
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;

    if (c.IdentityAfter) {
        const auto id = run.controller.IdentityBytes();
        EXPECT_TRUE(std::equal(id.begin(), id.end(), c.IdentityAfter->begin())) << log;
        EXPECT_TRUE(run.HoldsAreas(job)) << log;
    } else {
        EXPECT_TRUE(run.Frames(0x20).empty()) << "no erase without the kept identity";
    }

    // The journal point comes before the first erase frame and carries the identity and the
    // hardware version the run went by; an ID code is never in it.
    const auto& effects = run.talk.Effects().all;
    const auto known = std::find_if(effects.begin(), effects.end(), [](const Effect& e) {
        return e.kind == Effect::Kind::IdentityKnown;
    });
    ASSERT_EQ(known != effects.end(), c.Journaled);
    if (!c.Journaled) return;
    const auto firstErase = std::find_if(effects.begin(), effects.end(), [](const Effect& e) {
        return e.kind == Effect::Kind::Transmit && !e.bytes.empty() && e.bytes[0] == 0x20;
    });
    EXPECT_LT(known - effects.begin(), firstErase - effects.begin());
    if (c.IdentityAfter) {
        EXPECT_EQ(known->bytes, Bytes(c.IdentityAfter->begin(), c.IdentityAfter->end()));
    }
    if (c.ByHand && !c.Journal) {
        EXPECT_FALSE(known->versionLow);
    } else {
        EXPECT_EQ(known->versionLow, std::optional<std::uint8_t>(kVerLow));
        EXPECT_EQ(known->versionHigh, std::optional<std::uint8_t>(kVerHigh));
    }
}

std::string ResumedVersion() {
    return T().ResumeVersionUsed + "V2 ～ V4";
}
std::string ResumedIdentity() {
    return T().ResumeIdentityUsed + kOwnIdentityHex;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeConversation,
    ::testing::Values(
        // Cut off with the ID code still there: refused at the version check as always, now
        // with the way on named.
        ResumeCase{"NormalRoadNoJournal",
                   Erased::UpToIdentity,
                   false,
                   false,
                   false,
                   false,
                   Outcome::Refused,
                   {T().BlankPageNoJournal + "version page", T().HWVer + "255"},
                   {T().ResumeVersionUsed},
                   std::nullopt,
                   false},
        // The unfinished run is named and nothing is erased over it.
        ResumeCase{"NormalRoadJournalNamed",
                   Erased::UpToIdentity,
                   true,
                   false,
                   false,
                   false,
                   Outcome::Refused,
                   {Named()},
                   {T().ResumeIdentityUsed, T().HWVer + "255"},
                   std::nullopt,
                   false},
        ResumeCase{"NormalRoadResumed",
                   Erased::UpToIdentity,
                   true,
                   true,
                   false,
                   false,
                   Outcome::Finished,
                   {ResumedVersion(), T().HWVer + "4\r\n", ResumedIdentity()},
                   {Named()},
                   kOwnIdentity,
                   true},
        ResumeCase{"NormalRoadResumedFast",
                   Erased::UpToIdentity,
                   true,
                   true,
                   false,
                   true,
                   Outcome::Finished,
                   {ResumedVersion(), ResumedIdentity()},
                   {},
                   kOwnIdentity,
                   true},
        ResumeCase{"NormalRoadIdentityByHand",
                   Erased::UpToIdentity,
                   false,
                   false,
                   true,
                   false,
                   Outcome::Finished,
                   {T().ResumeVersionUnknown, ResumedIdentity()},
                   {T().BlankPageNoJournal},
                   kOwnIdentity,
                   true},
        // Cut off after every block: the blank code is accepted; with an unfinished run of the
        // device the run stops before its erase unless it resumes.
        ResumeCase{"BlankCodeRoadJournalNamed",
                   Erased::EveryBlock,
                   true,
                   false,
                   false,
                   false,
                   Outcome::Refused,
                   {T().IDCorrect + "\r\n" + Named()},
                   {ResumedIdentity()},
                   std::nullopt,
                   false},
        ResumeCase{"BlankCodeRoadResumed",
                   Erased::EveryBlock,
                   true,
                   true,
                   false,
                   false,
                   Outcome::Finished,
                   {ResumedVersion(), ResumedIdentity()},
                   {Named()},
                   kOwnIdentity,
                   true},
        ResumeCase{"BlankCodeRoadResumedFast",
                   Erased::EveryBlock,
                   true,
                   true,
                   false,
                   true,
                   Outcome::Finished,
                   {ResumedIdentity()},
                   {},
                   kOwnIdentity,
                   true},
        // A resume on a controller that was not cut off changes nothing: its own pages count.
        ResumeCase{"ResumeOnAWholeController",
                   Erased::Nothing,
                   true,
                   true,
                   false,
                   false,
                   Outcome::Finished,
                   {T().HWVer + "4\r\n"},
                   {T().ResumeVersionUsed, T().ResumeIdentityUsed, Named()},
                   kOwnIdentity,
                   true}),
    [](const auto& info) { return std::string(info.param.Name); });

InterruptedRun OtherRun() {
    InterruptedRun run = JournalRun(1, 3);
    run.RunId = "run-2";
    run.Identity = {0xCA, 0xFE, 0x00, 0x01, 0xCA, 0xFE, 0x00, 0x02};
    run.Outcome = "stopped";
    return run;
}

// Two controllers cut off one after the other on one adapter: neither run is taken by a guess,
// on either road; the identity given picks the run, with its hardware version.
TEST(ResumeSeveralRuns, NothingIsTakenUntilTheIdentityNamesTheRun) {
    const ImageJob job = QZ24Job(2);
    for (const Erased state : {Erased::UpToIdentity, Erased::EveryBlock}) {
        for (const bool resume : {false, true}) {
            RunPlan plan = BootLinkRun::Plan(job, false);
            plan.Unfinished = {OtherRun(), JournalRun()};
            plan.Resume = resume;
            BootLinkRun run(job, plan, {}, MakeSystemImage(job));
            run.controller.SetIdCode(kExpectedId);
            Erase(run.controller, state);
            EXPECT_EQ(run.Run(), Outcome::Refused);
            EXPECT_EQ(run.EndText(), T().UnfinishedRunsSeveral +
                                         DescribeInterruptedRun(OtherRun()) + "; " +
                                         DescribeInterruptedRun(JournalRun()) + kNl);
            EXPECT_TRUE(run.Frames(0x20).empty());
            EXPECT_EQ(run.talk.IdentityWrites(), 0);
        }
    }
    RunPlan plan = BootLinkRun::Plan(job, false);
    plan.Unfinished = {OtherRun(), JournalRun()};
    plan.Interrupted = JournalRun();
    plan.IdentityOverride = kOwnIdentity;
    BootLinkRun run(job, plan, {}, MakeSystemImage(job));
    run.controller.SetIdCode(kExpectedId);
    Erase(run.controller, Erased::UpToIdentity);
    EXPECT_EQ(run.Run(), Outcome::Finished) << run.EndText();
    const std::string log = run.talk.Effects().LogText();
    EXPECT_NE(log.find(ResumedVersion()), std::string::npos) << log;
    const auto id = run.controller.IdentityBytes();
    EXPECT_TRUE(std::equal(id.begin(), id.end(), kOwnIdentity.begin())) << log;
}

// The last run of the device finished: a blank version page is its range's doing, not a cut.
TEST(ResumeSeveralRuns, ABlankPageAfterAFinishedRunIsNotCalledCutOff) {
    const ImageJob job = QZ24Job(2);
    RunPlan plan = BootLinkRun::Plan(job, false);
    plan.LastRunFinished = true;
    BootLinkRun run(job, plan, {}, MakeSystemImage(job));
    run.controller.SetIdCode(kExpectedId);
    run.controller.FillFlash(0xEC000, std::vector<std::uint8_t>(0x100, 0xFF));
    EXPECT_EQ(run.Run(), Outcome::Refused);
    const std::string log = run.talk.Effects().LogText();
    EXPECT_NE(log.find(T().BlankPageAfterFinished + "version page"), std::string::npos) << log;
    EXPECT_EQ(log.find(T().BlankPageNoJournal), std::string::npos) << log;
}

TEST(ResumeConversationVersion, AKeptVersionOutsideTheFileIsRefusedBeforeTheErase) {
    // The blank-code road has no version page to read; the journal's version is checked
    // against the file instead.
    const ImageJob job = QZ24Job(2);
    RunPlan plan = BootLinkRun::Plan(job, false);
    plan.Interrupted = JournalRun(7, 9);
    plan.Resume = true;
    BootLinkRun run(job, plan, {}, MakeSystemImage(job));
    Erase(run.controller, Erased::EveryBlock);

    EXPECT_EQ(run.Run(), Outcome::Refused);
    EXPECT_EQ(run.EndText(),
              T().HWVer + "7 ～ V9" + T().AndFileVersion + "2 ～ V5" + T().NotMatch + kNl);
    EXPECT_TRUE(run.Frames(0x20).empty());
    EXPECT_EQ(run.talk.IdentityWrites(), 0);
}

}  // namespace
}  // namespace qz::test
