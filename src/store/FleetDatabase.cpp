/*
 * Keeps runs in a shared PostgreSQL database over one libpq connection. A parsed connection string
 * goes to Connect, which finishes the handshake, sets the statement limit and migrates the schema
 * before handing the object out, so Upload and RunsBetween can count on the current tables. Errors
 * travel as strings, where empty means success. Both SQL statements for runs depend on column
 * order, which the code that fills or reads them must follow.
 */
#include "FleetDatabase.h"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cstdio>

namespace qz {

namespace {

// Taken by every station that brings the schema up to date, so that two never do it at once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7115033301)";

// The entry at index v takes the schema from version v to v + 1. A new step goes at the end
// together with a higher kSchemaVersion, as raising the number alone leaves a null entry. An entry
// that databases have already recorded is not run there again, so editing it would not change
// them.
constexpr std::array<const char*, FleetDatabase::kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE qz_runs (
  run_id uuid PRIMARY KEY,
  station_host text NOT NULL,
  station_name text NOT NULL,
  station_seq bigint NOT NULL,
  position text NOT NULL,
  device text NOT NULL,
  adapter_serial text NOT NULL,
  operator text NOT NULL,
  job_name text NOT NULL,
  job_version text NOT NULL,
  job_sha256 text NOT NULL,
  job_key_id text NOT NULL,
  file_sha256 text NOT NULL,
  series text NOT NULL,
  identity text NOT NULL,
  start_utc timestamptz NOT NULL,
  end_utc timestamptz NOT NULL,
  duration_s double precision NOT NULL,
  outcome text NOT NULL,
  cause text NOT NULL,
  stop_message text NOT NULL,
  bytes_programmed bigint NOT NULL,
  bytes_skipped bigint NOT NULL,
  attempt integer NOT NULL,
  tool_version text NOT NULL,
  received_utc timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX qz_runs_start ON qz_runs (start_utc);
CREATE INDEX qz_runs_station ON qz_runs (station_name, station_seq);
)sql",
    // Where the run's identity came from; rows from before say nothing.
    R"sql(
ALTER TABLE qz_runs ADD COLUMN identity_origin text NOT NULL DEFAULT '';
)sql",
};

// Parameters travel as text, and the casts turn them into the column types. A run id that is
// already there makes the insert succeed without changing anything, so a batch can be sent again.
// received_utc is not listed and takes the server's clock.
constexpr const char* kInsertRun =
    "INSERT INTO qz_runs (run_id, station_host, station_name, station_seq, position, device, "
    "adapter_serial, operator, job_name, job_version, job_sha256, job_key_id, file_sha256, "
    "series, identity, start_utc, end_utc, duration_s, outcome, cause, stop_message, "
    "bytes_programmed, bytes_skipped, attempt, tool_version, identity_origin) VALUES ($1::uuid, "
    "$2, $3, $4::bigint, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16::timestamptz, "
    "$17::timestamptz, $18::float8, $19, $20, $21, $22::bigint, $23::bigint, $24::integer, $25, "
    "$26) ON CONFLICT (run_id) DO NOTHING";
// Must equal the number of placeholders above. It also sizes the parameter array in Upload, where
// a forgotten entry would be a null pointer, sent as SQL NULL and refused by the NOT NULL columns.
constexpr int kInsertParams = 26;

// RunsBetween reads these columns by position, so a change here needs the same change there. Times
// are formatted in UTC whatever the session's time zone. The range is half open, so adjoining
// ranges never give a run twice, and runs with equal starts are ordered by station and sequence.
constexpr const char* kSelectRuns =
    "SELECT station_seq, run_id::text, station_host, station_name, position, device, "
    "adapter_serial, operator, job_name, job_version, job_sha256, job_key_id, file_sha256, "
    "series, identity, "
    "to_char(start_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
    "to_char(end_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), duration_s, "
    "outcome, cause, stop_message, bytes_programmed, bytes_skipped, attempt, tool_version, "
    "identity_origin FROM qz_runs WHERE start_utc >= $1::timestamptz AND "
    "start_utc < $2::timestamptz ORDER BY start_utc, station_name, station_seq";

// Writes a value in connection string syntax: one with a space, quote or backslash, or an empty
// one, goes in single quotes with quotes and backslashes escaped. So a b'c becomes 'a b\'c', while
// plain values stay bare.
std::string Quoted(const std::string& value) {
    if (!value.empty() && value.find_first_of(" '\\") == std::string::npos) return value;
    std::string text = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') text += '\\';
        text += c;
    }
    return text + "'";
}

