// What the status bar shows during a run: bytes and percent of the download range, and an
// estimate of the time left.
#pragma once

#include <QString>

#include "executor/ProgressEstimate.h"

namespace qz::app {

class RunProgress : public ProgressEstimate {
  public:
    // A run starts.
    void Start(std::int64_t /*nowMs*/) { ProgressEstimate::Start(); }

    // "12544 / 65536 bytes", in the program's language.
    QString BytesText(bool chinese) const;
    // "about 0:42 left", empty while no estimate exists.
    QString TimeLeftText(bool chinese) const;
};

}  // namespace qz::app
