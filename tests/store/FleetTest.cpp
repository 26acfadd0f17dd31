// Store and forward into a real PostgreSQL database: every run once, in order, whatever the
// database does in between.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "PgFixture.h"
#include "StoreFixtures.h"
#include "store/FleetUpload.h"
#include "store/RunReport.h"
#include "store/RunStore.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

class FleetTest : public PgTest {
  protected:
    void SetUp() override {
        PgTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        store_ = RunStore::Open(dir_.path() / "runs.sqlite", error);
        ASSERT_TRUE(store_) << error;
    }
    void AddRuns(int count) {
        for (int i = 0; i < count; ++i) {
            RunRow r =
                MakeRow(i % 5 == 0 ? "" : "ID" + std::to_string(i % 97),
                        i % 7 == 0 ? "failed" : "finished", i % 7 == 0 ? "erase-failed" : "");
            ASSERT_EQ(store_->Add(r), "");
            added_.push_back(r);
        }
    }
    // Every run in the database once, and the database's order of each station's runs is theirs.
    void ExpectAllOnce() {
        EXPECT_EQ(Value("SELECT COUNT(*) FROM qz_runs"), std::to_string(added_.size()));
        EXPECT_EQ(Value("SELECT COUNT(DISTINCT run_id) FROM qz_runs"),
                  std::to_string(added_.size()));
        EXPECT_EQ(store_->UnsentCount(), 0);
        std::string error;
        auto db = FleetDatabase::Connect(connection_, std::chrono::milliseconds(5000), error);
        ASSERT_TRUE(db) << error;
        const auto rows =
            db->RunsBetween("2026-01-01T00:00:00.000Z", "2028-01-01T00:00:00.000Z", error);
        ASSERT_EQ(rows.size(), added_.size()) << error;
        // The same figures from either store.
        const auto local =
            store_->RunsBetween("2026-01-01T00:00:00.000Z", "2028-01-01T00:00:00.000Z");
        EXPECT_EQ(ReportJson(ComputeReport(rows, ReportGrouping::All)),
                  ReportJson(ComputeReport(local, ReportGrouping::All)));
    }
    UploadOptions Options() {
        UploadOptions o;
        o.Batch = 100;
        o.ConnectTimeout = std::chrono::milliseconds(3000);
        return o;
    }

    TempDir dir_;
    std::unique_ptr<RunStore> store_;
    std::vector<RunRow> added_;
};

TEST_F(FleetTest, SendsEveryRunOnceInTheOrderTheyEnded) {
    AddRuns(250);
    UploadPass pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_EQ(pass.Error, "");
    EXPECT_EQ(pass.Sent, 250);
    EXPECT_EQ(pass.Waiting, 0);
    EXPECT_EQ(Value("SELECT bool_and(ok) FROM (SELECT station_seq > lag(station_seq, 1, 0::bigint) "
                    "OVER (ORDER BY received_utc, station_seq) AS ok FROM qz_runs) s"),
              "t");
    EXPECT_EQ(Value("SELECT MAX(version) FROM qz_schema_version"),
              std::to_string(FleetDatabase::kSchemaVersion));
    // Nothing waits: a second pass sends nothing.
    pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_EQ(pass.Sent, 0);
    // The row holds what the station stored.
    const RunRow& first = added_.front();
    EXPECT_EQ(Value("SELECT station_name || '|' || identity || '|' || cause || '|' || attempt "
                    "FROM qz_runs WHERE station_seq = 1"),
              first.StationName + "|" + first.Identity + "|" + first.Cause + "|1");
    ExpectAllOnce();
}

TEST_F(FleetTest, ADatabaseAwayAtTheStartLosesNothing) {
    AddRuns(30);
    // A socket folder where no server listens.
    const FleetConnection away =
        ParseFleetConnection("host=" + dir_.path().string() + " dbname=" + name_);
    UploadPass pass = SendWaitingRuns(*store_, away, Options());
    EXPECT_NE(pass.Error, "");
    EXPECT_EQ(pass.Waiting, 30);
    // A server that refuses the connection (no such database).
    pass = SendWaitingRuns(*store_, ParseFleetConnection(cluster_ + " dbname=qz_nowhere"),
                           Options());
    EXPECT_NE(pass.Error.find("qz_nowhere"), std::string::npos) << pass.Error;
    EXPECT_EQ(pass.Waiting, 30);
    AddRuns(5);
    pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_EQ(pass.Error, "");
    EXPECT_EQ(pass.Sent, 35);
    ExpectAllOnce();
}

TEST_F(FleetTest, AServerKilledInTheMiddleOfATransactionLeavesItsRunsWaiting) {
    AddRuns(250);
    std::string error;
    auto db = FleetDatabase::Connect(connection_, std::chrono::milliseconds(3000), error);
    ASSERT_TRUE(db) << error;
    const int pid = PQbackendPID(db->Handle());
    UploadOptions o = Options();
    int batches = 0;
    o.Hook = [&](UploadStage stage, std::size_t row) {
        if (stage == UploadStage::BeforeCommit) ++batches;
        // The second batch, halfway: the server process goes.
        if (stage == UploadStage::BeforeRow && batches == 1 && row == 50) Terminate(pid);
        return true;
    };
    const UploadPass pass = SendWaitingRuns(*store_, *db, o);
    EXPECT_NE(pass.Error, "");
    EXPECT_EQ(pass.Sent, 100);
    EXPECT_EQ(pass.Waiting, 150);
    EXPECT_FALSE(db->Good());
    EXPECT_EQ(Value("SELECT COUNT(*) FROM qz_runs"), "100");
    EXPECT_EQ(SendWaitingRuns(*store_, connection_, Options()).Sent, 150);
    ExpectAllOnce();
}

