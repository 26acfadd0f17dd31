// The station's own store (a real SQLite database in a temporary folder), the cause codes, the
// fleet connection string and the report figures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <thread>

#include "StoreFixtures.h"
#include "config/Language.h"
#include "store/CauseCode.h"
#include "store/FleetDatabase.h"
#include "store/RunReport.h"
#include "store/RunStore.h"
#include "store/StationStore.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

TEST(RunStore, KeepsRunsInOrderUntilSentAndCountsAttemptsPerIdentity) {
    TempDir dir;
    std::string error;
    auto store = RunStore::Open(dir.path() / "state" / "runs.sqlite", error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->SchemaVersion(), RunStore::kSchemaVersion);
    std::vector<RunRow> rows = {MakeRow("A1", "failed", "erase-failed"),
                                MakeRow("B2", "finished", ""), MakeRow("A1", "finished", ""),
                                MakeRow("", "failed", "no-answer"),
                                MakeRow("", "failed", "no-answer")};
    for (RunRow& r : rows) ASSERT_EQ(store->Add(r), "");
    EXPECT_EQ(rows[0].Attempt, 1);
    EXPECT_EQ(rows[2].Attempt, 2);  // the second run of A1
    EXPECT_EQ(rows[3].Attempt, 1);  // no identity: every run its own first
    EXPECT_EQ(rows[4].Attempt, 1);
    EXPECT_EQ(store->UnsentCount(), 5);

    const auto unsent = store->Unsent(3);
    ASSERT_EQ(unsent.size(), 3u);
    for (std::size_t i = 0; i < unsent.size(); ++i) {
        EXPECT_EQ(unsent[i].RunId, rows[i].RunId);
        EXPECT_EQ(unsent[i].Seq, rows[i].Seq);
    }
    EXPECT_EQ(unsent[0].Cause, "erase-failed");
    EXPECT_EQ(unsent[0].StopMessage, rows[0].StopMessage);
    ASSERT_EQ(store->MarkSent({unsent[0].Seq, unsent[1].Seq}), "");
    EXPECT_EQ(store->UnsentCount(), 3);
    EXPECT_EQ(store->Unsent(10).front().RunId, rows[2].RunId);

    // Another connection (another process of the station) sees the same rows.
    auto again = RunStore::Open(dir.path() / "state" / "runs.sqlite", error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->UnsentCount(), 3);
    EXPECT_EQ(again->RunsBetween("2026-12-21T00:00:00.000Z", "2026-12-22T00:00:00.000Z").size(),
              5u);
    EXPECT_TRUE(again->RunsBetween("2026-12-22T00:00:00.000Z", "2026-12-23T00:00:00.000Z").empty());
    // The folder is the user's alone; the database is in WAL mode.
    EXPECT_EQ(
        std::filesystem::status(dir.path() / "state").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "runs.sqlite-wal"));
}

// A store written before the runs kept their identity's origin: brought up to date on opening,
// its rows read with none, the new rows with theirs.
TEST(RunStore, AStoreOfAnEarlierSchemaGainsTheIdentityOriginAndKeepsItsRows) {
    TempDir dir;
    const auto path = dir.path() / "runs.sqlite";
    std::string error;
    RunRow old = MakeRow("A1", "finished", "");
    {
        auto store = RunStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(store->Exec("ALTER TABLE runs DROP COLUMN identity_origin; "
                              "DELETE FROM schema_version WHERE version > 2"),
                  "");
        ASSERT_EQ(store->Exec(("INSERT INTO runs (run_id, station_host, station_name, position, "
                               "device, adapter_serial, operator, job_name, job_version, "
                               "job_sha256, job_key_id, file_sha256, series, identity, start_utc, "
                               "end_utc, duration_s, outcome, cause, stop_message, "
                               "bytes_programmed, bytes_skipped, attempt, tool_version) VALUES ('" +
                               old.RunId +
                               "', 'h', 'S1', 'COM1', 'd', '', 'mei', 'Line 3', '4.2', '', '', '', "
                               "'QZ2', 'A1', '" +
                               old.StartUtc + "', '" + old.EndUtc +
                               "', 60, 'finished', '', '', 0, 0, 1, '3.0')")
                                  .c_str()),
                  "");
    }
    auto store = RunStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->SchemaVersion(), RunStore::kSchemaVersion);
    RunRow drawn = MakeRow("B2", "finished", "");
    drawn.IdentityOrigin = "drawn";
    ASSERT_EQ(store->Add(drawn), "");
    const std::vector<RunRow> rows =
        store->RunsBetween("2026-12-21T00:00:00.000Z", "2026-12-22T00:00:00.000Z");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].RunId, old.RunId);
    EXPECT_EQ(rows[0].IdentityOrigin, "");
    EXPECT_EQ(rows[1].IdentityOrigin, "drawn");
    EXPECT_EQ(store->Unsent(10).back().IdentityOrigin, "drawn");
}

