// qzbench-fleet: the results store under load. Many stations with many positions each end runs
// at once, every station with its own SQLite store and its own uploader thread, all into one
// PostgreSQL database: rows per second and the delay from a run's end to its row in the
// database. Then one station that was offline for a thousand runs catches up, and qzreport
// answers for a day of ten thousand runs from either store.
//   qzbench-fleet [--database CONNINFO] [--stations N] [--positions N] [--runs N]
//                 [--interval-ms N] [--offline N] [--day N]
// The database defaults to QZ_TEST_PG (scripts/pg-cluster.sh starts a throwaway cluster); the
// benchmark makes a database of its own in it and drops it at the end.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "record/RunRecord.h"
#include "store/FleetUpload.h"
#include "store/RunStore.h"

namespace {

using namespace qz;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs one statement and returns the first column of its first row as text. A command without
// rows, a NULL or an empty result gives an empty string, and a failed statement gives the server's
// error text. Errors therefore come back through the same string as values, and a caller that
// compares the result with an expected text sees a failure as a mismatch.
std::string Query(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)
            ? PQgetvalue(r, 0, 0)
            : (PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQerrorMessage(conn));
    // PQgetvalue points into the result, so it may be cleared only after the text has been copied
    // into v.
    PQclear(r);
    return v;
}

// Makes one plausible run that ends at endMs. Job, identity, duration and outcome are drawn from
// `random`, so a fixed seed repeats them in the same order. The run id is new on each call, which
// is what lets the database count distinct runs.
RunRow GeneratedRow(const std::string& station, int position, std::int64_t endMs,
                    std::mt19937& random) {
    RunRow r;
    r.RunId = NewRunUuid();
    r.StationHost = station;
    r.StationName = station;
    r.Position = "COM" + std::to_string(position + 1);
    r.Device = "/dev/serial/by-id/usb-bench-" + std::to_string(position);
    r.Operator = "bench";
    r.JobName = random() % 2 ? "Line 3" : "Line 4";
    r.JobVersion = "4.2";
    r.Series = "QZ2";
    // Sixteen characters and the terminating null: four fixed ones and twelve hex digits. The
    // largest draw, 99999, is 1869F in hex and gives 515A00000001869F.
    char id[17];
    std::snprintf(id, sizeof id, "515A%012X", static_cast<unsigned>(random() % 100000));
    r.Identity = id;
    r.DurationSeconds = 30 + static_cast<double>(random() % 60);
    // The start is counted back from the end so that the times agree with the duration: 45 s
    // before an end at 100000 ms is 55000 ms.
    r.StartUtc = UtcTimeText(endMs - static_cast<std::int64_t>(r.DurationSeconds * 1000));
    r.EndUtc = UtcTimeText(endMs);
    // About one run in ten fails. A failed run takes one more draw for its cause and has no
    // programmed bytes.
    const bool pass = random() % 10 != 0;
    r.Outcome = pass ? "finished" : "failed";
    r.Cause = pass ? "" : (random() % 2 ? "erase-failed" : "no-answer");
    r.StopMessage = pass ? "End Address:0x20000" : "Erasing the flash failed, download stopped.";
    r.BytesProgrammed = pass ? 65536 : 0;
    r.ToolVersion = "bench";
    return r;
}

// The defaults make 32 x 16 x 20 = 10240 runs in each of the first two loads. Positions must be
// above zero, because it divides the pause between runs and is the modulus that hands out
// positions.
struct Options {
    std::string Database;
    int Stations = 32;
    int Positions = 16;
    int Runs = 20;  // per position
    int IntervalMs = 100;
    int Offline = 1000;
    int Day = 10000;
};

