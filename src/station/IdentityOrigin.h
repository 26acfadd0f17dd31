// Where the identity a controller goes on with comes from: its own (kept), the next value of the
// released job's range (drawn), the value of its cut-off run in the identity journal (resumed),
// the operator's (given), or, in a factory download without an identity source, the system
// file's (file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/IdentityAllocator.h"
#include "protocol/RunPlan.h"

namespace qz {

enum class IdentityOrigin {
    Unknown,  // not known yet: the run did not get as far
    Kept,
    Drawn,
    Resumed,
    Given,
    File,
};

// The origin's name in records, events and the results store: "kept", "drawn", "resumed",
// "given", "file"; empty for Unknown.
const char* IdentityOriginName(IdentityOrigin origin);
// The origin of a name; Unknown for an empty or unknown name (a record of an older program).
IdentityOrigin ParseIdentityOrigin(std::string_view name);

// The origin of the identity `identity` (16 hexadecimal digits) a run of `plan` goes on with,
// `grant` the released job's value the run holds, if any. A factory download without a value
// programs the file's identity.
IdentityOrigin OriginOfIdentity(const RunPlan& plan, const std::string& identity,
                                const std::optional<identity::GrantOrigin>& grant);

}  // namespace qz
