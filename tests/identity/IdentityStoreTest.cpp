#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "identity/IdentityStore.h"
#include "store/IdentitySchema.h"
#include "store/SqlConnection.h"

namespace qz::identity {
namespace {

namespace fs = std::filesystem;
using sql::OpenPostgres;
using sql::OpenSqlite;
using sql::SqlConnection;
using sql::SqlResult;
using sql::SqlRow;

enum class Engine { Sqlite, Postgres };

IdentityRange Counter(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1,
                      const char* templ = "CAFE00{counter:8:bcd}{check}") {
    IdentitySource s;
    s.TemplateText = templ;
    s.First = first;
    s.Last = last;
    s.Step = step;
    return *IdentityRange::OfCounter(s, nullptr);
}

IdentityRange List(const std::string& text) {
    IdentitySource s;
    s.Kind = SourceKind::List;
    s.ListFile = "list.txt";
    s.ListSha256 = Sha256Hex(text);
    return *IdentityRange::OfList(s, text, nullptr);
}

Drawer RunOf(const std::string& run) {
    return Drawer{run, "station-a", "/dev/ttyUSB0", "Line 3", "4.2"};
}

// A store of its own for every test: a fresh SQLite file, or a fresh schema in the PostgreSQL
// that QZ_TEST_PG names.
class IdentityStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        static int counter = 0;
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(++counter);
        if (GetParam() == Engine::Sqlite) {
            folder_ = fs::temp_directory_path() / ("qz_identity_" + tag);
            fs::create_directories(folder_);
            where_ = (folder_ / "runs.sqlite").string();
            return;
        }
        const char* pg = std::getenv("QZ_TEST_PG");
        if (pg == nullptr || *pg == '\0') GTEST_SKIP() << "QZ_TEST_PG names no PostgreSQL";
        std::string why;
        auto admin = OpenPostgres(pg, &why);
        ASSERT_TRUE(admin) << why;
        schema_ = "qz_identity_" + tag;
        ASSERT_TRUE(admin->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").Ok);
        ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema_).Ok);
        where_ = std::string(pg) + " options='-csearch_path=" + schema_ + "'";
    }
    void TearDown() override {
        if (!folder_.empty()) fs::remove_all(folder_);
        if (!schema_.empty()) {
            if (auto admin = OpenPostgres(std::getenv("QZ_TEST_PG"), nullptr))
                admin->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        }
    }
    std::unique_ptr<IdentityAllocator> Open() {
        std::string why;
        auto store = GetParam() == Engine::Sqlite ? OpenSqliteIdentityStore(where_, &why)
                                                  : OpenPgIdentityStore(where_, &why);
        EXPECT_TRUE(store) << why;
        return store;
    }
    std::unique_ptr<SqlConnection> Raw() {
        return GetParam() == Engine::Sqlite ? OpenSqlite(where_, nullptr)
                                            : OpenPostgres(where_, nullptr);
    }

    fs::path folder_;
    std::string schema_;
    std::string where_;
};

TEST_P(IdentityStoreTest, GivesEveryValueOnceInOrderThenRefusesTheUsedUpRange) {
    auto store = Open();
    const IdentityRange range = Counter(100, 110, 5);  // 100, 105, 110
    EXPECT_EQ(store->Status(range).Left, 3u);
    EXPECT_EQ(store->Status(range).Next, range.At(0));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const AllocResult r = store->Draw(range, RunOf("run-" + std::to_string(i)));
        ASSERT_TRUE(r.grant) << r.message;
        EXPECT_EQ(r.grant->Value, range.At(i));
        EXPECT_EQ(r.grant->Index, i);
        EXPECT_EQ(r.grant->Origin, GrantOrigin::Drawn);
    }
    const AllocResult over = store->Draw(range, RunOf("run-4"));
    EXPECT_FALSE(over.grant);
    EXPECT_EQ(over.error, AllocError::UsedUp);
    EXPECT_NE(over.message.find("new range"), std::string::npos) << over.message;
    EXPECT_EQ(store->Status(range).Left, 0u);
    EXPECT_FALSE(store->Status(range).Next);
    // Another process opening the store sees the same.
    EXPECT_EQ(Open()->Draw(range, RunOf("run-5")).error, AllocError::UsedUp);
    const auto rec = store->Find(range.At(1));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->State, ValueState::Reserved);
    EXPECT_EQ(rec->By.RunId, "run-1");
    EXPECT_EQ(rec->By.Station, "station-a");
    EXPECT_EQ(rec->By.JobName, "Line 3");
}