int Fail(const std::string& what) {
    std::cerr << "qzbench-fleet: " << what << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const char* env = std::getenv("QZ_TEST_PG")) o.Database = env;
    // Options are read as pairs of name and value, hence the step of two. They are read after
    // QZ_TEST_PG, so --database wins over it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--database")
            o.Database = v;
        else if (a == "--stations")
            o.Stations = std::stoi(v);
        else if (a == "--positions")
            o.Positions = std::stoi(v);
        else if (a == "--runs")
            o.Runs = std::stoi(v);
        else if (a == "--interval-ms")
            o.IntervalMs = std::stoi(v);
        else if (a == "--offline")
            o.Offline = std::stoi(v);
        else if (a == "--day")
            o.Day = std::stoi(v);
        else
            return Fail("unknown option " + a);
    }
    if (o.Database.empty()) return Fail("no database: --database CONNINFO or QZ_TEST_PG");

    // This connection stays on the database the user named. The benchmark's own database is
    // created and dropped from here, since PostgreSQL does not drop the database a session is
    // connected to.
    PGconn* admin = PQconnectdb(o.Database.c_str());
    if (PQstatus(admin) != CONNECTION_OK) return Fail(PQerrorMessage(admin));
    // The process id keeps benchmarks running side by side on one machine apart. The same name
    // serves for the temporary folder.
    const std::string name = "qzbench_" + std::to_string(::getpid());
    Query(admin, "CREATE DATABASE " + name);
    // libpq lets a later dbname replace an earlier one, so the user's string may already hold one.
    // It has to be in the keyword=value form, not a URI, for the appended part to be understood.
    const std::string conninfo = o.Database + " dbname=" + name;
    const FleetConnection connection = ParseFleetConnection(conninfo);
    PGconn* db = PQconnectdb(conninfo.c_str());
    if (PQstatus(db) != CONNECTION_OK) return Fail(PQerrorMessage(db));
    const auto folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(folder);
    // A failed check sets this to 1 and the later parts still run, so one bad result does not hide
    // the others.
    int status = 0;

    // 1. Every station at once.
    {
        std::string error;
        // Tried once before the clock and the threads start, so that a database that cannot be
        // reached ends the benchmark with its reason. The result is only tested, not kept.
        if (!FleetDatabase::Connect(connection, std::chrono::milliseconds(5000), error))
            return Fail(error);
        // Counts the rows the local stores accepted, from all station threads at once, hence
        // atomic. It is the number the database must hold at the end.
        std::atomic<std::int64_t> added{0};
        const auto begun = Clock::now();
        std::vector<std::thread> stations;
        for (int s = 0; s < o.Stations; ++s)
            stations.emplace_back([&, s] {
                const std::string station = "station-" + std::to_string(s + 1);
                const auto path = folder / (station + ".sqlite");
                std::string e;
                auto store = RunStore::Open(path, e);
                if (!store) return;
                UploadOptions u;
                u.RetryFirst = std::chrono::milliseconds(100);
                u.Idle = std::chrono::milliseconds(1000);
                FleetUploader uploader(path, connection, u);
                std::mt19937 random(static_cast<unsigned>(s));
                // Each position ends a run every interval, the positions spread over it.
                for (int k = 0; k < o.Runs; ++k) {
                    for (int p = 0; p < o.Positions; ++p) {
                        // The run ends now, so the delay measured later starts at the moment the
                        // row is made.
                        RunRow row = GeneratedRow(station, p, NowEpochMs(), random);
                        if (store->Add(row).empty()) ++added;
                        uploader.Wake();
                        // With the defaults this is 100 x 1000 / 16 = 6250 microseconds, and
                        // sixteen positions fill one interval of 100 ms. The time taken by Add
                        // comes on top, so the interval is a lower bound.
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(o.IntervalMs * 1000 / o.Positions));
                    }
                }
                // The uploader is local to this thread and ends with it, so the thread stays until
                // its store has nothing left to send.
                while (store->UnsentCount() > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        for (auto& t : stations) t.join();
        const double elapsed = Seconds(Clock::now() - begun);
        const std::string rows = Query(db, "SELECT COUNT(*) FROM qz_runs");
        const std::string distinct = Query(db, "SELECT COUNT(DISTINCT run_id) FROM qz_runs");
        // The difference in seconds becomes milliseconds with one decimal: 0.0123 s gives 12.3.
        // The cast is needed because PostgreSQL rounds to a number of digits only for numeric, and
        // percentile_cont gives a double.
        const std::string p99 =
            Query(db,
                  "SELECT round((percentile_cont(0.99) WITHIN GROUP (ORDER BY extract(epoch FROM "
                  "received_utc - end_utc)) * 1000)::numeric, 1) FROM qz_runs");
        const std::string p50 =
            Query(db,
                  "SELECT round((percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM "
                  "received_utc - end_utc)) * 1000)::numeric, 1) FROM qz_runs");
        // From the first run's end to the last row received. The rate is taken over this span and
        // not over `elapsed`, which also covers opening the stores and the final polling.
        const std::string span =
            Query(db, "SELECT extract(epoch FROM max(received_utc) - min(end_utc)) FROM qz_runs");
        std::printf(
            "%d stations x %d positions, %d runs each, one every %d ms: %lld runs in "
            "%.2f s\n",
            o.Stations, o.Positions, o.Runs, o.IntervalMs, static_cast<long long>(added.load()),
            elapsed);
        std::printf(
            "  rows in the database: %s (%s distinct run ids), %.0f rows/s offered and "
            "taken\n",
            rows.c_str(), distinct.c_str(), std::stod(rows) / std::stod(span));
        std::printf("  delay from a run's end to its row: median %s ms, p99 %s ms\n", p50.c_str(),
                    p99.c_str());
        // The first comparison finds lost or extra rows, the second a run id stored twice.
        if (rows != std::to_string(added.load()) || distinct != rows) status = 1;
    }

    // 1b. The same stations come back at once, each with the runs of a database outage
    // waiting: what one database takes when every uploader sends at the same time.
    {
        // The table still holds the rows of part 1, so only the growth from here on is counted.
        const std::int64_t before = std::stoll(Query(db, "SELECT COUNT(*) FROM qz_runs"));
        std::vector<std::unique_ptr<RunStore>> stores;
        std::int64_t waiting = 0;
        for (int s = 0; s < o.Stations; ++s) {
            std::string e;
            const auto path = folder / ("burst-" + std::to_string(s + 1) + ".sqlite");
            stores.push_back(RunStore::Open(path, e));
            if (!stores.back()) return Fail(e);
            std::mt19937 random(static_cast<unsigned>(100 + s));
            for (int k = 0; k < o.Runs * o.Positions; ++k) {
                RunRow row = GeneratedRow("burst-" + std::to_string(s + 1), k % o.Positions,
                                          NowEpochMs(), random);
                if (stores.back()->Add(row).empty()) ++waiting;
            }
        }
        // The stores are filled before the clock starts and no uploader exists until then, so the
        // time is that of sending alone.
        const auto begun = Clock::now();
        {
            // This inner scope destroys the uploaders before the time is taken, so their shutdown
            // counts towards it.
            std::vector<std::unique_ptr<FleetUploader>> uploaders;
            for (int s = 0; s < o.Stations; ++s)
                uploaders.push_back(std::make_unique<FleetUploader>(
                    folder / ("burst-" + std::to_string(s + 1) + ".sqlite"), connection));
            for (bool done = false; !done;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                done = true;
                // One store with rows left is enough to go round again; the stores after it are
                // not asked in that pass.
                for (auto& store : stores) done = done && store->UnsentCount() == 0;
            }
        }
        const double elapsed = Seconds(Clock::now() - begun);
        const std::int64_t rows = std::stoll(Query(db, "SELECT COUNT(*) FROM qz_runs")) - before;
        std::printf(
            "%d stations back at once with %lld runs waiting: all in %.2f s, %.0f rows/s%s\n",
            o.Stations, static_cast<long long>(waiting), elapsed,
            static_cast<double>(rows) / elapsed, rows == waiting ? "" : " (ROWS MISSING)");
        if (rows != waiting) status = 1;
    }

    // 2. A station offline for a thousand runs catches up.
    {
        std::string error;
        const auto path = folder / "offline.sqlite";
        auto store = RunStore::Open(path, error);
        if (!store) return Fail(error);
        std::mt19937 random(7);
        for (int k = 0; k < o.Offline; ++k) {
            RunRow row = GeneratedRow("offline", k % o.Positions, NowEpochMs(), random);
            store->Add(row);
        }
        const auto begun = Clock::now();
        // Sends on this thread, without an uploader, so the call's duration is the catch-up time.
        const UploadPass pass = SendWaitingRuns(*store, connection, {});
        const double elapsed = Seconds(Clock::now() - begun);
        // Each row's station_seq must be one above that of the row received before it, and the
        // first must be 1, since lag gives 0 there. The sequence 1, 2, 4 fails at 4, as 1 + 2 is
        // 3. With no rows bool_and is NULL, Query returns an empty string, and the check fails as
        // well.
        const std::string inOrder = Query(
            db,
            "SELECT bool_and(ok) FROM (SELECT station_seq = 1 + lag(station_seq, 1, 0::bigint) "
            "OVER (ORDER BY received_utc, station_seq) AS ok FROM qz_runs WHERE station_name "
            "= 'offline') s");
        std::printf(
            "offline station: %lld runs caught up in %.3f s (%.0f rows/s), in order: %s, "
            "waiting after: %lld%s\n",
            static_cast<long long>(pass.Sent), elapsed, static_cast<double>(pass.Sent) / elapsed,
            inOrder == "t" ? "yes" : "NO", static_cast<long long>(pass.Waiting),
            pass.Error.empty() ? "" : (" " + pass.Error).c_str());
        if (inOrder != "t" || pass.Waiting != 0) status = 1;
    }

    // 3. qzreport for a day of runs, from either store.
    {
        std::string error;
        const auto path = folder / "day.sqlite";
        auto store = RunStore::Open(path, error);
        if (!store) return Fail(error);
        std::mt19937 random(11);
        const std::int64_t dayStart = 1'798'329'600'000;  // 2026-12-27T00:00Z
        for (int k = 0; k < o.Day; ++k) {
            // The ends run from 01:00 UTC in equal steps over 80000 s. For 10000 runs the step is
            // 8 s and the last ends at 23:13:12, so every run starts and ends within the day. The
            // cast comes before the multiplication because the product does not fit in an int.
            RunRow row = GeneratedRow(
                "day-" + std::to_string(k % 8), k % o.Positions,
                dayStart + 3'600'000 + static_cast<std::int64_t>(k) * 80'000'000 / o.Day, random);
            store->Add(row);
        }
        // The rows of this day only: the database also holds the runs above.
        SendWaitingRuns(*store, connection, {});
        // Resolves the link to the running program, so qzreport must lie in the same folder
        // whatever the working directory is.
        const std::string program =
            (std::filesystem::canonical("/proc/self/exe").parent_path() / "qzreport").string();
        // The quotes keep the spaces of the connection string within one shell argument.
        for (const std::string& source :
             {"--store '" + path.string() + "'", "--database '" + conninfo + "'"}) {
            // TZ matches the UTC day the rows were made for. The output is discarded, so the time
            // covers the shell, the program's start and the report, but no terminal.
            const std::string command =
                "TZ=UTC " + program + " " + source + " --date 2026-12-27 --by station >/dev/null";
            const auto begun = Clock::now();
            const int rc = std::system(command.c_str());
            std::printf("qzreport for a day of %d runs %s: %.3f s%s\n", o.Day,
                        source.rfind("--store", 0) == 0 ? "from SQLite" : "from PostgreSQL",
                        Seconds(Clock::now() - begun), rc == 0 ? "" : " (FAILED)");
            if (rc != 0) status = 1;
        }
    }

    // The benchmark's own session is closed first, and FORCE ends any other still connected, which
    // would otherwise make the drop fail.
    PQfinish(db);
    Query(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
    std::filesystem::remove_all(folder);
    return status;
}
