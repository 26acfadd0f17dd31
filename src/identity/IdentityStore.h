// The stores of identity values: SQLite for one station, PostgreSQL for a fleet. Both keep the
// same versioned schema and hand out values by the same rules (IdentityAllocator.h); each value
// is given in one transaction, under the write lock (SQLite) or a locked row (PostgreSQL: the
// range's counter row FOR UPDATE, a list's free values FOR UPDATE SKIP LOCKED).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "IdentityAllocator.h"

namespace qz::identity {

inline constexpr int kIdentitySchemaVersion = 1;

// $XDG_STATE_HOME/qzdownsys/identities.sqlite (~/.local/state/qzdownsys/ without it).
std::filesystem::path DefaultIdentityStorePath();

// The station's store in SQLite at `path` (the folder is made, mode 0700); nothing, with what to
// do, when it cannot be opened or its schema is newer than this program's.
std::unique_ptr<IdentityAllocator> OpenSqliteIdentityStore(const std::filesystem::path& path,
                                                           std::string* whyNot);
// The fleet's store in PostgreSQL, a libpq connection string; nothing, with what to do, when the
// database cannot be reached. The string is never put into a message (it may hold a password).
std::unique_ptr<IdentityAllocator> OpenPgIdentityStore(const std::string& conninfo,
                                                       std::string* whyNot);

// The time as the stores write it: "2026-12-21T13:09:53.120Z".
std::string UtcNowText();

}  // namespace qz::identity