TEST_P(IdentityStoreTest, ValueMovesForwardOnlyForItsRunAndFailsByThePolicy) {
    auto store = Open();
    const IdentityRange range = Counter(1, 9);
    const Identity a = store->Draw(range, RunOf("a")).grant->Value;
    EXPECT_NE(store->Advance(a, "b", ValueState::Programmed), "");  // not b's
    EXPECT_EQ(store->Advance(a, "a", ValueState::Programmed), "");
    EXPECT_EQ(store->Advance(a, "a", ValueState::Verified), "");
    EXPECT_NE(store->Advance(a, "a", ValueState::Programmed), "");  // no step back
    EXPECT_EQ(store->Advance(a, "a", ValueState::Committed), "");
    EXPECT_NE(store->Fail(a, "a", true, FailPolicy::Reuse), "");  // committed stays
    EXPECT_EQ(store->Find(a)->State, ValueState::Committed);

    // Burn: written and failed, the value is spent.
    const Identity b = store->Draw(range, RunOf("b")).grant->Value;
    EXPECT_EQ(store->Advance(b, "b", ValueState::Programmed), "");
    EXPECT_EQ(store->Fail(b, "b", true, FailPolicy::Burn), "");
    EXPECT_EQ(store->Find(b)->State, ValueState::Burned);
    // Failed before it was written: back, whatever the policy.
    const Identity c = store->Draw(range, RunOf("c")).grant->Value;
    EXPECT_EQ(store->Fail(c, "c", false, FailPolicy::Burn), "");
    EXPECT_EQ(store->Find(c)->State, ValueState::Released);
    const AllocResult again = store->Draw(range, RunOf("d"));
    EXPECT_EQ(again.grant->Value, c);
    EXPECT_EQ(store->Find(c)->Draws, 2);
    // Reuse: written and failed, it goes back too.
    EXPECT_EQ(store->Fail(c, "d", true, FailPolicy::Reuse), "");
    EXPECT_EQ(store->Draw(range, RunOf("e")).grant->Value, c);
    EXPECT_EQ(store->Status(range).Left, 9u - 3u);
    const auto values = store->Values(range.Key());
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1].State, ValueState::Burned);
    EXPECT_EQ(values[1].IdentityHex, IdentityHex(b));
}

TEST_P(IdentityStoreTest, ControllerCarryingAValueOfTheRangeKeepsIt) {
    auto store = Open();
    const IdentityRange range = Counter(1, 5);
    // A value never handed out, read from a controller: taken, and passed over later.
    AllocResult kept = store->Adopt(range, range.At(1), RunOf("k"));
    ASSERT_TRUE(kept.grant) << kept.message;
    EXPECT_EQ(kept.grant->Origin, GrantOrigin::Kept);
    EXPECT_EQ(store->Draw(range, RunOf("x")).grant->Value, range.At(0));
    EXPECT_EQ(store->Draw(range, RunOf("y")).grant->Value, range.At(2));
    // A committed unit flashed again keeps its value and holds it for the new run.
    EXPECT_EQ(store->Advance(range.At(1), "k", ValueState::Committed), "");
    kept = store->Adopt(range, range.At(1), RunOf("k2"));
    EXPECT_EQ(kept.grant->Origin, GrantOrigin::Kept);
    EXPECT_EQ(store->Find(range.At(1))->State, ValueState::Reserved);
    EXPECT_EQ(store->Find(range.At(1))->By.RunId, "k2");
    // A cut-off run's value is taken over in its state.
    EXPECT_EQ(store->Advance(range.At(2), "y", ValueState::Programmed), "");
    const AllocResult resumed = store->Adopt(range, range.At(2), RunOf("y-resumed"));
    EXPECT_EQ(resumed.grant->Origin, GrantOrigin::Resumed);
    EXPECT_EQ(store->Find(range.At(2))->State, ValueState::Programmed);
    EXPECT_EQ(store->Advance(range.At(2), "y-resumed", ValueState::Committed), "");
    // Anything else is no value of the range.
    const AllocResult foreign = store->Adopt(range, *ParseIdentity("0011223344556677"), RunOf("z"));
    EXPECT_EQ(foreign.error, AllocError::NotInRange);
    EXPECT_EQ(store->Adopt(Counter(1, 5, 2), range.At(1), RunOf("z")).error,
              AllocError::NotInRange);
}

