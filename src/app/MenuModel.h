// The main window's menu as data: which of the three commands are available, the download
// command's caption and the window title, derived from the job's status, its download mode and
// whether a run is going. Free of Qt, so the table of states is tested without a window.
#pragma once

#include <string>

#include "job/Session.h"

namespace qz::app {

struct MenuState {
    bool FileOpenEnabled = true;
    bool DownSetEnabled = false;
    bool DownLoadEnabled = false;
    std::string DownLoadCaption;
    std::string WindowTitle;
};

// The download command's caption outside a run: the factory text for mode 0, else the start text.
const std::string& DownLoadCaptionFor(const Session& session);

// During a run the file and settings commands are closed and the download command reads the stop
// text; outside one the file command is open, the settings command once a file is usable, and
// the caption follows the download mode. The download command is open while the last OK stands,
// during a run as well. The title names the file opened last, or is the window's caption before
// the first.
MenuState MenuStateOf(const Session& session, bool running);

}  // namespace qz::app
