/*
 * Gives up one unfinished run in the default identity journal and turns the outcome into console
 * text and an exit status.
 */
#include "DiscardRun.h"

#include <iostream>

#include "QzDown.h"
#include "executor/IdentityJournaling.h"

namespace qz::cli {

int DiscardRunCommand(const std::string& runId) {
    const std::filesystem::path journal = DefaultIdentityJournalPath();
    std::string summary;
    // An empty return means the run was given up; other text is the reason it was refused.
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
