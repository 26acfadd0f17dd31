// --resume and --identity: what the identity journal and the command line add to a run plan.
#pragma once

#include <filesystem>
#include <string>

#include "CliOptions.h"
#include "protocol/RunPlan.h"

namespace qz::cli {

// The device's interrupted run from `journal` (always, so that the link can name it), and the
// resume or the explicit identity of the command line. Empty when the run can start, else why
// it cannot.
std::string ApplyResumeOptions(RunPlan& plan, const CliOptions& options,
                               const std::filesystem::path& journal);

}  // namespace qz::cli