TEST(RunStore, ATransactionNotCommittedLeavesNothing) {
    TempDir dir;
    std::string error;
    auto store = RunStore::Open(dir.path() / "runs.sqlite", error);
    ASSERT_TRUE(store) << error;
    {
        RunStore::Transaction t(*store);
        ASSERT_TRUE(t.Begun());
        ASSERT_EQ(store->Exec("UPDATE runs SET sent = 1"), "");
        ASSERT_EQ(store->Exec("INSERT INTO schema_version VALUES (99, 'x')"), "");
    }
    EXPECT_EQ(store->SchemaVersion(), RunStore::kSchemaVersion);
}

TEST(RunStore, RefusesADatabaseOfANewerSchemaAndKeepsIt) {
    TempDir dir;
    const auto path = dir.path() / "runs.sqlite";
    std::string error;
    {
        auto store = RunStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(store->Exec("INSERT INTO schema_version VALUES (7, 'later')"), "");
    }
    EXPECT_FALSE(RunStore::Open(path, error));
    EXPECT_NE(error.find("schema version 7"), std::string::npos) << error;
}

TEST(RunStore, ManyThreadsAddingAtOnceLoseNothing) {
    TempDir dir;
    const auto path = dir.path() / "runs.sqlite";
    std::string error;
    ASSERT_TRUE(RunStore::Open(path, error)) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&path] {
            std::string e;
            auto store = RunStore::Open(path, e);
            for (int i = 0; i < 25 && store; ++i) {
                RunRow r = MakeRow("", "finished", "");
                EXPECT_EQ(store->Add(r), "");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(RunStore::Open(path, error)->UnsentCount(), 200);
}

TEST(CauseCode, NamesTheCauseOfEachStopInEitherLanguage) {
    for (const char* file : {"QZDownSysCof(E).ini", "QZDownSysCof(C).ini"}) {
        SCOPED_TRACE(file);
        const FrmMainTexts t = FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, file));
        struct Case {
            std::string result, message;
            bool answered;
            std::string cause;
        };
        const std::vector<Case> cases = {
            {"finished", "End Address:0x20000", true, ""},
            {"stopped", t.DownLoadStop, true, "stopped"},
            {"timed_out", t.Waite + "17" + t.TimeoutStop, false, "no-answer"},
            {"timed_out", t.ReSend + "3" + t.OverTimesStop, true, "timeout"},
            {"port_lost", t.PortFailed + "/dev/ttyUSB0 (gone)", true, "port-error"},
            {"failed", t.CommOpenFail, false, "port-error"},
            {"refused", t.IDWrong, true, "id-refused"},
            {"refused", t.HWVer + "3~V4" + t.AndFileVersion + "5~V6" + t.NotMatch, true,
             "version-mismatch"},
            {"failed", t.ReadPLCInforFail, true, "read-failed"},
            {"failed", t.RespondError, true, "bad-reply"},
            {"failed", t.BlockStaysLocked + "3", true, "lock-failed"},
            {"failed", t.ClearFlashFail, true, "erase-failed"},
            {"failed", t.ClearSysAreaFail, true, "erase-failed"},
            {"failed", t.WriteAddress + "F000~F0FF" + t.Error, true, "program-failed"},
            {"failed", "Writing Address :0x1200" + t.WrongStop, true, "program-failed"},
            {"failed", t.StateRegErr, true, "program-failed"},
            {"failed", t.VerifyFail + "1234", true, "verify-mismatch"},
            {"failed", t.JobImageMismatch + "/srv/a.sys", false, "job-refused"},
            {"failed", t.SysFileCannotOpen + "/srv/a.sys (gone)", false, "file-error"},
            {"failed", "something nobody said", true, "other"},
        };
        for (const Case& k : cases)
            EXPECT_EQ(CauseCode({k.result, k.message, k.answered}, t), k.cause) << k.message;
    }
}

