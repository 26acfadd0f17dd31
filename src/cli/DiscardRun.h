// qzdown --discard-run: an unfinished run given up, so that its controller is downloaded anew.
#pragma once

#include <string>

namespace qz::cli {

// qzdown --discard-run ID on the default journal: prints what was given up; the exit status.
int DiscardRunCommand(const std::string& runId);

}  // namespace qz::cli
