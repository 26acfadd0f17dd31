// --resume and --identity: what the identity journal and the command line add to a run plan.
#pragma once

#include <filesystem>
#include <string>

#include "CliOptions.h"
#include "protocol/RunPlan.h"

namespace qz::cli {

// The device's unfinished runs from `journal` (always, so that the link can stop before an
// erase over one), and the resume or the explicit identity of the command line. Empty when the
// run can start, else why it cannot: a lone controller with --resume and nothing to continue.
// With several controllers, a device without an unfinished run goes on normally.
std::string ApplyResumeOptions(RunPlan& plan, const CliOptions& options,
                               const std::filesystem::path& journal);

// qzdown --discard-run ID on the default journal: prints what was given up; the exit status.
int DiscardRunCommand(const std::string& runId);

}  // namespace qz::cli
