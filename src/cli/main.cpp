// qzdown: downloads a system file from the command line.
#include <signal.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <iostream>

#include "CliOptions.h"
#include "DiscardRun.h"
#include "ListPorts.h"
#include "QzDown.h"
#include "config/RegularFile.h"
#include "store/StationStore.h"

namespace {

void OnSignal(int) {
    qz::cli::gStopRequested = 1;
}

void OnCounters(int) {
    qz::cli::gCountersRequested = 1;
}

std::filesystem::path ProgramFolder(const char* argv0) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
    return exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qz::cli;
    CliOptions options;
    const std::string error = ParseCliOptions({argv + 1, argv + argc}, options);
    if (options.Help) {
        std::cout << HelpText();
        return kExitFinished;
    }
    if (!error.empty()) {
        std::cerr << "qzdown: " << error << "\n" << UsageText();
        return kExitRefused;
    }
    if (options.Version) {
        std::cout << VersionText();
        return kExitFinished;
    }
    if (options.ListPorts) return ListPorts();
    if (options.DiscardRun) return DiscardRunCommand(*options.DiscardRun);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM}) ::sigaction(s, &sa, nullptr);
    sa.sa_handler = OnCounters;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // A reader of the log that goes away (| head) or a terminal that closes must not end a run
    // halfway through the flash: the run goes on to its end, only its log is lost.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);

    // The serial port's notifiers need an application object; the tick loop runs without its
    // event loop.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    const qz::ProgramPaths paths = PathsFor(
        options, ProgramFolder(argv[0]),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString());
    if (options.Where) return PrintWhere(paths);
    if (options.SettingsFile) {
        // A station's own file that is not there must not turn into a run on defaults, and one
        // that is a pipe, a device or a folder is said to be so.
        if (const std::string problem = qz::NotARegularFile(paths.SettingsFile.string());
            !problem.empty()) {
            std::cerr << "qzdown: the settings file " << paths.SettingsFile.string() << " "
                      << problem << std::endl;
            return kExitRefused;
        }
    }
    const int status = RunDownload(options, paths);
    if (const auto waiting = qz::StopFleetUploader(); waiting && *waiting > 0)
        std::cerr << "qzdown: " << *waiting << " runs wait to be sent to the fleet database"
                  << std::endl;
    return status;
}
