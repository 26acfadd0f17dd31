// The identity journal as the executor keeps it: the erase-started line before the first erase,
// the ended line at the end, and the log line behind the stop message of a run that stopped after
// its erase had begun.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "bootmode/BootModeTestSupport.h"
#include "executor/IdentityJournaling.h"
#include "record/RunRecord.h"
#include "station/RunRecording.h"

namespace qz::test {
namespace {

std::vector<nlohmann::json> Lines(const std::filesystem::path& journal) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadText(journal));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A QZ2 that holds the installation's code, versions 2 to 4 and the sim's identity, downloaded
// normally through the executor with a journal in the test's folder.
struct JournaledRun : BootRun {
    JournaledRun() : BootRun(2), journal(h.session, h.dir.path() / "state" / "identities.jsonl") {
        sim.SetIdCode(kExpectedId);
        sim.SetVersion(4, 2);
        UseJob(QZ24Job(2), 1);
        h.control.SetRunJournal(&journal);
    }
    IdentityJournalKeeper journal;
};

const std::string kSimIdentity = "1122334455667788";

TEST(IdentityJournaling, AFinishedRunHasItsTwoLinesAndNoWordOfTheJournal) {
    JournaledRun run;
    ASSERT_TRUE(run.Run());
    ASSERT_TRUE(run.h.control.LastRunSucceeded()) << run.Log();

    const auto lines = Lines(run.journal.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "erase-started");
    EXPECT_EQ(lines[0]["identity"], kSimIdentity);
    EXPECT_EQ(lines[0]["hw_version_low"], 2);
    EXPECT_EQ(lines[0]["hw_version_high"], 4);
    EXPECT_EQ(lines[0]["series"], "QZ2");
    EXPECT_EQ(lines[0]["file_name"], run.path.string());
    // The file as it was before the identity went into it.
    EXPECT_EQ(lines[0]["file_sha256"].get<std::string>().size(), 64u);
    // ... as the run's one snapshot read it: the bytes programmed.
    EXPECT_EQ(lines[0]["file_sha256"], run.h.control.SnapshotSha256());
    EXPECT_EQ(lines[1]["run_id"], lines[0]["run_id"]);
    EXPECT_EQ(lines[1]["event"], "ended");
    EXPECT_EQ(lines[1]["outcome"], "finished");
    EXPECT_EQ(run.Log().find(run.t().IdentityKept), std::string::npos);
    EXPECT_EQ(ReadText(run.journal.path()).find(kExpectedIdText), std::string::npos);
}

TEST(IdentityJournaling, AStopAfterTheFirstEraseSaysWhereTheIdentityIs) {
    JournaledRun run;
    run.Start();
    run.RunUntilState(BootModeLink::State::Erase);
    for (int i = 0; i < 2000 && run.sim.ErasedBlocks().size() < 3; ++i) run.h.TickOnce();
    ASSERT_GE(run.sim.ErasedBlocks().size(), 3u);
    run.h.control.DownloadCommand();

    const std::string stop = run.t().DownLoadStop + kNl + kNl;
    const std::string kept = run.t().IdentityKept + "identity " + kSimIdentity + ", journal " +
                             run.journal.path().string() + kNl;
    EXPECT_TRUE(run.Log().ends_with(stop + kept)) << run.Log();
    const auto lines = Lines(run.journal.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["outcome"], "stopped");
    EXPECT_EQ(lines[1]["erased"], true);
    // A stop of its own making leaves the run unfinished, for --resume to continue.
    const auto open = UnfinishedRunsOn(ReadJournal(run.journal.path()),
                                       JournalDeviceOf(run.h.control.DeviceForPort(1)));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].LastOutcome, "stopped");
}

