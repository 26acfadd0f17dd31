// The progress line that qzdown keeps on a terminal: percent, bytes and the time left.
#pragma once

#include <string>

#include "engine/ProgressEstimate.h"

namespace qz::cli {

class Progress : public ProgressEstimate {
public:
    // "  42%  27648/65536 bytes  0:31 left"; empty while no total is known.
    std::string Line() const;
};

}  // namespace qz::cli
