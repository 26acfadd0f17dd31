// qzreport --identities: which identity went to which controller (its port), station and run,
// with its state, and per range how many values were committed, burned, released, leased or are
// still in a run; as a table, CSV or JSON like the run figures.
#pragma once

#include <string>
#include <vector>

#include "identity/IdentityAllocator.h"

namespace qz::report {

// How a range's values stand, from the values a store holds.
struct RangeCounts {
    std::string RangeKey;
    int Committed = 0;
    int Burned = 0;
    int Released = 0;
    int InRun = 0;   // reserved, programmed or verified: a run holds it, or a cut-off one did
    int Leased = 0;  // held by a station's lease, not yet drawn there (or not yet reported)
};
std::vector<RangeCounts> CountByRange(const std::vector<identity::ValueRecord>& values);

std::string IdentitiesTable(const std::vector<identity::ValueRecord>& values);
std::string IdentitiesCsv(const std::vector<identity::ValueRecord>& values);
std::string IdentitiesJson(const std::vector<identity::ValueRecord>& values);

}  // namespace qz::report