TEST(IdentityJournaling, AStopBeforeTheEraseAndTheBlankCodeRoadSayNothing) {
    {
        // Stopped in the lock bits: journaled, ended, but the flash is untouched.
        JournaledRun run;
        run.Start();
        run.RunUntilState(BootModeLink::State::LockBits);
        run.h.control.DownloadCommand();
        EXPECT_EQ(run.Log().find(run.t().IdentityKept), std::string::npos) << run.Log();
        const auto lines = Lines(run.journal.path());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["erased"], false);
        EXPECT_TRUE(UnfinishedRunsOn(ReadJournal(run.journal.path()), {lines[0]["device"], "", ""})
                        .empty());
    }
    {
        // The blank code accepted: no identity read, nothing to keep.
        JournaledRun run;
        run.sim.SetIdCode(sim::BootSim::Code{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_TRUE(run.Run());
        EXPECT_TRUE(run.h.control.LastRunSucceeded()) << run.Log();
        EXPECT_FALSE(std::filesystem::exists(run.journal.path()));
    }
}

// The run record names an identity only when the controller's identity page was read: a
// controller that took the blank code had its ID area erased and gave none.
TEST(IdentityJournaling, TheRunRecordNamesOnlyAnIdentityThatWasRead) {
    for (const bool blankCode : {false, true}) {
        JournaledRun run;
        if (blankCode)
            run.sim.SetIdCode(sim::BootSim::Code{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        RunRecorder recorder({});
        recorder.Begin(run.h.session, run.h.control, run.h.clock.NowMs());
        ASSERT_TRUE(run.Run());
        ASSERT_TRUE(run.h.control.LastRunSucceeded()) << run.Log();
        recorder.Conclude(run.h.control, StartResult::Started, run.h.clock.NowMs());
        EXPECT_EQ(recorder.Record().IdentityHex, blankCode ? "" : kSimIdentity) << blankCode;
    }
}

TEST(IdentityJournaling, AJournalThatCannotBeWrittenIsSaidAndTheRunGoesOn) {
    JournaledRun run;
    // The journal's folder is a file.
    WriteText(run.journal.path().parent_path(), "not a folder");
    ASSERT_TRUE(run.Run());
    EXPECT_TRUE(run.h.control.LastRunSucceeded()) << run.Log();
    EXPECT_NE(run.Log().find(run.t().JournalWriteFail), std::string::npos) << run.Log();
}

// One controller cut off twice on a device is one unfinished run to continue, not two to choose
// between; runs of another identity there make the choice the operator's.
TEST(IdentityJournaling, RunsOfOneIdentityOnADeviceAreOneRunToContinue) {
    TempDir dir;
    const auto journal = dir.path() / "identities.jsonl";
    const auto started = [&](const std::string& id, const std::string& identity) {
        JournalEntry e;
        e.RunId = id;
        e.Event = kJournalEraseStarted;
        e.Device = "/dev/ttyQZ-test";
        e.Series = "QZ2";
        e.IdentityHex = identity;
        ASSERT_EQ(AppendJournalEntry(journal, e), "");
    };
    started("first", "0102030405060708");
    started("second", "0102030405060708");
    RunPlan plan;
    plan.series = Series::QZ2;
    plan.Device = "/dev/ttyQZ-test";
    AddInterruptedRun(plan, journal);
    ASSERT_EQ(plan.Unfinished.size(), 1u);
    EXPECT_EQ(plan.Unfinished[0].RunId, "second");
    ASSERT_TRUE(plan.Interrupted);
    ASSERT_EQ(plan.SameIdentityRuns.size(), 1u);
    EXPECT_EQ(plan.SameIdentityRuns[0].RunId, "first");

    started("other", "1112131415161718");
    AddInterruptedRun(plan, journal);
    EXPECT_EQ(plan.Unfinished.size(), 2u);
    EXPECT_FALSE(plan.Interrupted);
    ChooseInterruptedRun(plan, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    ASSERT_TRUE(plan.Interrupted);
    EXPECT_EQ(plan.Interrupted->RunId, "second");
}

}  // namespace
}  // namespace qz::test
