// The shell's answer to a run that stopped before its erase over an unfinished run of its
// device: continue one of the waiting runs, or give one up.
#include <algorithm>

#include "Station.h"
#include "config/Text.h"

namespace qz {

StartResult Station::ContinueRun(std::size_t index, const std::string& runId) {
    Position& p = at(index);
    if (p.control_.Running()) return StartResult::Started;
    const std::vector<InterruptedRun> waiting = p.waiting_;
    const auto chosen =
        std::find_if(waiting.begin(), waiting.end(),
                     [&runId](const InterruptedRun& r) { return r.RunId == runId; });
    std::string refusal;
    std::optional<RunPlan> plan = chosen != waiting.end() ? MakePlan(p, refusal) : std::nullopt;
    if (plan) {
        // The journal is read again: the run must still be unfinished there.
        const auto found =
            std::find_if(plan->Unfinished.begin(), plan->Unfinished.end(),
                         [&runId](const InterruptedRun& r) { return r.RunId == runId; });
        if (found == plan->Unfinished.end()) {
            plan.reset();
        } else if (plan->Unfinished.size() == 1) {
            // As --resume: the device's only unfinished run.
            plan->Resume = true;
            plan->Interrupted = *found;
        } else {
            // As --identity HEX: the identity names the run, never another controller's.
            plan->IdentityOverride = found->Identity;
            plan->Interrupted = *found;
        }
    }
    if (!plan) {
        p.waiting_.clear();
        p.lastRefusal_ = "the identity journal " +
                         (p.journal_ ? p.journal_->path().string() : std::string("-")) +
                         " holds no unfinished run " + runId;
        // In the position's log, where the shell shows it.
        p.session_.log.AddMessage(p.lastRefusal_ + std::string(kCrLf));
        PresenterOf(index).LineChanged(index);
        return StartResult::FileOpenFailed;
    }
    return StartRun(index, std::move(plan), true);
}

std::string Station::DiscardRun(std::size_t index, const std::string& runId) {
    Position& p = at(index);
    if (!p.journal_) return "no identity journal";
    const std::string error = qz::DiscardRun(p.journal_->path(), runId);
    if (!error.empty()) return error;
    std::erase_if(p.waiting_, [&runId](const InterruptedRun& r) { return r.RunId == runId; });
    PresenterOf(index).LineChanged(index);
    return {};
}

}  // namespace qz
