// qzbench-window: the CPU time of the window for a fast download, next to qzdown's for the same
// run. The window (FrmMain, offscreen) runs inside this process against qzsim on a
// pseudo-terminal, served by its own event loop; then qzdown downloads the same file to a fresh
// qzsim. qzdown, qzsim and the language files are taken from this program's own folder.
//   qzbench-window [--series QZ1|QZ2|QZ6] [--poll-1ms]
// --poll-1ms serves the window's run from a 1 ms timer besides, as a polling window would.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ComFrm.h"
#include "FrmMain.h"
#include "SampleImage.h"
#include "UserDialogs.h"
#include "WindowBenchSupport.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "link/DeviceProbe.h"
#include "link/QtSerialPort.h"

namespace {

using namespace std::chrono_literals;
using namespace qz;
using namespace qz::bench;

// The figures of one window run, read after its event loop has ended.
struct WindowRun {
    bool Finished = false;
    double WallS = 0;
    double CpuS = 0;
    // How far the window's RunServices counter rose during the run; printed under Wake-ups.
    std::int64_t Services = 0;
    std::size_t Frames = 0;
};

// Sets up the window as a user would, by opening the file and accepting the dialog, then starts
// the download and blocks in a local event loop until it ends. The simulator must already be up on
// the device named in the folder's settings. On return the window and port are destroyed, so the
// caller can stop the simulator.
WindowRun RunWindow(const std::filesystem::path& folder, const std::filesystem::path& file,
                    bool poll1ms) {
    WindowRun result;
    Session session(folder);
    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    QuietDialogs dialogs;
    app::FrmMain window(session, port, clock, probe, dialogs,
                        QString::fromStdString((folder / "state").string()));
    window.OpenFile(file.string());
    window.DownSet();
    window.comFrm()->PressOk();
    // Always on here, to match the --fast that main always gives qzdown. It comes after the
    // dialog, so nothing the dialog writes to the job can undo it.
    session.job.FastLink = true;

    QTimer poll;
    poll.setInterval(1);
    // Qt's default timer type may shift timeouts to save wake-ups; the precise type aims at
    // millisecond accuracy, which a 1 ms interval needs.
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &window, [&window] {
        // The timer goes on ticking until the loop quits, so ticks after the end of the run must
        // not serve it again.
        if (window.control().Running()) window.ServeRun();
    });
    QEventLoop loop;
    QTimer watch;
    // Checking four times a second adds little CPU time to the measurement, but can lengthen the
    // wall time by up to about 250 ms.
    watch.setInterval(250);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (!window.control().Running()) loop.quit();
    });

    // Both counters are read just before DownLoad and subtracted afterwards, so the work of
    // opening the file and the dialog is left out.
    const std::int64_t servicesBefore = window.RunServices();
    const double cpuBefore = CpuSecondsOfThisProcess();
    QElapsedTimer wall;
    wall.start();
    window.DownLoad();
    watch.start();
    if (poll1ms) poll.start();
    // A download that is refused or already over leaves nothing running; the loop is then skipped
    // and LastRunSucceeded decides the result.
    if (window.control().Running()) loop.exec();
    result.WallS = static_cast<double>(wall.elapsed()) / 1000.0;
    result.CpuS = CpuSecondsOfThisProcess() - cpuBefore;
    result.Services = window.RunServices() - servicesBefore;
    result.Finished = window.control().LastRunSucceeded();
    // Prints the last 400 characters of the log to standard error, apart from the table: a log of
    // 1000 starts at 600, one of 250 at 0. The test is needed because the size is unsigned and 250
    // - 400 would wrap to a huge position, for which substr throws.
    std::cerr << session.log.Text().substr(
                     session.log.Text().size() > 400 ? session.log.Text().size() - 400 : 0)
              << std::endl;
    return result;
}

}  // namespace

