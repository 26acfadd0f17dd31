// qzdown's runs that read a controller instead of programming it: --inspect (what is on it),
// --read-flash (its flash into a system file) and --compare (its flash against the system file).
// They connect and present the ID codes as a download does, and change nothing: no erase, no
// program frame, no unlock command, no write into the system file.
#pragma once

#include "CliOptions.h"
#include "job/Session.h"
#include "station/RunRecording.h"

namespace qz::cli {

// The look that the options ask for, on the session's job, whose OK has passed. The exit status:
// 0 when the look ended as asked (for --compare: and the flash agrees), 1 otherwise, 2 for a
// look the series cannot make, 3 when the port could not be opened.
int RunLook(Session& session, const CliOptions& options, RunRecorder& recorder);

}  // namespace qz::cli
