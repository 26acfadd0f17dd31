// The tables of the identity values, one definition for both engines: in the station's
// runs.sqlite they are a step of its schema (RunStore), in the fleet's PostgreSQL the identity
// store's own versioned schema.
#pragma once

#include <string>
#include <vector>

namespace qz::sql {

// The statements that make the identity tables: each range's counter, each value handed out with
// the run that holds it, and every change of a value's state.
std::vector<std::string> IdentityTables(bool postgres);

// The start of every run that drew or kept an identity at this station, written in the draw's
// transaction, the earlier stores taken over into this one, and the values this station leased
// from the fleet's range (SQLite only).
std::vector<std::string> StationIdentityTables();

}  // namespace qz::sql