TEST_P(IdentityStoreTest, ListAndOverlappingRangesNeverShareAValue) {
    auto store = Open();
    const IdentityRange list = List("0011223344556677\n8899AABBCCDDEEFF\nCAFE000000000137\n");
    const IdentityRange counter = Counter(1, 2);  // CAFE000000000137 is its first value
    ASSERT_EQ(IdentityHex(counter.At(0)), "CAFE000000000137");
    EXPECT_EQ(store->Status(list).Left, 3u);
    std::set<std::string> given;
    for (int i = 0; i < 3; ++i) {
        const AllocResult r = store->Draw(list, RunOf("l" + std::to_string(i)));
        ASSERT_TRUE(r.grant) << r.message;
        given.insert(IdentityHex(r.grant->Value));
    }
    EXPECT_EQ(given.size(), 3u);
    EXPECT_EQ(store->Draw(list, RunOf("l4")).error, AllocError::UsedUp);
    // The counter passes over the value the list gave.
    const AllocResult c = store->Draw(counter, RunOf("c1"));
    ASSERT_TRUE(c.grant) << c.message;
    EXPECT_EQ(c.grant->Value, counter.At(1));
    EXPECT_EQ(store->Draw(counter, RunOf("c2")).error, AllocError::UsedUp);
    // A list value given back comes out again.
    EXPECT_EQ(store->Fail(list.At(0), "l0", false, FailPolicy::Burn), "");
    EXPECT_EQ(store->Status(list).Next, list.At(0));
    EXPECT_EQ(store->Draw(list, RunOf("l5")).grant->Value, list.At(0));
}

TEST_P(IdentityStoreTest, ManyDrawersAtOnceNeverGetTheSameValue) {
    const IdentityRange range = Counter(1, 400);
    const IdentityRange list = List([] {
        std::string text;
        for (int i = 0; i < 120; ++i) {
            char line[24];
            std::snprintf(line, sizeof line, "AB%014X\n", i * 7 + 1);
            text += line;
        }
        return text;
    }());
    Open();  // the schema, once
    std::mutex lock;
    std::vector<std::string> drawn;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto store = Open();
            if (!store) return;
            for (int n = 0;; ++n) {
                const IdentityRange& r = n % 2 ? range : list;
                AllocResult a =
                    store->Draw(r, RunOf("t" + std::to_string(t) + "-" + std::to_string(n)));
                if (!a.grant) {
                    EXPECT_EQ(a.error, AllocError::UsedUp) << a.message;
                    a = store->Draw(range,
                                    RunOf("t" + std::to_string(t) + "+" + std::to_string(n)));
                    if (!a.grant) break;
                }
                const std::lock_guard<std::mutex> g(lock);
                drawn.push_back(IdentityHex(a.grant->Value));
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::set<std::string> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn.size(), distinct.size());
    EXPECT_EQ(drawn.size(), 400u + 120u);
}

