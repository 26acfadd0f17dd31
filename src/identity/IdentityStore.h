// The stores of identity values: SQLite for one station (the identity tables of its runs.sqlite,
// a step of that database's versioned schema), PostgreSQL for a fleet (the same tables in their
// own versioned schema). Both hand out values by the same rules (IdentityAllocator.h); each value
// is given in one transaction, under the write lock (SQLite) or a locked row (PostgreSQL: the
// range's counter row FOR UPDATE, a list's free values FOR UPDATE SKIP LOCKED).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "IdentityAllocator.h"

namespace qz::identity {

// The fleet database's identity schema.
inline constexpr int kIdentitySchemaVersion = 1;

// The station's store: its runs.sqlite ($XDG_STATE_HOME/qzdownsys/, ~/.local/state/qzdownsys/
// without it).
std::filesystem::path DefaultIdentityStorePath();
// Where a station kept its identities in a file of their own before: identities.sqlite beside
// the store.
std::filesystem::path EarlierIdentityStorePath(const std::filesystem::path& store);

// The station's store in SQLite at `path` (the folder is made, mode 0700); nothing, with what to
// do, when it cannot be opened or its schema is newer than this program's. The values of an
// earlier store of its own beside it are taken over once, in one transaction, and that file is
// marked so that no program hands them out from it again. Each value is drawn in one
// transaction with the start of its run (the run_start table).
std::unique_ptr<IdentityAllocator> OpenSqliteIdentityStore(const std::filesystem::path& path,
                                                           std::string* whyNot);
// The fleet's store in PostgreSQL, a libpq connection string; nothing, with what to do, when the
// database cannot be reached. The string is never put into a message (it may hold a password).
std::unique_ptr<IdentityAllocator> OpenPgIdentityStore(const std::string& conninfo,
                                                       std::string* whyNot);

// The fleet's store with a lease of `leaseSize` values per range for the station `station`: the
// station keeps them in its own store (`stationStore`) and draws from them while the database
// cannot be reached; how their runs ended is reported to the database when it answers again. The
// leased values are held in the database (state leased, the lease as their run) until drawn
// and reported, or given back by ReturnLease. Nothing only when the station's store cannot be
// opened or the connection string holds a password; a database away at first is tried again at
// every draw.
std::unique_ptr<IdentityAllocator> OpenLeasedIdentityStore(
    const std::string& conninfo, const std::filesystem::path& stationStore, std::uint64_t leaseSize,
    const std::string& station, std::string* whyNot);
// Gives the station's leased values of `range` that it never drew back to the database (first
// reporting the runs of those it drew); how many. Nothing, with why, when the database cannot be
// reached.
std::optional<std::uint64_t> ReturnLease(const std::string& conninfo,
                                         const std::filesystem::path& stationStore,
                                         const IdentityRange& range, std::string* whyNot);

// The time as the stores write it: "2026-12-21T13:09:53.120Z".
std::string UtcNowText();

}  // namespace qz::identity