// Runs the window first and qzdown second, each against a new simulator on the same link. Returns
// 2 for bad arguments or an unknown series, 1 when a process does not start or a download fails,
// and 0 when both finish.
int main(int argc, char** argv) {
    std::string series = "QZ1";
    bool poll1ms = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--series" && i + 1 < argc) {
            series = argv[++i];
        } else if (arg == "--poll-1ms") {
            poll1ms = true;
        } else {
            std::fprintf(stderr, "usage: qzbench-window [--series QZ1|QZ2|QZ6] [--poll-1ms]\n");
            return 2;
        }
    }
    // QApplication reads this variable in its constructor, so the default has to be in place
    // first.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::optional<samples::SampleJob> sample;
    for (const samples::SampleJob& s : samples::DemoSamples())
        if (s.SeriesText == series) sample = s;
    if (!sample) {
        std::fprintf(stderr, "qzbench-window: no sample for %s\n", series.c_str());
        return 2;
    }

    const std::filesystem::path bin = tools::ExecutableFolder();
    std::random_device rd;
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("qzbench-window-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const std::filesystem::path folder = work / "program";
    std::filesystem::create_directories(folder);
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile})
        std::filesystem::copy_file(bin / std::string(name), folder / std::string(name));
    std::filesystem::copy_file(bin / "qzdown", folder / "qzdown");
    // Both simulators use this one path in turn. The settings name it as Device1, and qzdown,
    // which gets no --device here, is started from the folder that holds them.
    const std::filesystem::path link = work / "tty";
    std::ofstream(folder / std::string(kSettingsFileName), std::ios::binary)
        << samples::DemoSettingsText(link.string());
    const std::filesystem::path file = work / (series + ".sys");
    const std::filesystem::path copy = work / (series + "-qzdown.sys");
    samples::WriteFile(file, samples::BuildSystemFile(*sample));
    // The image comes from a fixed seed, so both files hold the same bytes. With a file of its
    // own, neither side can see a change the other makes to its file.
    samples::WriteFile(copy, samples::BuildSystemFile(*sample));

    tools::ChildProcess windowSim;
    if (!StartSim(windowSim, bin, *sample, link, work, "window")) {
        std::fprintf(stderr, "qzbench-window: qzsim did not start: %s\n",
                     windowSim.Error().c_str());
        return 1;
    }
    const WindowRun w = RunWindow(folder, file, poll1ms);
    windowSim.Signal(SIGTERM);
    // The first simulator gets up to 5 s to go before the next one is started on the same link.
    windowSim.Wait(5s);

    tools::ChildProcess toolSim;
    if (!StartSim(toolSim, bin, *sample, link, work, "qzdown")) {
        std::fprintf(stderr, "qzbench-window: qzsim did not start: %s\n", toolSim.Error().c_str());
        return 1;
    }
    tools::ChildProcess tool;
    if (!tool.Start({(folder / "qzdown").string(), copy.string(), "--fast"}, work / "qzdown.out",
                    work / "qzdown.err")) {
        std::fprintf(stderr, "qzbench-window: %s\n", tool.Error().c_str());
        return 1;
    }
    // A qzdown that hangs holds the benchmark up for 15 minutes at most; a result without Exited
    // is shown as FAILED.
    const tools::ChildResult q = tool.Wait(15min);
    toolSim.Signal(SIGTERM);
    toolSim.Wait(5s);

    // For QZ1 the range from 4000 to 13FFF is 65536 bytes.
    const std::int64_t bytes = sample->DownloadLength();
    std::printf("%-7s %-30s %9s %8s %8s %10s\n", "Series", "Run", "Result", "Wall s", "CPU s",
                "Wake-ups");
    std::printf("%-7s %-30s %9s %8.1f %8.2f %10lld\n", series.c_str(),
                poll1ms ? "window, 1 ms polling timer too" : "window (qzdownsys)",
                w.Finished ? "finished" : "FAILED", w.WallS, w.CpuS,
                static_cast<long long>(w.Services));
    // There is no service counter for the separate process, so its Wake-ups column holds a dash.
    std::printf("%-7s %-30s %9s %8.1f %8.2f %10s\n", series.c_str(), "qzdown --fast",
                q.Exited && q.ExitCode == 0 ? "finished" : "FAILED", q.WallSeconds, q.CpuSeconds,
                "-");
    std::printf("(%lld bytes in the range)\n", static_cast<long long>(bytes));
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    // The status depends on both downloads succeeding, not on how their times compare.
    return w.Finished && q.Exited && q.ExitCode == 0 ? 0 : 1;
}