// Stations drawing from one range while some of them are killed at random and started again:
// every value a station drew is in the store's events for its run, and a value goes to a second
// run only after the first gave it back (never written, or by the reuse policy). A killed run's
// value stays held: nobody else gets it.
TEST_P(IdentityStoreTest, StationsKilledAtRandomNeverLeaveAValueWithTwoHolders) {
    for (const FailPolicy policy : {FailPolicy::Burn, FailPolicy::Reuse}) {
        SCOPED_TRACE(PolicyName(policy));
        const IdentityRange range =
            policy == FailPolicy::Burn ? Counter(1, 120) : Counter(1000, 1120);
        Open();  // the schema, once
        const fs::path logs = fs::temp_directory_path() /
                              ("qz_identity_k" + std::to_string(getpid()) + PolicyName(policy));
        fs::create_directories(logs);
        auto station = [&](int id) {
            const pid_t pid = fork();
            if (pid != 0) return pid;
            std::string why;
            auto store = GetParam() == Engine::Sqlite ? OpenSqliteIdentityStore(where_, &why)
                                                      : OpenPgIdentityStore(where_, &why);
            if (!store) _exit(3);
            std::ofstream out(logs / ("s" + std::to_string(id)));
            std::mt19937 random(static_cast<unsigned>(id * 7919 + getpid()));
            for (int n = 0;; ++n) {
                const std::string run = "s" + std::to_string(id) + "-" + std::to_string(n);
                const AllocResult a = store->Draw(range, RunOf(run));
                if (!a.grant) _exit(a.error == AllocError::UsedUp ? 0 : 1);
                out << IdentityHex(a.grant->Value) << " " << run << "\n" << std::flush;
                const unsigned fate = random() % 10;
                std::string said;
                if (fate < 7) {
                    said = store->Advance(a.grant->Value, run, ValueState::Programmed);
                    if (said.empty())
                        said = store->Advance(a.grant->Value, run, ValueState::Committed);
                } else {
                    said = store->Fail(a.grant->Value, run, fate == 9, policy);
                }
                if (!said.empty()) _exit(4);
            }
        };
        std::mt19937 random(7);
        std::map<pid_t, int> running;
        int next = 0;
        for (int i = 0; i < 4; ++i) running[station(next)] = next, ++next;
        int kills = 0;
        while (!running.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
            int status = 0;
            for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "station " << running[done] << " status " << status;
                running.erase(done);
            }
            if (kills < 8 && !running.empty()) {
                auto victim = running.begin();
                std::advance(victim, static_cast<long>(random() % running.size()));
                ::kill(victim->first, SIGKILL);
                waitpid(victim->first, &status, 0);
                running.erase(victim);
                ++kills;
                running[station(next)] = next, ++next;
            }
        }
        // What the stations drew, and the store's story of each value.
        std::map<std::string, std::set<std::string>> drawnBy;
        for (int id = 0; id < next; ++id) {
            std::ifstream in(logs / ("s" + std::to_string(id)));
            for (std::string value, run; in >> value >> run;) drawnBy[value].insert(run);
        }
        auto raw = Raw();
        const SqlResult events =
            raw->Exec("SELECT identity, state, run_id FROM identity_event ORDER BY id");
        ASSERT_TRUE(events.Ok) << events.Error;
        std::map<std::string, std::string> holder;  // the run that holds each value now
        std::map<std::string, std::set<std::string>> reservedBy;
        for (const SqlRow& e : events.Rows) {
            const std::string value = *e[0], state = *e[1], run = *e[2];
            if (!range.IndexOf(*ParseIdentity(value))) continue;
            if (state == "reserved") {
                EXPECT_EQ(holder.count(value), 0u)
                    << value << " reserved by " << run << " while " << holder[value] << " holds it";
                holder[value] = run;
                reservedBy[value].insert(run);
            } else if (state == "released") {
                EXPECT_EQ(holder[value], run) << value;
                holder.erase(value);
            }
        }
        std::size_t drawn = 0;
        for (const auto& [value, runs] : drawnBy) {
            drawn += runs.size();
            for (const std::string& run : runs)
                EXPECT_EQ(reservedBy[value].count(run), 1u) << value << " " << run;
        }
        EXPECT_GE(drawn, range.Count());
        EXPECT_EQ(Open()->Status(range).Left, 0u);
        fs::remove_all(logs);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, IdentityStoreTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), [](const auto& info) {
                             return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST(SqliteIdentityStore, ProcessesDrawingFromOneFileNeverShareAValue) {
    const fs::path folder =
        fs::temp_directory_path() / ("qz_identity_p" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path db = folder / "runs.sqlite";
    const IdentityRange range = Counter(1, 300);
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string why;
            auto store = OpenSqliteIdentityStore(db, &why);
            std::ofstream out(folder / ("drawn" + std::to_string(p)));
            if (!store) std::ofstream(folder / ("error" + std::to_string(p))) << why;
            for (int n = 0; store; ++n) {
                const AllocResult a =
                    store->Draw(range, RunOf("p" + std::to_string(p) + "-" + std::to_string(n)));
                if (!a.grant && a.error != AllocError::UsedUp)
                    std::ofstream(folder / ("error" + std::to_string(p))) << a.message;
                if (!a.grant) _exit(a.error == AllocError::UsedUp ? 0 : 1);
                out << IdentityHex(a.grant->Value) << "\n" << std::flush;
            }
            _exit(2);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < 4; ++p) {
        std::ifstream error(folder / ("error" + std::to_string(p)));
        std::string text((std::istreambuf_iterator<char>(error)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "") << "process " << p;
    }
    std::vector<std::string> drawn;
    for (int p = 0; p < 4; ++p) {
        std::ifstream in(folder / ("drawn" + std::to_string(p)));
        for (std::string line; std::getline(in, line);) drawn.push_back(line);
    }
    const std::set<std::string> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn.size(), 300u);
    EXPECT_EQ(distinct.size(), 300u);
    fs::remove_all(folder);
}

TEST(SqliteIdentityStore, RefusesAStoreOfANewerSchemaAndAnUnusablePlace) {
    const fs::path folder =
        fs::temp_directory_path() / ("qz_identity_s" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path db = folder / "runs.sqlite";
    ASSERT_TRUE(OpenSqliteIdentityStore(db, nullptr));
    ASSERT_TRUE(OpenSqlite(db.string(), nullptr)
                    ->Exec("INSERT INTO schema_version (version, applied_utc) VALUES (9, '')")
                    .Ok);
    std::string why;
    EXPECT_FALSE(OpenSqliteIdentityStore(db, &why));
    EXPECT_NE(why.find("newer"), std::string::npos) << why;
    std::ofstream(folder / "file") << "x";
    EXPECT_FALSE(OpenSqliteIdentityStore(folder / "file" / "runs.sqlite", &why));
    EXPECT_NE(why.find("identity store"), std::string::npos) << why;
    fs::remove_all(folder);
}

// A station that kept its identities in a file of their own: a counter of ten with four values
// handed out (committed, burned, released, and one a cut-off run still holds).
void MakeEarlierStore(const fs::path& file, const IdentityRange& range) {
    auto db = OpenSqlite(file.string(), nullptr);
    ASSERT_TRUE(db);
    for (const std::string& statement : sql::IdentityTables(false))
        ASSERT_TRUE(db->Exec(statement).Ok) << statement;
    ASSERT_TRUE(db->Exec("CREATE TABLE identity_schema (version BIGINT NOT NULL)").Ok);
    ASSERT_TRUE(db->Exec("INSERT INTO identity_schema VALUES (1)").Ok);
    ASSERT_TRUE(
        db->Exec("INSERT INTO identity_range VALUES ($1, 10, 4, 'then')", {range.Key()}).Ok);
    const char* const states[] = {"committed", "burned", "released", "programmed"};
    for (int i = 0; i < 4; ++i) {
        const std::string hex = IdentityHex(range.At(static_cast<std::uint64_t>(i)));
        const std::string run = "old-" + std::to_string(i);
        ASSERT_TRUE(db->Exec("INSERT INTO identity_value VALUES ($1, $2, $3, $4, $5, 'station-a',"
                             " '/dev/ttyUSB0', 'Line 3', '4.1', 'then', 1)",
                             {hex, range.Key(), std::to_string(i), states[i], run})
                        .Ok);
        ASSERT_TRUE(db->Exec("INSERT INTO identity_event (identity, state, run_id, station, device,"
                             " time_utc) VALUES ($1, $2, $3, 'station-a', '/dev/ttyUSB0', 'then')",
                             {hex, states[i], run})
                        .Ok);
    }
}

TEST(SqliteIdentityStore, TakesAnEarlierStoreOverOnceAndNeverGivesItsValuesAgain) {
    const fs::path folder =
        fs::temp_directory_path() / ("qz_identity_t" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const IdentityRange range = Counter(1, 10);
    const fs::path earlier = folder / "identities.sqlite";
    const fs::path db = folder / "runs.sqlite";
    MakeEarlierStore(earlier, range);
    auto count = [&](const std::string& sql) {
        const SqlResult r = OpenSqlite(db.string(), nullptr)->Exec(sql);
        return r.Ok && !r.Rows.empty() ? r.Rows[0][0].value_or("") : "failed: " + r.Error;
    };
    {
        std::string why;
        auto store = OpenSqliteIdentityStore(db, &why);
        ASSERT_TRUE(store) << why;
        const auto values = store->Values(range.Key());
        ASSERT_EQ(values.size(), 4u);
        EXPECT_EQ(values[0].State, ValueState::Committed);
        EXPECT_EQ(values[3].State, ValueState::Programmed);
        EXPECT_EQ(values[3].By.RunId, "old-3");
        EXPECT_EQ(store->Status(range).Left, 7u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM identity_event"), "4");
    // Opened again, nothing is taken twice; the earlier file is refused by the program of its
    // time ("made by a newer program").
    auto store = OpenSqliteIdentityStore(db, nullptr);
    ASSERT_TRUE(store);
    EXPECT_EQ(count("SELECT COUNT(*) FROM identity_event"), "4");
    EXPECT_EQ(count("SELECT values_taken FROM identity_takeover"), "4");
    const SqlResult marked =
        OpenSqlite(earlier.string(), nullptr)->Exec("SELECT version FROM identity_schema");
    ASSERT_TRUE(marked.Ok && !marked.Rows.empty());
    EXPECT_GT(std::stoi(marked.Rows[0][0].value_or("0")), kIdentitySchemaVersion);
    // The cut-off run's controller takes its value over; every other draw is a value nobody holds,
    // the released one first, and each with its run's start.
    const AllocResult resumed = store->Adopt(range, range.At(3), RunOf("again-3"));
    ASSERT_TRUE(resumed.grant) << resumed.message;
    EXPECT_EQ(resumed.grant->Origin, GrantOrigin::Resumed);
    std::vector<std::uint64_t> drawn;
    for (int n = 0;; ++n) {
        const AllocResult a = store->Draw(range, RunOf("new-" + std::to_string(n)));
        if (!a.grant) {
            EXPECT_EQ(a.error, AllocError::UsedUp);
            break;
        }
        drawn.push_back(a.grant->Index);
    }
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(count("SELECT identity || ' ' || origin FROM run_start WHERE run_id = 'new-0'"),
              IdentityHex(range.At(2)) + " drawn");
    EXPECT_EQ(count("SELECT origin FROM run_start WHERE run_id = 'again-3'"), "resumed");
    fs::remove_all(folder);
}

// A station with a lease of three values of the fleet's range: the database answers, then is
// away (a connection string that reaches nothing, the same station store), then answers again.
TEST(LeasedIdentityStore, DrawsFromItsLeaseWhileTheDatabaseIsAwayReportsItsRunsAndGivesItBack) {
    const char* pg = std::getenv("QZ_TEST_PG");
    if (pg == nullptr || *pg == '\0') GTEST_SKIP() << "QZ_TEST_PG names no PostgreSQL";
    const std::string schema = "qz_lease_" + std::to_string(::getpid());
    auto admin = OpenPostgres(pg, nullptr);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE").Ok);
    ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema).Ok);
    const std::string fleet = std::string(pg) + " options='-csearch_path=" + schema + "'";
    const std::string away = "host=/nonexistent-qz-socket-dir port=1 connect_timeout=2";
    const fs::path folder = fs::temp_directory_path() / ("qz_lease_" + std::to_string(getpid()));
    fs::remove_all(folder);
    const fs::path local = folder / "runs.sqlite";
    const IdentityRange range = Counter(1, 20);
    auto fleetState = [&](std::uint64_t index) {
        auto record = OpenPgIdentityStore(fleet, nullptr)->Find(range.At(index));
        return record ? StateName(record->State) + " " + record->By.RunId : std::string("none");
    };
    std::set<std::string> given;
    auto draw = [&](IdentityAllocator& store, const std::string& run) {
        const AllocResult a = store.Draw(range, RunOf(run));
        if (a.grant) {
            EXPECT_TRUE(given.insert(IdentityHex(a.grant->Value)).second) << run;
        }
        return a;
    };
    std::string why;
    {
        auto store = OpenLeasedIdentityStore(fleet, local, 3, "station-a", &why);
        ASSERT_TRUE(store) << why;
        const AllocResult first = draw(*store, "run-0");
        ASSERT_TRUE(first.grant) << first.message;
        EXPECT_EQ(first.grant->Index, 0u);
        for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(fleetState(i).substr(0, 7), "leased ");
    }
    {
        auto store = OpenLeasedIdentityStore(away, local, 3, "station-a", &why);
        ASSERT_TRUE(store) << why;
        const AllocResult a = draw(*store, "run-1"), b = draw(*store, "run-2"),
                          c = draw(*store, "run-3");
        ASSERT_TRUE(a.grant && b.grant && c.grant);
        EXPECT_EQ(a.grant->Index, 1u);
        EXPECT_EQ(c.grant->Index, 3u);
        EXPECT_EQ(store->Advance(a.grant->Value, "run-1", ValueState::Committed), "");
        EXPECT_EQ(store->Fail(b.grant->Value, "run-2", true, FailPolicy::Burn), "");
        EXPECT_EQ(store->Advance(c.grant->Value, "run-3", ValueState::Programmed), "");
        // The lease is spent: refused as without one, before anything is erased.
        const AllocResult none = draw(*store, "run-4");
        EXPECT_EQ(none.error, AllocError::Unreachable);
        EXPECT_NE(none.message.find("start it"), std::string::npos) << none.message;
    }
    {
        auto store = OpenLeasedIdentityStore(fleet, local, 3, "station-a", &why);
        ASSERT_TRUE(store) << why;
        const AllocResult next = draw(*store, "run-5");
        ASSERT_TRUE(next.grant) << next.message;
        EXPECT_EQ(next.grant->Index, 4u);
        EXPECT_EQ(fleetState(1), "committed run-1");
        EXPECT_EQ(fleetState(2), "burned run-2");
        EXPECT_EQ(fleetState(3).substr(0, 7), "leased ");  // its run goes on
        EXPECT_EQ(store->Advance(range.At(3), "run-3", ValueState::Committed), "");
        EXPECT_EQ(fleetState(3), "committed run-3");
        for (std::uint64_t i = 5; i <= 7; ++i) EXPECT_EQ(fleetState(i).substr(0, 7), "leased ");
    }
    // Only the explicit return gives the unused values back; the next draw takes them first.
    const auto returned = ReturnLease(fleet, local, range, &why);
    ASSERT_TRUE(returned) << why;
    EXPECT_EQ(*returned, 3u);
    EXPECT_EQ(fleetState(5).substr(0, 9), "released ");
    auto plain = OpenPgIdentityStore(fleet, nullptr);
    const AllocResult again = draw(*plain, "run-6");
    ASSERT_TRUE(again.grant);
    EXPECT_EQ(again.grant->Index, 5u);
    EXPECT_FALSE(ReturnLease(away, local, range, &why));
    EXPECT_NE(why.find("cannot be reached"), std::string::npos) << why;
    admin->Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    fs::remove_all(folder);
}

TEST(PgIdentityStore, ADatabaseThatCannotBeReachedSaysWhatToDoAndAPasswordIsRefused) {
    std::string why;
    EXPECT_FALSE(OpenPgIdentityStore(
        "host=/nonexistent-qz-socket-dir port=1 user=station connect_timeout=2", &why));
    EXPECT_NE(why.find("cannot be reached"), std::string::npos) << why;
    EXPECT_NE(why.find("start it"), std::string::npos) << why;
    // A password in the string is refused before anything is tried, and never repeated.
    for (const char* withPassword : {"host=/nonexistent-qz-socket-dir password=secret-word",
                                     "postgresql://station:secret-word@db.line3/qzdownsys"}) {
        EXPECT_FALSE(OpenPgIdentityStore(withPassword, &why));
        EXPECT_NE(why.find("~/.pgpass"), std::string::npos) << why;
        EXPECT_EQ(why.find("secret-word"), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace qz::identity
