// Several controllers of one job served side by side from one loop: each with its own port,
// executor, link and copy of the image in memory.
#pragma once

#include "CliOptions.h"
#include "job/Session.h"

namespace qz::cli {

// `session` holds the job after the settings dialog's OK. The controllers are the ones that
// `options` names (--port and --device); every run's log line starts with its port's name, or
// with its device when the ports are not all different, and a summary table ends the output.
// 0 when every run finished, 3 when no port could be opened, else 1.
int RunSeveral(const Session& session, const CliOptions& options);

}  // namespace qz::cli
