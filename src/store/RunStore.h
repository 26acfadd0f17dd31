// The station's own results store: every run in an SQLite database beside the JSON-lines record,
// committed before the run's result is shown, and marked once the fleet database has it; the same
// database keeps the station's identity values (identity/IdentityStore.h). The connection is the
// stores' one client (SqlConnection.h); a Transaction groups several statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RunRow.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qz::sql {
class SqlConnection;
}

namespace qz {

// $XDG_STATE_HOME/qzdownsys/runs.sqlite, or ~/.local/state/qzdownsys/runs.sqlite when the
// variable is unset, empty or not an absolute path.
std::filesystem::path DefaultRunStorePath();

class RunStore {
  public:
    // The schema version this program writes; an older database is migrated on opening.
    // Version 2 brought the identity tables, version 3 the identity's origin in the run row.
    static constexpr int kSchemaVersion = 3;

    // Opens (and makes, with its folder, mode 0700) the database at `path` in WAL mode and
    // brings its schema up to date. Nothing, and `error` set, when that fails; a database of a
    // newer schema than this program knows is refused. A statement waits up to `busyMs` for
    // another writer.
    static std::unique_ptr<RunStore> Open(const std::filesystem::path& path, std::string& error,
                                          int busyMs = 10000);
    ~RunStore();
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    // BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
    class Transaction {
      public:
        explicit Transaction(RunStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool Begun() const { return begun_; }
        // Empty on success, else what went wrong.
        std::string Commit();

      private:
        RunStore& store_;
        bool begun_ = false;
        bool done_ = false;
    };

    // Adds the run: gives it its local number and its attempt number (the runs of the same
    // identity before it, plus one), in one transaction. Empty on success, else what went wrong.
    std::string Add(RunRow& row);
    // The runs not yet in the fleet database, oldest first, at most `limit`.
    std::vector<RunRow> Unsent(int limit);
    // The runs with these local numbers are in the fleet database.
    std::string MarkSent(const std::vector<std::int64_t>& seqs);
    std::int64_t UnsentCount();
    // The runs that started in [fromUtc, toUtc) (texts as in RunRow::StartUtc), in start order.
    std::vector<RunRow> RunsBetween(std::string_view fromUtc, std::string_view toUtc);
    // The schema version of the open database.
    int SchemaVersion();

    // The last error of the connection, in words.
    std::string LastError() const;
    // A statement without values (schema, pragmas). Empty on success.
    std::string Exec(const char* sql);
    sqlite3* Handle() { return db_; }
    sql::SqlConnection& Connection() { return *connection_; }

  private:
    explicit RunStore(std::unique_ptr<sql::SqlConnection> connection);
    std::string Migrate();

    std::unique_ptr<sql::SqlConnection> connection_;
    sqlite3* db_ = nullptr;
};

}  // namespace qz
