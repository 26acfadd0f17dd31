// The main window's menu during and outside a download run.
#pragma once

#include "Session.h"

namespace qz {

// Running: the file and settings commands disabled, the download command reads the stop text.
// Idle: both enabled again, the download command reads the start or the factory text by the
// download mode. The download command stays enabled either way.
void ShowRunInMenu(Session& session, bool running);

}  // namespace qz
