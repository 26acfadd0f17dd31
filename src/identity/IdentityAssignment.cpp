/*
 * Ties a run to a value of an identity store, in three calls made in order. OfferIdentity takes or
 * draws a value before the run, TakeKnownIdentity settles it against what the controller already
 * carries, and FinishIdentity records the outcome. Nothing is kept here between calls: the caller
 * carries the grant, and the run id links the steps in the store.
 */
#include "IdentityAssignment.h"

namespace qz::identity {

Offered OfferIdentity(IdentityAllocator& store, const IdentityRange& range,
                      const std::optional<Identity>& given, const Drawer& drawer) {
    Offered out;
    if (given) {
        if (!range.IndexOf(*given)) return out;
        AllocResult r = store.Adopt(range, *given, drawer);
        out.grant = r.grant;
        out.refusal = r.message;
        return out;
    }
    AllocResult r = store.Draw(range, drawer);
    out.grant = r.grant;
    out.refusal = r.message;
    return out;
}

std::optional<Grant> TakeKnownIdentity(IdentityAllocator& store, const IdentityRange& range,
                                       const std::optional<Grant>& offered, const Identity& known,
                                       const Drawer& drawer, std::string* problem) {
    if (offered && offered->Value == known) return offered;
    auto say = [&](const std::string& text) {
        if (!text.empty() && problem != nullptr) *problem = text;
    };
    // The controller keeps its own: what was offered was never written.
    if (offered && offered->Origin == GrantOrigin::Drawn)
        say(store.Fail(offered->Value, drawer.RunId, false, FailPolicy::Reuse));
    if (!range.IndexOf(known)) return std::nullopt;
    AllocResult r = store.Adopt(range, known, drawer);
    say(r.message);
    return r.grant;
}

std::string FinishIdentity(IdentityAllocator& store, const Grant& grant, const std::string& runId,
                           const RunEnd& end, FailPolicy policy) {
    if (!end.Finished) return store.Fail(grant.Value, runId, end.Written, policy);
    if (!end.ReadBack) return store.Advance(grant.Value, runId, ValueState::Programmed);
    // Verified is recorded first; if the store refuses that step, its reason is returned and no
    // commit is tried.
    if (const std::string why = store.Advance(grant.Value, runId, ValueState::Verified);
        !why.empty())
        return why;
    return store.Advance(grant.Value, runId, ValueState::Committed);
}

}  // namespace qz::identity
