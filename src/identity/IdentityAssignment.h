// A run's identity from start to end, over an allocator: the value offered before the port
// opens, the one the controller takes before its erase, and what becomes of it when the run
// ends. The executor's facts come in as plain values, so this knows no link and no port.
#pragma once

#include <optional>
#include <string>

#include "IdentityAllocator.h"

namespace qz::identity {

struct Offered {
    std::optional<Grant> grant;
    std::string refusal;  // why the run must not start (nothing erased yet); empty otherwise
};

// Before the port opens. `given` is an identity the run goes with already (the operator's own, or
// a cut-off run's kept in the identity journal): a value of the range is taken for this run
// (kept or resumed), any other is left to the run without a value of the store. Otherwise the
// next value is drawn: the factory download writes it into the run's image; the normal download
// offers it and puts it in only when the controller's identity page reads blank.
Offered OfferIdentity(IdentityAllocator& store, const IdentityRange& range,
                      const std::optional<Identity>& given, const Drawer& drawer);

// The normal download knows the identity the controller keeps (`known`), before its erase. The
// grant the run then holds: the offered one when the controller took it; a value of the range
// that the controller carries (taken for the run; the offered value goes back); nothing for an
// identity outside the range (the offered value goes back). A store that cannot record it is
// said in `problem`.
std::optional<Grant> TakeKnownIdentity(IdentityAllocator& store, const IdentityRange& range,
                                       const std::optional<Grant>& offered, const Identity& known,
                                       const Drawer& drawer, std::string* problem);

// How a run ended, as far as its identity goes.
struct RunEnd {
    bool Finished = false;  // the run's last page went in
    bool ReadBack = false;  // and every page, the identity page with them, read back right
    bool Written = false;   // the run got as far as programming: the value may be on the flash
};

// The grant's value when the run ended: committed when it read back right, programmed when it
// finished without a read-back, else burned or released by `policy` (released when it was never
// written). Empty on success, else what the store said.
std::string FinishIdentity(IdentityAllocator& store, const Grant& grant, const std::string& runId,
                           const RunEnd& end, FailPolicy policy);

}  // namespace qz::identity
