// One download from the command line, on the same core as the window: start-up, opening the
// system file, the settings dialog's checks and the download run, with the log on standard
// output and the message boxes on standard error.
#pragma once

#include <csignal>
#include <filesystem>

#include "CliOptions.h"
#include "config/ProgramPaths.h"

namespace qz::cli {

enum ExitCode : int {
    kExitFinished = 0,   // the run ended with the SendFinish text
    kExitStopped = 1,    // the run ended for any other reason
    kExitRefused = 2,    // the job was refused, or the command line is wrong
    kExitPortFailed = 3  // the port could not be opened
};

// Set by the signal handler; the tick loop stops the run when it sees it.
extern volatile std::sig_atomic_t gStopRequested;
// Set on SIGUSR1: a station prints its counters.
extern volatile std::sig_atomic_t gCountersRequested;

// The settings file and the language folders of this command line: `configHome` is the user's
// configuration folder, --settings names a file instead.
ProgramPaths PathsFor(const CliOptions& options, const std::filesystem::path& programFolder,
                      const std::filesystem::path& configHome);

// `paths` name the settings file and the language files. Needs a QCoreApplication.
int RunDownload(const CliOptions& options, const ProgramPaths& paths);

// --where: the settings file and the language file the download would use, on standard output.
int PrintWhere(const ProgramPaths& paths);

}  // namespace qz::cli