std::string ErrorText(PGconn* conn) {
    // libpq gives a null connection only when it cannot allocate one, so there is no message to
    // ask for. Its messages end in a line break, which is cut below.
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One result, freed at the end of its scope.
class Result {
  public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    // Two copies would clear the same PGresult twice.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // For a null result libpq reports PGRES_FATAL_ERROR, so callers need no null check of their
    // own.
    ExecStatusType Status() const { return PQresultStatus(result_); }
    PGresult* get() const { return result_; }
    // Copies the text, since libpq's pointer dies with the result. SQL NULL would read as an empty
    // string.
    std::string Value(int row, int column) const { return PQgetvalue(result_, row, column); }

  private:
    PGresult* result_;
};

}  // namespace

FleetConnection ParseFleetConnection(std::string_view conninfo) {
    FleetConnection c;
    char* error = nullptr;
    const std::string text(conninfo);
    // Gives an array of all options libpq knows, ended by a null keyword; those the string does
    // not set have a null value. On failure the message is allocated by libpq and may itself be
    // null when memory ran out.
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (options == nullptr) {
        c.Error = error ? error : "the connection string cannot be read";
        while (!c.Error.empty() && c.Error.back() == '\n') c.Error.pop_back();
        PQfreemem(error);
        return c;
    }
    bool applicationName = false, userTimeout = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Empty values count as not given, so "password=" does not set PasswordLeftOut.
        if (o->val == nullptr || *o->val == '\0') continue;
        const std::string keyword = o->keyword;
        if (keyword == "password") {
            c.PasswordLeftOut = true;
            continue;
        }
        applicationName = applicationName || keyword == "application_name";
        userTimeout = userTimeout || keyword == "tcp_user_timeout";
        c.Keywords.push_back(keyword);
        c.Values.push_back(o->val);
    }
    PQconninfoFree(options);
    // Must come before the defaults are added: they would fill Keywords and make a string that
    // names nothing, or only a password, look Usable().
    if (c.Keywords.empty()) return c;
    // Built before the defaults too, so it shows only what the string itself gave.
    for (std::size_t i = 0; i < c.Keywords.size(); ++i)
        c.Display += (i ? " " : "") + c.Keywords[i] + "=" + Quoted(c.Values[i]);
    if (!applicationName) {
        c.Keywords.emplace_back("application_name");
        c.Values.emplace_back("qzdownsys");
    }
    // A server that stops answering in the middle of a transaction ends it within this time,
    // rather than at the operating system's TCP time-out.
    if (!userTimeout) {
        c.Keywords.emplace_back("tcp_user_timeout");
        c.Values.emplace_back("15000");
    }
    return c;
}

std::unique_ptr<FleetDatabase> FleetDatabase::Connect(const FleetConnection& connection,
                                                      std::chrono::milliseconds timeout,
                                                      std::string& error) {
    if (!connection.Usable()) {
        error = connection.Error.empty() ? "no database named" : connection.Error;
        return nullptr;
    }
    // These arrays only borrow the strings of `connection`; libpq wants both ended by a null
    // pointer.
    std::vector<const char*> keywords, values;
    for (std::size_t i = 0; i < connection.Keywords.size(); ++i) {
        keywords.push_back(connection.Keywords[i].c_str());
        values.push_back(connection.Values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
    // The object owns the connection from here on, so each later early return closes it through
    // the destructor.
    std::unique_ptr<FleetDatabase> db(conn ? new FleetDatabase(conn) : nullptr);
    if (!db || PQstatus(conn) == CONNECTION_BAD) {
        error = ErrorText(conn);
        if (!db) PQfinish(conn);
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are no news to a station.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // The deadline covers the handshake; the statements after it are blocking calls.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // libpq's rule for a started connection is to wait for writing before the first PQconnectPoll.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            error = ErrorText(conn);
            return nullptr;
        }
        // Worked out anew each round, so several round trips or interrupted waits share one time
        // limit. Less than a whole millisecond is cut to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "no answer within " + std::to_string(timeout.count()) + " ms";
            return nullptr;
        }
        // The socket is asked for each time because libpq may change it between polls, for example
        // when it goes on to another address.
        pollfd p{PQsocket(conn),
                 static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // A wait cut short by a signal or by the time limit goes round again, and the check above
        // decides whether to go on.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            error = "poll failed";
            return nullptr;
        }
        if (ready > 0 || p.fd < 0) status = PQconnectPoll(conn);
    }
    // A statement of a database that has stopped working ends rather than hang the uploader.
    if (std::string e = db->ExecCommand("SET statement_timeout = 30000"); !e.empty()) {
        error = e;
        return nullptr;
    }
    // Runs after the statement limit is set, so waiting for another station's migration lock is
    // bounded by it as well.
    if (std::string e = db->Migrate(); !e.empty()) {
        error = "the fleet database's schema: " + e;
        return nullptr;
    }
    return db;
}

