// qzjob's identity parts: the options of make, the lines of show, and the identities command
// that lists which value went to which controller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "release/StationPolicy.h"

namespace qz::release {

// The options as given (nothing for one not given).
struct IdentityOptions {
    std::optional<std::string> Template, First, Last, Step, List, Policy;
};

// The identity source the options ask for: nothing without any of them; a command-line error in
// `usageError`.
std::optional<identity::IdentitySource> IdentityFromOptions(const IdentityOptions& o,
                                                            std::string* usageError);

// show: the job's identity source, and for a list whether its file is there and the one named.
std::string IdentityShowLines(const LoadedJob& job);

// Where the values are kept: the station's SQLite store unless a PostgreSQL connection string is
// given.
struct StoreChoice {
    std::filesystem::path Sqlite;
    std::string Postgres;
};

// identities: every value of the job's range that a store holds, with its state, run, station and
// controller, then how many are left. The exit status.
int ListIdentities(const LoadedJob& job, const StoreChoice& store);

// identities --return-lease: the values of the job's range that this station (its store,
// `store.Sqlite`) leased from the database `store.Postgres` and never drew go back to it. The exit
// status.
int ReturnLeasedIdentities(const LoadedJob& job, const StoreChoice& store);

}  // namespace qz::release
