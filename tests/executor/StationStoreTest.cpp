// Every download of the station core goes into the run store of the state folder, whichever
// shell starts it and whether or not a record file is named; a look at the controller does not.
// A store that cannot be written leaves the run and its record as they are and says why.
#include <gtest/gtest.h>

#include "bootmode/BootModeTestSupport.h"
#include "bootmode/FlashReadLink.h"
#include "station/Station.h"
#include "store/RunStore.h"
#include "store/StationStore.h"
#include "support/StateHome.h"

namespace qz::test {
namespace {

// Runs downloads against a simulated controller and reads back what the run store of a temporary
// state folder holds. Tests that download set up a TempDir and a StateHome on it before they build
// a StoreRig, so the run finds its store in that folder. The rig moves the clock and serves the
// station until it stops running; the tests then compare the position's record and RecordError
// with the rows, which StoredRuns reads through a store opened anew. One test needs no rig and
// checks only how a record and the fleet settings become a row.
class QuietPresenter : public StationPresenter {};

// One simulated QZ2 controller as the shell's own position (the window, a single qzdown run),
// or as a position with its own copy of the job (the station view, qzdown on several ports).
struct StoreRig {
    explicit StoreRig(bool copy) : run(2) {
        run.UseJob(QZ24Job(2), 1);
        if (copy) {
            station.AddCopy(run.h.session, 1,
                            std::make_unique<sim::InMemoryPort>(run.h.clock, &run.sim));
        } else {
            station.Add(run.h.session, run.h.port);
        }
    }
    // Time moves only in this loop, to the earlier of the station's wake-up and the simulator's
    // next byte. At 100 ms, with a wake-up due at 500 and a byte at 120, the clock advances by 20.
    // The cap on rounds turns a run that never ends into a failed check instead of a hang.
    void ServeToEnd() {
        for (int n = 0; n < 1'000'000 && station.Running(); ++n) {
            std::optional<std::int64_t> due = station.NextWakeMs();
            if (const auto at = run.sim.NextTransmitMs(); at && (!due || *at < *due)) due = at;
            // A due time that has already come leaves the clock alone, and the station is served
            // at once.
            if (due && *due > run.h.clock.NowMs()) run.h.clock.Advance(*due - run.h.clock.NowMs());
            station.Serve();
        }
    }
    const Station::Position& Download() {
        station.Start(0);
        ServeToEnd();
        return station.at(0);
    }

    // The order matters: the station is built from the run's clock and probe and from the
    // presenter, so it is declared last and destroyed first.
    BootRun run;
    QuietPresenter presenter;
    Station station{run.h.clock, run.h.probe, presenter};
};

std::vector<RunRow> StoredRuns(const std::filesystem::path& state) {
    std::string error;
    auto store = RunStore::Open(state / "qzdownsys" / "runs.sqlite", error);
    // A store that does not open is reported here, and the empty list fails the caller's count of
    // rows as well.
    if (!store) {
        ADD_FAILURE() << error;
        return {};
    }
    // The bounds are text: a time such as 2026-12-21 sorts after "0" and before "9".
    return store->RunsBetween("0", "9");
}

TEST(StationStore, EveryDownloadIsStoredWithTheStationsOperatorAndALookIsNot) {
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "own copy" : "shell's position");
        TempDir state;
        const StateHome home(state.path());
        StoreRig rig(copy);
        rig.station.SetOperator("Wang Fang");
        const Station::Position& p = rig.Download();
        ASSERT_EQ(p.control().LastOutcome(), Outcome::Finished);
        EXPECT_EQ(p.RecordError(), "");
        EXPECT_EQ(p.Record().Operator, "Wang Fang");

        std::vector<RunRow> rows = StoredRuns(state.path());
        // The checks below index the first row, so a wrong count has to end the test here.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Outcome, "finished");
        EXPECT_EQ(rows[0].Operator, "Wang Fang");
        EXPECT_EQ(rows[0].Position, "COM1");
        EXPECT_EQ(rows[0].FileSha256, p.control().SnapshotSha256());
        EXPECT_EQ(rows[0].Identity, p.Record().IdentityHex);
        EXPECT_EQ(rows[0].BytesProgrammed, p.Record().BytesProgrammed);
        EXPECT_GT(rows[0].BytesProgrammed, 0);

