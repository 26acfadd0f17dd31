/*
 * Turns the figures of an identity source, and a tile's identity, into the lines the station view
 * shows. ReadIdentitySupply takes one snapshot and IdentitySupplyText words it, where an empty
 * Problem or Next decides the wording; TileIdentityText joins label, identity and origin word.
 */
#include "IdentitySupply.h"

#include "StationView.h"
#include "station/JobIdentities.h"

namespace qz::app {

std::optional<IdentitySupply> ReadIdentitySupply(Station& station, const Session& session) {
    const std::shared_ptr<release::JobIdentities> ids =
        release::JobIdentities::Of(station, session);
    if (!ids) return std::nullopt;
    IdentitySupply supply;
    const std::optional<identity::RangeStatus> status = ids->Left(&supply.Problem);
    // Both figures stay 0 here and Problem is as Left set it, whereas the nullopt above means
    // there is no identity source at all.
    if (!status) return supply;
    supply.Left = status->Left;
    supply.Count = status->Count;
    // Next stays empty once Left is 0, even if the status still carries a value, because
    // IdentitySupplyText takes the empty string as used up.
    if (status->Next && status->Left > 0) supply.Next = identity::IdentityHex(*status->Next);
    return supply;
}

QString IdentitySupplyText(const StationTexts& t, const IdentitySupply& supply) {
    if (!supply.Problem.empty()) return t.IdentityAway + QString::fromStdString(supply.Problem);
    const QString left = t.IdentityLeft.arg(supply.Left).arg(supply.Count);
    if (supply.Next.empty()) return t.IdentityUsedUp + QStringLiteral(" · ") + left;
    return t.IdentityNext + QString::fromStdString(supply.Next) + QStringLiteral(" · ") + left;
}

QString IdentityOriginWord(const StationTexts& t, IdentityOrigin origin) {
    switch (origin) {
        case IdentityOrigin::Unknown:
            return {};
        case IdentityOrigin::Kept:
            return t.OriginKept;
        case IdentityOrigin::Drawn:
            return t.OriginDrawn;
        case IdentityOrigin::Resumed:
            return t.OriginResumed;
        case IdentityOrigin::Given:
            return t.OriginGiven;
        case IdentityOrigin::File:
            return t.OriginFile;
    }
    return {};
}

QString TileIdentityText(const StationTexts& t, const TileView& tile) {
    const QString word = IdentityOriginWord(t, tile.Origin);
    if (tile.Identity.empty() && word.isEmpty()) return {};
    QString text = t.Identity;
    if (!tile.Identity.empty()) text += QStringLiteral(" ") + QString::fromStdString(tile.Identity);
    // The dot parts the word from an identity; behind the bare label a blank is enough.
    if (!word.isEmpty())
        text += (tile.Identity.empty() ? QStringLiteral(" ") : QStringLiteral(" · ")) + word;
    return text;
}

}  // namespace qz::app