TEST(FleetConnection, LeavesAnyPasswordOutAndNeverShowsIt) {
    const struct {
        const char* conninfo;
        bool password;
    } cases[] = {
        {"host=db.line3 dbname=qz user=station", false},
        {"host=db.line3 dbname=qz user=station password=s3cret", true},
        {"postgresql://station:s3cret@db.line3/qz", true},
        {"service=qzfleet", false},
    };
    for (const auto& c : cases) {
        const FleetConnection f = ParseFleetConnection(c.conninfo);
        EXPECT_TRUE(f.Usable()) << c.conninfo;
        EXPECT_EQ(f.PasswordLeftOut, c.password) << c.conninfo;
        EXPECT_EQ(f.Display.find("s3cret"), std::string::npos) << f.Display;
        for (std::size_t i = 0; i < f.Keywords.size(); ++i) {
            EXPECT_NE(f.Keywords[i], "password");
            EXPECT_EQ(f.Values[i].find("s3cret"), std::string::npos);
        }
    }
    EXPECT_FALSE(ParseFleetConnection("host='unclosed").Usable());
    EXPECT_FALSE(ParseFleetConnection("").Usable());
}

TEST(RunRow, FromARecordHoldsTheStationAndNoIdCode) {
    TempDir dir;
    const auto ini = dir.path() / "QZDownSys.ini";
    WriteText(ini,
              "[ID]\nExpectedIdCode=0102030405060708\n[Fleet]\nStation=Line 3 / 2\n"
              "Operator=Mei\nDatabase=host=db password=pw\n");
    const Settings settings = Settings::AtFile(ini);
    const FleetSettings fleet = ReadFleetSettings(settings);
    EXPECT_EQ(fleet.StationName, "Line 3 / 2");
    EXPECT_EQ(fleet.Operator, "Mei");
    EXPECT_EQ(fleet.Database, "host=db password=pw");

    RunRecord record;
    record.StartUtc = "2026-12-21T13:09:53.120Z";
    record.EndUtc = "2026-12-21T13:10:48.004Z";
    record.Port = "COM2";
    record.Result = "finished";
    record.PagesSkipped = 3;
    record.IdentityHex = "515A2026120001A1";
    const RunRow row = RunRowFromRecord(record, fleet, "");
    EXPECT_EQ(row.RunId.size(), 36u);
    EXPECT_EQ(row.RunId[14], '4');
    EXPECT_NE(row.RunId, RunRowFromRecord(record, fleet, "").RunId);
    EXPECT_EQ(row.StationName, "Line 3 / 2");
    EXPECT_EQ(row.BytesSkipped, 3 * 256);
    EXPECT_EQ(row.Identity, "515A2026120001A1");

    // Without the section: the host and the login name.
    const FleetSettings plain = ReadFleetSettings(Settings::AtFile(dir.path() / "none.ini"));
    EXPECT_EQ(plain.StationName, HostName());
    EXPECT_EQ(plain.Operator, LoginName());
    EXPECT_TRUE(plain.Database.empty());
}

TEST(StationStore, CommitsEachFinishedRunToTheStateFolder) {
    TempDir dir;
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    const FrmMainTexts t =
        FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, "QZDownSysCof(E).ini"));
    RunRecord record;
    record.Result = "refused";
    record.LastMessage = t.IDWrong;
    record.IdentityHex = "";
    const Settings settings = Settings::AtFile(dir.path() / "QZDownSys.ini");
    ASSERT_EQ(StoreFinishedRun(record, settings, t, true), "");
    EXPECT_FALSE(FleetRunsWaiting());  // no fleet database named
    std::string error;
    auto store = RunStore::Open(dir.path() / "qzdownsys" / "runs.sqlite", error);
    ASSERT_TRUE(store) << error;
    const auto rows = store->Unsent(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Cause, "id-refused");
    EXPECT_FALSE(rows[0].StartUtc.empty());  // a row always has its times
    ::unsetenv("XDG_STATE_HOME");
}

