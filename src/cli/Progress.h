// The progress line that qzdown keeps on a terminal: percent, bytes and the time left.
#pragma once

#include <string>
#include <vector>

#include "executor/ProgressEstimate.h"

namespace qz::cli {

class Progress : public ProgressEstimate {
  public:
    // "  42%  27648/65536 bytes  0:31 left"; empty while no total is known.
    std::string Line() const;
};

// Several progress lines, one per controller, kept at the bottom of the terminal on standard
// error and redrawn in place. Wiped before a log line goes to the same terminal.
class ProgressBlock {
  public:
    ProgressBlock();
    bool Enabled() const { return enabled_; }
    void Show(const std::vector<std::string>& lines);
    // Before a log line: only when the log goes to the same terminal.
    void MakeRoom() {
        if (sharesTerminal_) Wipe();
    }
    void Wipe();

  private:
    bool enabled_;
    bool sharesTerminal_;
    std::vector<std::string> shown_;
};

}  // namespace qz::cli
