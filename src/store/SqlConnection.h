// The one database client of the stores: statements with bound parameters, every value passed
// and returned as text, over SQLite (the station's runs.sqlite: its runs and its identities) and
// PostgreSQL (the fleet). One connection serves one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qz::sql {

using SqlRow = std::vector<std::optional<std::string>>;

struct SqlResult {
    bool Ok = false;
    std::string Error;
    std::vector<SqlRow> Rows;
    std::int64_t Changed = 0;  // rows inserted, updated or deleted
};

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    // `sql` names its parameters $1, $2, ... (each bound as text); nothing is ever spliced in.
    virtual SqlResult Exec(std::string_view sql, const std::vector<std::string>& params = {}) = 0;
    // Opens a transaction that holds the write lock from its start where the engine has one.
    virtual SqlResult Begin() = 0;
    virtual bool IsPostgres() const = 0;
    // The connection was lost (and could not be made again).
    virtual bool Lost() = 0;
};

// SQLite at `path` (made when missing, in WAL mode, with a busy timeout): nothing, with why, when
// the file cannot be opened.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string* whyNot);
// The SQLite handle under a connection OpenSqlite made (prepared statements kept across calls);
// nothing for any other connection.
sqlite3* SqliteHandle(SqlConnection& connection);
// PostgreSQL through libpq's connection string (passwords from libpq's own means: .pgpass, a
// service file); nothing, with libpq's message, when it cannot be reached.
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& conninfo, std::string* whyNot);
// The connection string (a key=value list or a URI) names a password.
bool ConninfoHoldsPassword(const std::string& conninfo);

}  // namespace qz::sql