TEST(RunReport, FirstAndLastPassYieldPerGroup) {
    // Station S1: A fails then passes, B passes, C fails twice, one QZ6 run passes, one run is
    // stopped. Station S2: D passes.
    std::vector<RunRow> rows = {
        MakeRow("A", "failed", "erase-failed", "S1", "2026-12-21T08:00:00.000Z"),
        MakeRow("B", "finished", "", "S1", "2026-12-21T08:10:00.000Z"),
        MakeRow("A", "finished", "", "S1", "2026-12-21T08:20:00.000Z"),
        MakeRow("C", "refused", "id-refused", "S1", "2026-12-21T08:30:00.000Z"),
        MakeRow("C", "refused", "id-refused", "S1", "2026-12-21T08:40:00.000Z"),
        MakeRow("", "finished", "", "S1", "2026-12-21T08:50:00.000Z"),
        MakeRow("", "stopped", "stopped", "S1", "2026-12-21T08:55:00.000Z"),
        MakeRow("D", "finished", "", "S2", "2026-12-21T09:00:00.000Z"),
    };
    const auto groups = ComputeReport(rows, ReportGrouping::Station);
    ASSERT_EQ(groups.size(), 2u);
    const ReportGroup& s1 = groups[0];
    EXPECT_EQ(s1.Key, "S1");
    EXPECT_EQ(s1.Runs, 7);
    EXPECT_EQ(s1.Units, 4);  // A, B, C, the QZ6
    EXPECT_EQ(s1.Passed, 3);
    EXPECT_EQ(s1.Failed, 1);
    EXPECT_EQ(s1.Stopped, 1);
    EXPECT_EQ(s1.FirstPassed, 2);
    EXPECT_DOUBLE_EQ(s1.FirstPassYield, 0.5);
    EXPECT_DOUBLE_EQ(s1.LastPassYield, 0.75);
    // Four units from 08:00 to the last non-stopped end 08:51.
    EXPECT_NEAR(s1.UnitsPerHour, 4 * 60.0 / 51.0, 1e-9);
    EXPECT_EQ(s1.Causes, (std::map<std::string, std::int64_t>{
                             {"erase-failed", 1}, {"id-refused", 2}, {"stopped", 1}}));
    EXPECT_EQ(groups[1].Key, "S2");
    EXPECT_EQ(groups[1].Units, 1);

    const auto all = ComputeReport(rows, ReportGrouping::All);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Units, 5);
    EXPECT_NE(ReportCsv(all).find("all,8,5,4,1,1,0.6000,0.8000,"), std::string::npos)
        << ReportCsv(all);
    EXPECT_NE(ReportTable(groups).find("erase-failed 1, id-refused 2, stopped 1"),
              std::string::npos);
}

TEST(RunReport, PrometheusTextPerStationAndJob) {
    std::vector<RunRow> rows = {MakeRow("A", "failed", "erase-failed", "S\"1"),
                                MakeRow("A", "finished", "", "S\"1"),
                                MakeRow("B", "finished", "", "S2")};
    rows[2].JobName = "Line 4";
    const std::string text = ReportPrometheus(rows);
    for (const char* line :
         {"# TYPE qzdownsys_units gauge\n", "qzdownsys_units{station=\"S\\\"1\"} 1\n",
          "qzdownsys_first_pass_yield{station=\"S\\\"1\"} 0\n",
          "qzdownsys_last_pass_yield{station=\"S\\\"1\"} 1\n",
          "qzdownsys_passed{job=\"Line 4 4.2\"} 1\n",
          "qzdownsys_failures{station=\"S\\\"1\",cause=\"erase-failed\"} 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(RunReport, LocalDaysArePeriodsInUtc) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    const auto day = LocalDaysPeriod("2026-12-21", 1);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->first, "2026-12-20T16:00:00.000Z");
    EXPECT_EQ(day->second, "2026-12-21T16:00:00.000Z");
    const auto week = LocalDaysPeriod("2026-12-21", 7);
    EXPECT_EQ(week->first, "2026-12-14T16:00:00.000Z");
    EXPECT_FALSE(LocalDaysPeriod("21.12.2026", 1));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:01.250Z"), 1250);
    EXPECT_FALSE(ParseUtcTime("yesterday"));
}

}  // namespace
}  // namespace qz::test
