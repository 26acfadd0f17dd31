/*
 * Adds the journal's interrupted run and the command line's resume choice to a run plan, refusing
 * combinations that the plan's series or the journal cannot serve.
 */
#include "ResumeOptions.h"

#include "engine/IdentityJournaling.h"

namespace qz::cli {

std::string ApplyResumeOptions(RunPlan& plan, const CliOptions& options,
                               const std::filesystem::path& journal) {
    AddInterruptedRun(plan, journal);
    if (!options.Resume && !options.Identity) return {};
    const std::string option = options.Resume ? "--resume" : "--identity";
    if (!IsBootMode(plan.series)) return option + " serves QZ1, QZ2 and QZ4 only";
    plan.Resume = options.Resume;
    if (options.Identity) plan.IdentityOverride = ParseIdentityHex(*options.Identity);
    // An identity override stands in for the journal entry, so --resume passes without one.
    if (options.Resume && !plan.Interrupted && !plan.IdentityOverride)
        return "--resume: the identity journal " + journal.string() +
               " holds no interrupted download of " + plan.Device;
    return {};
}

}  // namespace qz::cli
