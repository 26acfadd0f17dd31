// The uploader thread while the database server is killed (pg_ctl stop -m immediate) and started
// again: every run arrives once. Runs alone: the server is the one every PostgreSQL test uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "PgFixture.h"
#include "StoreFixtures.h"
#include "store/FleetUpload.h"
#include "store/RunStore.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

class RestartTest : public PgTest {};

TEST_F(RestartTest, AServerKilledAndStartedAgainWhileRunsEndLosesNothingAndDuplicatesNothing) {
    const char* ctl = std::getenv("QZ_TEST_PG_CTL");
    if (ctl == nullptr || *ctl == '\0')
        GTEST_SKIP() << "no way to stop the cluster (QZ_TEST_PG_CTL; scripts/pg-cluster.sh)";
    TempDir dir;
    const auto path = dir.path() / "runs.sqlite";
    std::string error;
    auto store = RunStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    auto add = [&](int count) {
        for (int i = 0; i < count; ++i) {
            RunRow r = MakeRow("ID" + std::to_string(i % 50), "finished", "");
            ASSERT_EQ(store->Add(r), "");
        }
    };
    UploadOptions o;
    o.RetryFirst = std::chrono::milliseconds(50);
    o.RetryLast = std::chrono::milliseconds(400);
    o.ConnectTimeout = std::chrono::milliseconds(1000);
    std::int64_t waiting = -1;
    {
        add(3000);  // a backlog, so that the kill finds a transaction under way
        FleetUploader uploader(path, connection_, o);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(std::system((std::string(ctl) + " stop").c_str()), 0);
        for (int i = 0; i < 10; ++i) {
            add(20);  // runs end while the database is away
            uploader.Wake();
        }
        EXPECT_GT(store->UnsentCount(), 0);
        ASSERT_EQ(std::system((std::string(ctl) + " start").c_str()), 0);
        add(100);
        uploader.Wake();
        for (int i = 0; i < 600 && store->UnsentCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiting = store->UnsentCount();
    }
    EXPECT_EQ(waiting, 0);
    PQreset(admin_);
    PQreset(check_);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM qz_runs"), "3300");
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT run_id) FROM qz_runs"), "3300");
    EXPECT_EQ(Value("SELECT MAX(station_seq) FROM qz_runs"), "3300");
}

}  // namespace
}  // namespace qz::test