FleetDatabase::~FleetDatabase() {
    PQfinish(conn_);
}

// Reads the state libpq last noticed and sends nothing, so a dead link shows only after a call has
// failed on it.
bool FleetDatabase::Good() const {
    return PQstatus(conn_) == CONNECTION_OK;
}

// Uses PQexec, which accepts several statements in one string, as the first migration needs. If
// one fails, the rest are not run and its error is returned.
std::string FleetDatabase::ExecCommand(const char* sql) {
    Result r(PQexec(conn_, sql));
    const ExecStatusType s = r.Status();
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return {};
    return ErrorText(conn_);
}

// Gives 0 for an empty version table and also when the query fails. Inside Migrate a failed query
// has aborted the transaction, so the next step fails too and nothing is applied.
int FleetDatabase::SchemaVersion() {
    Result r(PQexec(conn_, "SELECT COALESCE(MAX(version), 0) FROM qz_schema_version"));
    if (r.Status() != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return 0;
    return std::stoi(r.Value(0, 0));
}

// All steps and their version rows share one transaction, so a failure undoes the lot. The version
// is read after the lock is taken: a station that waited sees what the other one applied. The lock
// belongs to the transaction and ends with its commit or rollback.
std::string FleetDatabase::Migrate() {
    if (std::string e = ExecCommand("BEGIN"); !e.empty()) return e;
    auto fail = [this](std::string e) {
        ExecCommand("ROLLBACK");
        return e;
    };
    for (const char* sql : {kMigrationLock,
                            "CREATE TABLE IF NOT EXISTS qz_schema_version (version integer NOT "
                            "NULL, applied_utc timestamptz NOT NULL DEFAULT now())"}) {
        if (std::string e = ExecCommand(sql); !e.empty()) return fail(e);
    }
    const int version = SchemaVersion();
    // An older program must not write to a schema it does not know.
    if (version > kSchemaVersion)
        return fail("its version " + std::to_string(version) + " is newer than this program's " +
                    std::to_string(kSchemaVersion));
    // From version 0 this runs entries 0 and 1 and records 1 and 2; from version 1 only entry 1
    // runs; at version 2 nothing does.
    for (int v = version; v < kSchemaVersion; ++v) {
        if (std::string e = ExecCommand(kMigrations[static_cast<std::size_t>(v)]); !e.empty())
            return fail(e);
        const std::string number = std::to_string(v + 1);
        const char* params[] = {number.c_str()};
        Result r(PQexecParams(conn_, "INSERT INTO qz_schema_version (version) VALUES ($1::integer)",
                              1, nullptr, params, nullptr, nullptr, 0));
        if (r.Status() != PGRES_COMMAND_OK) return fail(ErrorText(conn_));
    }
    return ExecCommand("COMMIT");
}

std::string FleetDatabase::Upload(const std::vector<RunRow>& rows,
                                  const std::function<bool(UploadStage, std::size_t)>& hook) {
    if (rows.empty()) return {};
    // A prepared statement lives as long as its connection, and this object keeps one connection
    // for life, so once is enough.
    if (!prepared_) {
        Result r(PQprepare(conn_, "qz_insert_run", kInsertRun, kInsertParams, nullptr));
        if (r.Status() != PGRES_COMMAND_OK) return ErrorText(conn_);
        prepared_ = true;
    }
    if (std::string e = ExecCommand("BEGIN"); !e.empty()) return e;
    // On a broken connection there is nobody to send ROLLBACK to; the server drops the open
    // transaction itself.
    auto fail = [this](std::string e) {
        if (Good()) ExecCommand("ROLLBACK");
        return e;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (hook && !hook(UploadStage::BeforeRow, i)) return fail("upload ended");
        const RunRow& row = rows[i];
        // Numbers need text buffers that outlive the call below, since params holds only pointers.
        // A duration of 12.5 is sent as "12.500000".
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.6f", row.DurationSeconds);
        const std::string seq = std::to_string(row.Seq);
        const std::string programmed = std::to_string(row.BytesProgrammed);
        const std::string skipped = std::to_string(row.BytesSkipped);
        const std::string attempt = std::to_string(row.Attempt);
        // In the order of $1 to $26 in kInsertRun; many neighbours are plain text, so a swap would
        // go in without an error.
        const std::array<const char*, kInsertParams> params = {
            row.RunId.c_str(),         row.StationHost.c_str(),
            row.StationName.c_str(),   seq.c_str(),
            row.Position.c_str(),      row.Device.c_str(),
            row.AdapterSerial.c_str(), row.Operator.c_str(),
            row.JobName.c_str(),       row.JobVersion.c_str(),
            row.JobSha256.c_str(),     row.JobKeyId.c_str(),
            row.FileSha256.c_str(),    row.Series.c_str(),
            row.Identity.c_str(),      row.StartUtc.c_str(),
            row.EndUtc.c_str(),        duration,
            row.Outcome.c_str(),       row.Cause.c_str(),
            row.StopMessage.c_str(),   programmed.c_str(),
            skipped.c_str(),           attempt.c_str(),
            row.ToolVersion.c_str(),   row.IdentityOrigin.c_str()};
        Result r(PQexecPrepared(conn_, "qz_insert_run", kInsertParams, params.data(), nullptr,
                                nullptr, 0));
        // One refused row aborts the transaction, so the whole batch is given up.
        if (r.Status() != PGRES_COMMAND_OK) return fail(ErrorText(conn_));
    }
    if (hook && !hook(UploadStage::BeforeCommit, rows.size())) return fail("upload ended");
    {
        Result r(PQexec(conn_, "COMMIT"));
        // COMMIT of a transaction that failed answers ROLLBACK.
        if (r.Status() != PGRES_COMMAND_OK) return ErrorText(conn_);
        if (std::string(PQcmdStatus(r.get())) != "COMMIT") return "the transaction was rolled back";
    }
    // The rows are already committed here, yet an error is returned: the caller then leaves them
    // unsent, and the next upload meets its own rows by run id.
    if (hook && !hook(UploadStage::AfterCommit, rows.size())) return "upload ended after commit";
    return {};
}

std::vector<RunRow> FleetDatabase::RunsBetween(std::string_view fromUtc, std::string_view toUtc,
                                               std::string& error) {
    const std::string from(fromUtc), to(toUtc);
    const char* params[] = {from.c_str(), to.c_str()};
    Result r(PQexecParams(conn_, kSelectRuns, 2, nullptr, params, nullptr, nullptr, 0));
    std::vector<RunRow> rows;
    // `error` is touched only on failure, so a caller must pass it in empty to tell "no runs" from
    // "failed".
    if (r.Status() != PGRES_TUPLES_OK) {
        error = ErrorText(conn_);
        return rows;
    }
    const int n = PQntuples(r.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        RunRow w;
        // Runs along the columns of kSelectRuns: 0 is the sequence, the loop takes 1 to 16, and
        // the duration is 17.
        int c = 0;
        w.Seq = std::stoll(r.Value(i, c++));
        for (std::string* text :
             {&w.RunId, &w.StationHost, &w.StationName, &w.Position, &w.Device, &w.AdapterSerial,
              &w.Operator, &w.JobName, &w.JobVersion, &w.JobSha256, &w.JobKeyId, &w.FileSha256,
              &w.Series, &w.Identity, &w.StartUtc, &w.EndUtc})
            *text = r.Value(i, c++);
        w.DurationSeconds = std::stod(r.Value(i, c++));
        w.Outcome = r.Value(i, c++);
        w.Cause = r.Value(i, c++);
        w.StopMessage = r.Value(i, c++);
        w.BytesProgrammed = std::stoll(r.Value(i, c++));
        w.BytesSkipped = std::stoll(r.Value(i, c++));
        w.Attempt = std::stoll(r.Value(i, c++));
        w.ToolVersion = r.Value(i, c++);
        w.IdentityOrigin = r.Value(i, c++);
        rows.push_back(std::move(w));
    }
    return rows;
}

}  // namespace qz
