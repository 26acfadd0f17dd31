#include "ResumeOptions.h"

#include <iostream>

#include "QzDown.h"
#include "engine/IdentityJournaling.h"

namespace qz::cli {

std::string ApplyResumeOptions(RunPlan& plan, const CliOptions& options,
                               const std::filesystem::path& journal) {
    AddInterruptedRun(plan, journal);
    if (!options.Resume && !options.Identity) return {};
    const std::string option = options.Resume ? "--resume" : "--identity";
    if (!IsBootMode(plan.series)) return option + " serves QZ1, QZ2 and QZ4 only";
    plan.Resume = options.Resume;
    if (options.Identity) {
        plan.IdentityOverride = ParseIdentityHex(*options.Identity);
        // The identity names the run it continues; another controller's run is never taken.
        plan.Interrupted.reset();
        if (plan.IdentityOverride) ChooseInterruptedRun(plan, *plan.IdentityOverride);
    }
    if (options.Resume && plan.Unfinished.empty() && !plan.IdentityOverride &&
        options.ControllerCount() == 1)
        return "--resume: the identity journal " + journal.string() +
               " holds no unfinished download of " + plan.Device;
    return {};
}

int DiscardRunCommand(const std::string& runId) {
    const std::filesystem::path journal = DefaultIdentityJournalPath();
    std::string summary;
    const std::string error = DiscardRun(journal, runId, &summary);
    if (!error.empty()) {
        std::cerr << "qzdown: --discard-run: " << error << std::endl;
        return kExitRefused;
    }
    std::cout << "Discarded " << summary << " (identity journal " << journal.string() << ")"
              << std::endl;
    return kExitFinished;
}

}  // namespace qz::cli
