/*
 * Translates identity origins to and from their names and works out which one applies to a run.
 * Both lookups walk the same table, so a name written by one is read back by the other. A run's
 * origin follows from its plan, its grant and the identity it goes on with.
 */
#include "IdentityOrigin.h"

#include <array>
#include <utility>

#include "config/HexNumber.h"

namespace qz {

namespace {

// Unknown has no row, so its name is the empty string, which parses back to Unknown.
constexpr std::array<std::pair<IdentityOrigin, const char*>, 5> kNames = {{
    {IdentityOrigin::Kept, "kept"},
    {IdentityOrigin::Drawn, "drawn"},
    {IdentityOrigin::Resumed, "resumed"},
    {IdentityOrigin::Given, "given"},
    {IdentityOrigin::File, "file"},
}};

IdentityOrigin OfGrant(identity::GrantOrigin grant) {
    switch (grant) {
        case identity::GrantOrigin::Drawn:
            return IdentityOrigin::Drawn;
        case identity::GrantOrigin::Kept:
            return IdentityOrigin::Kept;
        case identity::GrantOrigin::Resumed:
            return IdentityOrigin::Resumed;
    }
    return IdentityOrigin::Kept;
}

}  // namespace

const char* IdentityOriginName(IdentityOrigin origin) {
    for (const auto& [o, name] : kNames)
        if (o == origin) return name;
    return "";
}

IdentityOrigin ParseIdentityOrigin(std::string_view name) {
    for (const auto& [o, n] : kNames)
        if (name == n) return o;
    return IdentityOrigin::Unknown;
}

IdentityOrigin OriginOfIdentity(const RunPlan& plan, const std::string& identity,
                                const std::optional<identity::GrantOrigin>& grant) {
    if (plan.mode == DownloadMode::Factory) return grant ? OfGrant(*grant) : IdentityOrigin::File;
    // A drawn or resumed grant settles it. A kept one falls through, since the same value may be
    // the operator's or the cut-off run's.
    if (grant && *grant != identity::GrantOrigin::Kept) return OfGrant(*grant);
    const auto is = [&identity](const IdentityBytes& bytes) {
        return HexBytes(bytes.data(), bytes.size()) == identity;
    };
    if (plan.IdentityOverride && is(*plan.IdentityOverride)) return IdentityOrigin::Given;
    if (plan.Resume && plan.Interrupted && is(plan.Interrupted->Identity))
        return IdentityOrigin::Resumed;
    return IdentityOrigin::Kept;
}

}  // namespace qz
