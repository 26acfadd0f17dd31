/*
 * Keeps run rows in an SQLite database and hands them back by period or by whether they were sent
 * on. Open sets up the connection and lets Migrate bring the tables up to date before a caller
 * gets the store. A row enters through Add with sent = 0, is fetched by Unsent and leaves that
 * list through MarkSent. Add, MarkSent and Migrate each hold a Transaction of their own, so a
 * failure part-way is rolled back. They return an empty string on success and the error text
 * otherwise.
 */
#include "RunStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <random>

#include "IdentitySchema.h"
#include "SqlConnection.h"
#include "record/IdentityJournal.h"

namespace qz {

namespace {

// One prepared statement; values are bound, never written into the text.
class Statement {
  public:
    // A failed prepare leaves stmt_ null. SQLite then answers Step with an error code, neither a
    // row nor done, so a caller that checks the step's result sees the failure there.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return stmt_ != nullptr; }
    // Parameters count from 1, while the columns of the readers below count from 0.
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may go away before Step.
    void Bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, std::string_view text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
    void Bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
    int Step() { return sqlite3_step(stmt_); }
    // SQLite refuses new values on a statement that was stepped and not reset. Clearing sets the
    // parameters to NULL, so a value from the previous round cannot slip into the next.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // The text must be fetched before its byte count, because fetching may convert the value and
    // change its length. NULL reads as an empty string.
    std::string Text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    double Real(int column) const { return sqlite3_column_double(stmt_, column); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The schema, one step per version: step k brings version k-1 to k.
constexpr std::array<const char*, 1> kRunTables = {
    R"sql(
CREATE TABLE runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL UNIQUE,
  station_host TEXT NOT NULL,
  station_name TEXT NOT NULL,
  position TEXT NOT NULL,
  device TEXT NOT NULL,
  adapter_serial TEXT NOT NULL,
  operator TEXT NOT NULL,
  job_name TEXT NOT NULL,
  job_version TEXT NOT NULL,
  job_sha256 TEXT NOT NULL,
  job_key_id TEXT NOT NULL,
  file_sha256 TEXT NOT NULL,
  series TEXT NOT NULL,
  identity TEXT NOT NULL,
  start_utc TEXT NOT NULL,
  end_utc TEXT NOT NULL,
  duration_s REAL NOT NULL,
  outcome TEXT NOT NULL,
  cause TEXT NOT NULL,
  stop_message TEXT NOT NULL,
  bytes_programmed INTEGER NOT NULL,
  bytes_skipped INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  tool_version TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX runs_unsent ON runs(seq) WHERE sent = 0;
CREATE INDEX runs_start ON runs(start_utc);
CREATE INDEX runs_identity ON runs(identity);
)sql",
};

// The statements of step `version` (2 and up, after the run tables of step 1).
std::vector<std::string> MigrationStep(int version) {
    // Stays empty for a version not named below. Migrate also asks for version 1, whose tables
    // come from kRunTables.
    std::vector<std::string> step;
    if (version == 2) {
        step = sql::IdentityTables(false);
        for (std::string& s : sql::StationIdentityTables()) step.push_back(std::move(s));
    } else if (version == 3) {
        // Where the run's identity came from; rows from before say nothing.
        step.push_back("ALTER TABLE runs ADD COLUMN identity_origin TEXT NOT NULL DEFAULT ''");
    }
    return step;
}

// ReadRow reads these by position, so a change in the order or number of columns has to be made in
// both places.
constexpr const char* kRowColumns =
    "seq, run_id, station_host, station_name, position, device, adapter_serial, operator, "
    "job_name, job_version, job_sha256, job_key_id, file_sha256, series, identity, start_utc, "
    "end_utc, duration_s, outcome, cause, stop_message, bytes_programmed, bytes_skipped, attempt, "
    "tool_version, identity_origin";

RunRow ReadRow(const Statement& s) {
    RunRow r;
    int c = 0;
    r.Seq = s.Int(c++);
    r.RunId = s.Text(c++);
    r.StationHost = s.Text(c++);
    r.StationName = s.Text(c++);
    r.Position = s.Text(c++);
    r.Device = s.Text(c++);
    r.AdapterSerial = s.Text(c++);
    r.Operator = s.Text(c++);
    r.JobName = s.Text(c++);
    r.JobVersion = s.Text(c++);
    r.JobSha256 = s.Text(c++);
    r.JobKeyId = s.Text(c++);
    r.FileSha256 = s.Text(c++);
    r.Series = s.Text(c++);
    r.Identity = s.Text(c++);
    r.StartUtc = s.Text(c++);
    r.EndUtc = s.Text(c++);
    r.DurationSeconds = s.Real(c++);
    r.Outcome = s.Text(c++);
    r.Cause = s.Text(c++);
    r.StopMessage = s.Text(c++);
    r.BytesProgrammed = s.Int(c++);
    r.BytesSkipped = s.Int(c++);
    r.Attempt = s.Int(c++);
    r.ToolVersion = s.Text(c++);
    r.IdentityOrigin = s.Text(c++);
    return r;
}

std::vector<RunRow> ReadRows(Statement& s) {
    std::vector<RunRow> rows;
    while (s.Step() == SQLITE_ROW) rows.push_back(ReadRow(s));
    return rows;
}

}  // namespace

std::string NewRunUuid() {
    std::random_device device;
    std::array<unsigned char, 16> b{};
    // Each draw fills four bytes, lowest byte first.
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const unsigned v = device();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, 10: 0xA7 turns into 0x47 and 0xE5 into 0xA5. The other bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", b[i]);
        text += hex;
    }
    return text;
}

std::filesystem::path DefaultRunStorePath() {
    // Beside the identity journal, in the same state folder.
    return DefaultIdentityJournalPath().parent_path() / "runs.sqlite";
}

std::unique_ptr<RunStore> RunStore::Open(const std::filesystem::path& path, std::string& error,
                                         int busyMs) {
    std::error_code ec;
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent folder, so there is nothing to make.
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        // A folder that was already there keeps its mode; of those made here, only the innermost
        // is set to 0700.
        if (!ec) ::chmod(folder.c_str(), 0700);
    }
    std::string why;
    auto connection = sql::OpenSqlite(path.string(), &why);
    if (!connection) {
        error = "the run store: " + why;
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it. From here on each early
    // return destroys the store and its connection with it.
    std::unique_ptr<RunStore> store(new RunStore(std::move(connection)));
    // Several processes of one station may write at once; a writer waits for the other, as long
    // as its caller can afford.
    sqlite3_busy_timeout(store->db_, busyMs);
    for (const char* pragma : {"PRAGMA foreign_keys=ON"}) {
        if (std::string e = store->Exec(pragma); !e.empty()) {
            error = "the run store " + path.string() + ": " + e;
            return nullptr;
        }
    }
    if (std::string e = store->Migrate(); !e.empty()) {
        error = "the run store " + path.string() + ": " + e;
        return nullptr;
    }
    return store;
}

// db_ is taken from *connection_, which works because the class declares connection_ first.
// Swapping the two members would read an unset pointer.
RunStore::RunStore(std::unique_ptr<sql::SqlConnection> connection)
    : connection_(std::move(connection)), db_(sql::SqliteHandle(*connection_)) {}

// Defined here because the header only forward-declares SqlConnection, and the unique_ptr needs
// the full type to delete it.
RunStore::~RunStore() = default;

// Describes the connection's latest failed call, so it has to be read before another statement
// runs. In `return LastError()` the text is made before the Transaction's destructor rolls back.
std::string RunStore::LastError() const {
    return sqlite3_errmsg(db_);
}

std::string RunStore::Exec(const char* sql) {
    return connection_->Exec(sql).Error;
}

// MAX over an empty table still gives one row, holding NULL, which reads as 0. A new database is
// therefore at version 0.
int RunStore::SchemaVersion() {
    Statement s(db_, "SELECT MAX(version) FROM schema_version");
    if (!s.Ok() || s.Step() != SQLITE_ROW) return 0;
    return static_cast<int>(s.Int(0));
}

std::string RunStore::Migrate() {
    // The write lock is taken before the version is read. Of two processes opening the same new
    // file, the second waits and then finds the steps done, instead of making the tables twice.
    Transaction t(*this);
    if (!t.Begun()) return LastError();
    if (std::string e = Exec("CREATE TABLE IF NOT EXISTS schema_version ("
                             "version INTEGER NOT NULL, applied_utc TEXT NOT NULL)");
        !e.empty())
        return e;
    const int version = SchemaVersion();
    if (version > kSchemaVersion)
        return "its schema version " + std::to_string(version) + " is newer than this program's " +
               std::to_string(kSchemaVersion);
    // v is the version reached so far and v + 1 the one being made. A new database runs
    // kRunTables[0] at v = 0, then the steps for 2 and 3; one at version 1 starts with the step
    // for 2.
    for (int v = version; v < kSchemaVersion; ++v) {
        if (v < static_cast<int>(kRunTables.size())) {
            if (std::string e = Exec(kRunTables[static_cast<std::size_t>(v)]); !e.empty()) return e;
        }
        for (const std::string& statement : MigrationStep(v + 1))
            if (std::string e = Exec(statement.c_str()); !e.empty()) return e;
        Statement s(db_,
                    "INSERT INTO schema_version(version, applied_utc) "
                    "VALUES (?, strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
        s.Bind(1, static_cast<std::int64_t>(v + 1));
        if (s.Step() != SQLITE_DONE) return LastError();
    }
    // All steps become visible together. A return further up leaves the database at the version it
    // had.
    return t.Commit();
}

// IMMEDIATE takes the write lock now and not at the first write. SQLite does not nest
// transactions, so a second BEGIN fails, begun_ stays false and the destructor leaves the outer
// one alone. Add and MarkSent therefore fail when called while a Transaction is open on the same
// store.
RunStore::Transaction::Transaction(RunStore& store) : store_(store) {
    begun_ = store_.Exec("BEGIN IMMEDIATE").empty();
}

RunStore::Transaction::~Transaction() {
    if (begun_ && !done_) store_.Exec("ROLLBACK");
}

std::string RunStore::Transaction::Commit() {
    if (!begun_) return "no transaction";
    std::string e = store_.Exec("COMMIT");
    // Set on success only, so that a COMMIT that failed is still rolled back by the destructor.
    if (e.empty()) done_ = true;
    return e;
}

std::string RunStore::Add(RunRow& row) {
    Transaction t(*this);
    if (!t.Begun()) return "the run store: " + LastError();
    row.Attempt = 1;
    // Counting and inserting under one lock keeps two processes from giving out the same attempt
    // number. Two earlier rows of an identity make this run 3; a run without an identity stays at
    // 1.
    if (!row.Identity.empty()) {
        Statement count(db_, "SELECT COUNT(*) FROM runs WHERE identity = ?");
        count.Bind(1, row.Identity);
        if (count.Step() == SQLITE_ROW) row.Attempt = count.Int(0) + 1;
    }
    Statement s(
        db_,
        "INSERT INTO runs (run_id, station_host, station_name, position, device, "
        "adapter_serial, operator, job_name, job_version, job_sha256, job_key_id, "
        "file_sha256, series, identity, start_utc, end_utc, duration_s, outcome, cause, "
        "stop_message, bytes_programmed, bytes_skipped, attempt, tool_version, identity_origin) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!s.Ok()) return "the run store: " + LastError();
    // i follows the column list of the INSERT: the loop binds the texts up to end_utc, the lines
    // after it the rest. Column, placeholder and bind must change together. seq and sent are left
    // out because the database fills them.
    int i = 1;
    for (const std::string* text :
         {&row.RunId, &row.StationHost, &row.StationName, &row.Position, &row.Device,
          &row.AdapterSerial, &row.Operator, &row.JobName, &row.JobVersion, &row.JobSha256,
          &row.JobKeyId, &row.FileSha256, &row.Series, &row.Identity, &row.StartUtc, &row.EndUtc})
        s.Bind(i++, *text);
    s.Bind(i++, row.DurationSeconds);
    s.Bind(i++, row.Outcome);
    s.Bind(i++, row.Cause);
    s.Bind(i++, row.StopMessage);
    s.Bind(i++, row.BytesProgrammed);
    s.Bind(i++, row.BytesSkipped);
    s.Bind(i++, row.Attempt);
    s.Bind(i++, row.ToolVersion);
    s.Bind(i++, row.IdentityOrigin);
    // A run_id that is already stored fails here, as the column is UNIQUE.
    if (s.Step() != SQLITE_DONE) return "the run store: " + LastError();
    row.Seq = sqlite3_last_insert_rowid(db_);
    if (std::string e = t.Commit(); !e.empty()) return "the run store: " + e;
    return {};
}

// The list is also empty when the statement cannot be prepared. SQLite takes a negative limit as
// no limit.
std::vector<RunRow> RunStore::Unsent(int limit) {
    const std::string sql =
        std::string("SELECT ") + kRowColumns + " FROM runs WHERE sent = 0 ORDER BY seq LIMIT ?";
    Statement s(db_, sql.c_str());
    if (!s.Ok()) return {};
    s.Bind(1, static_cast<std::int64_t>(limit));
    return ReadRows(s);
}

std::string RunStore::MarkSent(const std::vector<std::int64_t>& seqs) {
    Transaction t(*this);
    if (!t.Begun()) return LastError();
    Statement s(db_, "UPDATE runs SET sent = 1 WHERE seq = ?");
    for (const std::int64_t seq : seqs) {
        s.Bind(1, seq);
        if (s.Step() != SQLITE_DONE) return LastError();
        // Readies the one prepared statement for the next number. A number without a row updates
        // nothing and is no error.
        s.Reset();
    }
    return t.Commit();
}

std::int64_t RunStore::UnsentCount() {
    Statement s(db_, "SELECT COUNT(*) FROM runs WHERE sent = 0");
    return s.Ok() && s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

// The times are compared as texts, which matches time order as long as bounds and rows share the
// same fixed-width UTC form. A run that starts exactly at toUtc falls into the next period, and
// seq settles equal starts. The order suits ComputeReport, which relies on it.
std::vector<RunRow> RunStore::RunsBetween(std::string_view fromUtc, std::string_view toUtc) {
    const std::string sql = std::string("SELECT ") + kRowColumns +
                            " FROM runs WHERE start_utc >= ? AND start_utc < ? ORDER BY "
                            "start_utc, seq";
    Statement s(db_, sql.c_str());
    if (!s.Ok()) return {};
    s.Bind(1, fromUtc);
    s.Bind(2, toUtc);
    return ReadRows(s);
}

}  // namespace qz
