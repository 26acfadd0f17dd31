// qzdown --doctor: the connection checked step by step, each step with its verdict in words and
// what to do, and the cause as a stable code in the record. It opens the device only when the
// system's checks passed, and sends nothing that writes the controller's flash.
#pragma once

#include "CliOptions.h"
#include "job/Session.h"
#include "station/RunRecording.h"

namespace qz::cli {

// The exit status: 0 when the controller answers, 1 for any other cause, 3 when the port could
// not be opened.
int RunDoctor(Session& session, const CliOptions& options, RunRecorder& recorder);

}  // namespace qz::cli
