// The fleet's shared PostgreSQL database, through libpq: the connection string of the settings
// file without any password in it, a connection made within a time limit, its own versioned
// schema, the upload of runs in one transaction and the rows for reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RunRow.h"

struct pg_conn;

namespace qz {

// A libpq connection string taken apart. A password in it is left out: libpq's own means
// (~/.pgpass, PGPASSFILE, a service file) give the password.
struct FleetConnection {
    std::vector<std::string> Keywords;
    std::vector<std::string> Values;
    std::string Display;           // the options as "key=value ...", never with a password
    bool PasswordLeftOut = false;  // the string held a password, which is not used
    std::string Error;             // the string cannot be read; empty when it can
    bool Usable() const { return Error.empty() && !Keywords.empty(); }
};

FleetConnection ParseFleetConnection(std::string_view conninfo);

// Where an upload stands, for the fault tests: before each row, before the commit, after the
// commit (before the rows are marked sent locally).
enum class UploadStage { BeforeRow, BeforeCommit, AfterCommit };

class FleetDatabase {
  public:
    static constexpr int kSchemaVersion = 2;

    // Connects without blocking longer than `timeout`, and brings the schema up to date. Nothing,
    // with `error` set, when the database cannot be reached or refuses.
    static std::unique_ptr<FleetDatabase> Connect(const FleetConnection& connection,
                                                  std::chrono::milliseconds timeout,
                                                  std::string& error);
    ~FleetDatabase();
    FleetDatabase(const FleetDatabase&) = delete;
    FleetDatabase& operator=(const FleetDatabase&) = delete;

    // The runs in one transaction, each once by its run id (a run already there stays as it
    // is). `hook` (tests) may end the upload at a stage by answering false. Empty when the
    // transaction committed, else what went wrong; then nothing of it is in the database.
    std::string Upload(const std::vector<RunRow>& rows,
                       const std::function<bool(UploadStage, std::size_t)>& hook = {});
    // The runs that started in [fromUtc, toUtc), in start order; `error` set when that fails.
    std::vector<RunRow> RunsBetween(std::string_view fromUtc, std::string_view toUtc,
                                    std::string& error);
    int SchemaVersion();
    // The connection is still good.
    bool Good() const;
    pg_conn* Handle() { return conn_; }

  private:
    explicit FleetDatabase(pg_conn* conn) : conn_(conn) {}
    std::string Migrate();
    std::string ExecCommand(const char* sql);

    pg_conn* conn_ = nullptr;
    bool prepared_ = false;
};

}  // namespace qz
