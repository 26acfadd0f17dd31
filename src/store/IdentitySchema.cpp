/*
 * Holds the table definitions for identity values as lists of single statements. IdentityTables
 * serves both engines, StationIdentityTables adds the station's own tables. The statements have no
 * IF NOT EXISTS, so a second run on the same database fails, and a caller must apply them once.
 */
#include "IdentitySchema.h"

namespace qz::sql {

std::vector<std::string> IdentityTables(bool postgres) {
    // The self-numbering key is the only part that differs between the engines.
    const std::string serial =
        postgres ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    // Order matters, as the index needs its table first. The primary key on identity allows one
    // row per value, while identity_event may hold many for it.
    return {
        "CREATE TABLE identity_range (range_key TEXT PRIMARY KEY, value_count BIGINT NOT NULL,"
        " next_index BIGINT NOT NULL, created_utc TEXT NOT NULL)",
        "CREATE TABLE identity_value (identity TEXT PRIMARY KEY, range_key TEXT NOT NULL,"
        " idx BIGINT NOT NULL, state TEXT NOT NULL, run_id TEXT NOT NULL DEFAULT '',"
        " station TEXT NOT NULL DEFAULT '', device TEXT NOT NULL DEFAULT '',"
        " job_name TEXT NOT NULL DEFAULT '', job_version TEXT NOT NULL DEFAULT '',"
        " updated_utc TEXT NOT NULL, draws BIGINT NOT NULL DEFAULT 0)",
        "CREATE INDEX identity_value_by_range ON identity_value (range_key, state, idx)",
        "CREATE TABLE identity_event (" + serial +
            ", identity TEXT NOT NULL, state TEXT NOT NULL, run_id TEXT NOT NULL,"
            " station TEXT NOT NULL, device TEXT NOT NULL, time_utc TEXT NOT NULL)",
    };
}

std::vector<std::string> StationIdentityTables() {
    // The primary keys allow one start per run id, one takeover per source and one lease row per
    // identity.
    return {
        "CREATE TABLE run_start (run_id TEXT PRIMARY KEY, station TEXT NOT NULL,"
        " device TEXT NOT NULL, job_name TEXT NOT NULL, job_version TEXT NOT NULL,"
        " identity TEXT NOT NULL, origin TEXT NOT NULL, start_utc TEXT NOT NULL)",
        "CREATE TABLE identity_takeover (source TEXT PRIMARY KEY, values_taken BIGINT NOT NULL,"
        " taken_utc TEXT NOT NULL)",
        "CREATE TABLE identity_leased (identity TEXT PRIMARY KEY, lease_id TEXT NOT NULL,"
        " settled BIGINT NOT NULL DEFAULT 0)",
    };
}

}  // namespace qz::sql
