#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "SqlConnection.h"

namespace qz::sql {

namespace {

class SqliteConnection : public SqlConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    // The v2 close tolerates statements a borrower of the handle has not finalized yet: SQLite
    // then frees the database with the last of them.
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    SqlResult Exec(std::string_view sql, const std::vector<std::string>& params) override {
        SqlResult result;
        const char* rest = sql.data();
        const char* const end = sql.data() + sql.size();
        while (rest < end) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail) !=
                SQLITE_OK) {
                result.Error = sqlite3_errmsg(db_);
                return result;
            }
            // SQLite compiles only the first statement and points the tail behind it, so "A; B"
            // takes two rounds. If B fails, what A did stays unless a transaction is rolled back.
            rest = tail;
            if (stmt == nullptr) continue;  // only blanks or a comment were left
            for (std::size_t k = 0; k < params.size(); ++k) {
                std::string name(1, '$');
                name += std::to_string(k + 1);
                const int at = sqlite3_bind_parameter_index(stmt, name.c_str());
                // Index 0 means this statement does not name the parameter. With two params and a
                // statement using only $2, $1 is skipped.
                if (at > 0)
                    sqlite3_bind_text(stmt, at, params[k].c_str(),
                                      static_cast<int>(params[k].size()), SQLITE_TRANSIENT);
            }
            int rc = 0;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                SqlRow row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const auto* text = sqlite3_column_text(stmt, c);
                    // SQL NULL becomes an empty optional, distinct from an empty string.
                    if (text == nullptr)
                        row.emplace_back();
                    else
                        row.emplace_back(reinterpret_cast<const char*>(text));
                }
                result.Rows.push_back(std::move(row));
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) {
                result.Error = sqlite3_errmsg(db_);
                return result;
            }
            result.Changed = sqlite3_changes(db_);
        }
        result.Ok = true;
        return result;
    }

    // The write lock at once: two stations' processes never both read the same next value.
    SqlResult Begin() override { return Exec("BEGIN IMMEDIATE", {}); }
    bool IsPostgres() const override { return false; }
    bool Lost() override { return false; }
    sqlite3* Handle() { return db_; }

  private:
    sqlite3* db_;
};

}  // namespace

sqlite3* SqliteHandle(SqlConnection& connection) {
    auto* sqlite = dynamic_cast<SqliteConnection*>(&connection);
    return sqlite != nullptr ? sqlite->Handle() : nullptr;
}

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string* whyNot) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if (whyNot != nullptr)
            *whyNot = "cannot open " + path + ": " +
                      (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // A failed open can still leave a handle to release; its message had to be read first.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 30000);
    // From here the connection owns the handle, so the early return below closes it too.
    auto connection = std::make_unique<SqliteConnection>(db);
    // Switching to WAL takes the file for itself, which the busy timeout does not wait for: a
    // store that several processes open at once is tried again for a while (and used as it is
    // after that: the locks hold in either journal mode).
    SqlResult setup = connection->Exec("PRAGMA synchronous=FULL", {});
    for (int attempt = 0; setup.Ok && attempt < 200; ++attempt) {
        const SqlResult mode = connection->Exec("PRAGMA journal_mode=WAL", {});
        if (mode.Ok) break;
        // An error other than busy lands in setup and ends the loop; busy alone retries, 200 times
        // 50 ms, about 10 seconds of pauses.
        if (sqlite3_errcode(db) != SQLITE_BUSY) setup = mode;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!setup.Ok) {
        if (whyNot != nullptr) *whyNot = "cannot use " + path + ": " + setup.Error;
        return nullptr;
    }
    return connection;
}

}  // namespace qz::sql
