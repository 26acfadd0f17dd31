// What the station view shows of a released job's identity source: the next value and how many
// are left, read from the identity store after each draw; and the short word beside a tile's
// identity that says where it came from.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "station/Station.h"

namespace qz::app {

struct StationTexts;
struct TileView;

struct IdentitySupply {
    std::string Next;  // hexadecimal, empty when no value is left
    std::uint64_t Left = 0;
    std::uint64_t Count = 0;
    std::string Problem;  // why the store's figures are not known; empty when they are
};

// The supply of the identity source of the released job that `session` holds, for the runs of
// `station`; nothing without a released job with an identity source.
std::optional<IdentitySupply> ReadIdentitySupply(Station& station, const Session& session);

// "Next identity: 0000000000001234 · 877 of 1000 left", the used-up range's warning, or why the
// store could not be asked.
QString IdentitySupplyText(const StationTexts& texts, const IdentitySupply& supply);

// The short word for an origin; empty for one not known.
QString IdentityOriginWord(const StationTexts& texts, IdentityOrigin origin);

// A tile's identity line: "Identity 0000000000001234 · new", the word alone for the file's own
// identity; empty while neither is known.
QString TileIdentityText(const StationTexts& texts, const TileView& tile);

}  // namespace qz::app