TEST_F(FleetTest, ARefusedTransactionSendsNothingUntilTheDatabaseTakesIt) {
    AddRuns(20);
    ASSERT_EQ(SendWaitingRuns(*store_, connection_, Options()).Sent, 20);
    AddRuns(20);
    // The database refuses at the commit (a deferred check) and, next, at the first row.
    ASSERT_EQ(Command(check_,
                      "CREATE FUNCTION qz_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                      "'refused by the test'; END $$ LANGUAGE plpgsql; "
                      "CREATE CONSTRAINT TRIGGER qz_refuse_late AFTER INSERT ON qz_runs "
                      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION qz_refuse()"),
              "");
    UploadPass pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_NE(pass.Error.find("refused by the test"), std::string::npos) << pass.Error;
    EXPECT_EQ(pass.Waiting, 20);
    ASSERT_EQ(Command(check_,
                      "DROP TRIGGER qz_refuse_late ON qz_runs; CREATE TRIGGER qz_refuse_now "
                      "BEFORE INSERT ON qz_runs FOR EACH ROW EXECUTE FUNCTION qz_refuse()"),
              "");
    pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_NE(pass.Error, "");
    EXPECT_EQ(pass.Waiting, 20);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM qz_runs"), "20");
    ASSERT_EQ(Command(check_, "DROP TRIGGER qz_refuse_now ON qz_runs"), "");
    EXPECT_EQ(SendWaitingRuns(*store_, connection_, Options()).Sent, 20);
    ExpectAllOnce();
}

TEST_F(FleetTest, RunsSentAgainAfterACrashBeforeTheyWereMarkedStayOnce) {
    AddRuns(150);
    UploadOptions o = Options();
    // The station dies after the commit of the first batch, before it marks the runs sent.
    o.Hook = [](UploadStage stage, std::size_t) { return stage != UploadStage::AfterCommit; };
    UploadPass pass = SendWaitingRuns(*store_, connection_, o);
    EXPECT_NE(pass.Error, "");
    EXPECT_EQ(pass.Waiting, 150);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM qz_runs"), "100");
    pass = SendWaitingRuns(*store_, connection_, Options());
    EXPECT_EQ(pass.Error, "");
    EXPECT_EQ(pass.Sent, 150);  // sent again; the database keeps the first copy
    ExpectAllOnce();
}

TEST_F(FleetTest, TheUploaderThreadSendsWhatStationsAdd) {
    std::int64_t waiting = -1;
    {
        UploadOptions o = Options();
        o.RetryFirst = std::chrono::milliseconds(50);
        FleetUploader uploader(dir_.path() / "runs.sqlite", connection_, o);
        for (int round = 0; round < 5; ++round) {
            AddRuns(40);
            uploader.Wake();
        }
        for (int i = 0; i < 400 && (uploader.Waiting() != 0 || store_->UnsentCount() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        waiting = uploader.Waiting();
        EXPECT_EQ(uploader.Problem(), "");
    }
    EXPECT_EQ(waiting, 0);
    ExpectAllOnce();
}

// A fleet database made before the runs kept their identity's origin is brought up to date by
// the first station that connects; its rows read with none, the new ones with theirs.
TEST_F(FleetTest, TheIdentityOriginGoesToAFleetDatabaseOfTheFirstSchemaToo) {
    AddRuns(2);
    ASSERT_EQ(SendWaitingRuns(*store_, connection_, Options()).Error, "");
    ASSERT_EQ(Command(check_,
                      "ALTER TABLE qz_runs DROP COLUMN identity_origin; "
                      "DELETE FROM qz_schema_version WHERE version > 1"),
              "");
    RunRow resumed = MakeRow("C3", "finished", "");
    resumed.IdentityOrigin = "resumed";
    ASSERT_EQ(store_->Add(resumed), "");
    added_.push_back(resumed);
    ASSERT_EQ(SendWaitingRuns(*store_, connection_, Options()).Error, "");
    EXPECT_EQ(Value("SELECT MAX(version) FROM qz_schema_version"),
              std::to_string(FleetDatabase::kSchemaVersion));
    EXPECT_EQ(Value("SELECT string_agg(identity || ':' || identity_origin, ',' ORDER BY "
                    "station_seq) FROM qz_runs"),
              added_[0].Identity + ":," + added_[1].Identity + ":,C3:resumed");
    ExpectAllOnce();
}

TEST_F(FleetTest, ADatabaseOfANewerSchemaIsRefused) {
    ASSERT_EQ(Command(check_,
                      "CREATE TABLE qz_schema_version (version integer NOT NULL, "
                      "applied_utc timestamptz NOT NULL DEFAULT now()); "
                      "INSERT INTO qz_schema_version (version) VALUES (9)"),
              "");
    std::string error;
    EXPECT_FALSE(FleetDatabase::Connect(connection_, std::chrono::milliseconds(3000), error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

}  // namespace
}  // namespace qz::test