        // A look reads the controller and leaves the books as they are.
        rig.station.at(0).control().SetEngineFactory(
            [](const RunPlan& plan, LinkTexts texts,
               ImageSource& image) -> std::unique_ptr<LinkEngine> {
                return std::make_unique<FlashReadLink>(plan, std::move(texts), image,
                                                       FlashReadRequest{});
            });
        const std::optional<RunPlan> look = rig.station.LookPlan(0);
        ASSERT_TRUE(look);
        rig.station.Start(0, look);
        rig.ServeToEnd();
        EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished);
        // The one row is still the download's; a stored look would make it two.
        EXPECT_EQ(StoredRuns(state.path()).size(), 1u);
    }
}

TEST(StationStore, TheOperatorEnteredStandsBeforeTheSettingsOne) {
    TempDir dir;
    WriteText(dir.path() / "QZDownSys.ini", "[Fleet]\r\nOperator=shift-b\r\n");
    const FleetSettings fleet = ReadFleetSettings(Settings::AtFile(dir.path() / "QZDownSys.ini"));
    RunRecord record;
    // The fresh record names no operator, so the settings' shift-b fills the row; once the record
    // has a name, that name wins.
    EXPECT_EQ(RunRowFromRecord(record, fleet, "").Operator, "shift-b");
    record.Operator = "Li Lei";
    EXPECT_EQ(RunRowFromRecord(record, fleet, "").Operator, "Li Lei");
}

TEST(StationStore, AStoreThatCannotBeWrittenLeavesTheRunAndItsRecordAsTheyAre) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> spoil;
    };
    // The store's folder is `folder`/qzdownsys.
    const Case cases[] = {
        {"the state folder is a file",
         [](const std::filesystem::path& folder) {
             // A plain file takes the place of the folder, so nothing can be created below it.
             WriteText(folder / "qzdownsys", "not a folder");
         }},
        {"the store is a folder",
         [](const std::filesystem::path& folder) {
             // The database's own path is a directory, which SQLite cannot open as a file.
             std::filesystem::create_directories(folder / "qzdownsys" / "runs.sqlite");
         }},
        {"the store is no database",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder / "qzdownsys");
             // The file opens, but its first bytes are not an SQLite header, which SQLite notices
             // only when it first reads the database.
             WriteText(folder / "qzdownsys" / "runs.sqlite",
                       std::string(8192, 'x') + "not a database");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        c.spoil(state.path());
        const StateHome home(state.path());
        StoreRig rig(true);
        // The record file lies beside qzdownsys, not in it, so the spoiled store does not touch
        // it.
        const auto recordFile = state.path() / "record.jsonl";
        PositionOptions options;
        options.RecordFile = recordFile;
        rig.station.Configure(0, options);
        const Station::Position& p = rig.Download();
        EXPECT_EQ(p.control().LastOutcome(), Outcome::Finished);
        EXPECT_NE(p.RecordError().find("run store"), std::string::npos) << p.RecordError();
        // The record file has the run all the same.
        EXPECT_NE(ReadText(recordFile).find("\"result\":\"finished\""), std::string::npos);
    }
}

TEST(StationStore, ALockedStoreCostsOnlyTheRowAndTheNextRunIsStoredAgain) {
    TempDir state;
    const StateHome home(state.path());
    std::string error;
    auto other = RunStore::Open(state.path() / "qzdownsys" / "runs.sqlite", error);
    ASSERT_TRUE(other) << error;
    // The exclusive transaction on this second connection keeps the lock for the whole first
    // download, so the station's write meets a locked database.
    ASSERT_EQ(other->Exec("BEGIN EXCLUSIVE"), "");

    StoreRig rig(false);
    const Station::Position& p = rig.Download();
    EXPECT_EQ(p.control().LastOutcome(), Outcome::Finished);
    EXPECT_NE(p.RecordError().find("locked"), std::string::npos) << p.RecordError();

    // Ending the transaction frees the store before the second download; it wrote nothing itself.
    ASSERT_EQ(other->Exec("COMMIT"), "");
    rig.Download();
    EXPECT_EQ(rig.station.at(0).RecordError(), "");
    // Two downloads leave one row: the second run does not add the row the first one lost.
    EXPECT_EQ(StoredRuns(state.path()).size(), 1u);
}

}  // namespace
}  // namespace qz::test
