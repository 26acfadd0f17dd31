// qzbench-station: the station view with one and with several simulated controllers, each qzsim
// on a pseudo-terminal of its own: the total time of the runs, the largest gap between paint
// events of the tiles while they go (with a repaint asked for every 20 ms, so the gap is the
// loop's longest busy stretch), and the CPU time per controller next to qzdown's for the same
// controllers (--device once per controller). qzdown, qzsim and the language files are taken from
// this program's own folder.
//   qzbench-station [--series QZ1|QZ2|QZ4|QZ6] [--count N] [--fast]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ComFrm.h"
#include "FrmMain.h"
#include "SampleImage.h"
#include "StationModel.h"
#include "StationView.h"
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

// The largest gap between two paint events of any watched widget, from the first on.
class PaintGaps : public QObject {
  public:
    // The clock starts once and Reset leaves it running, because gaps are differences between its
    // millisecond readings.
    PaintGaps() { clock_.start(); }
    qint64 Largest() const { return largest_; }
    void Reset() {
        // Minus one means no paint has been seen yet, so the next paint opens a gap without
        // closing one.
        last_ = -1;
        largest_ = 0;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const qint64 now = clock_.elapsed();
            // Paints at 100, 120 and 190 ms give gaps of 20 and 70, so largest_ ends at 70; the
            // paint at 100 only sets last_.
            if (last_ >= 0) largest_ = std::max(largest_, now - last_);
            last_ = now;
        }
        // The base class returns false, so the paint still reaches the tile; returning true would
        // swallow it and leave the tile undrawn.
        return QObject::eventFilter(watched, event);
    }

  private:
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 largest_ = 0;
};

// RunStation fills every field on each run, but main prints the paint gap only for the run with
// repaints asked for.
struct StationRun {
    int Passed = 0;
    double WallS = 0;
    double CpuS = 0;
    qint64 LargestPaintGapMs = 0;
};

// Builds a session, window, model and view afresh, starts all controllers and blocks in a local
// event loop until the model stops running. A simulator must already be up on each link. Locals
// are destroyed in reverse order, so the session, clock and probe outlive the objects built on
// them.
StationRun RunStation(const std::filesystem::path& folder, const std::filesystem::path& file,
                      const std::vector<std::filesystem::path>& links, bool fast,
                      bool askRepaints) {
    StationRun result;
    Session session(folder);
    // FrmMain's constructor needs a port, but the station's runs get theirs from the factory given
    // to the model below.
    QtSerialPort unused;
    SystemClock clock;
    PosixDeviceProbe probe;
    QuietDialogs dialogs;
    app::FrmMain window(session, unused, clock, probe, dialogs,
                        QString::fromStdString((folder / "state").string()));
    window.OpenFile(file.string());
    window.DownSet();
    window.comFrm()->PressOk();
    window.comFrm()->hide();
    // Set after the file is opened and the dialog accepted, so nothing those steps write to the
    // job can undo it. The same flag adds --fast to qzdown's arguments, which keeps the two
    // comparable.
    session.job.FastLink = fast;

    std::vector<app::StationEntry> entries;
    // Each entry is named after its link, so work/tty3 appears as tty3 while the full path is kept
    // for opening it.
    for (const auto& link : links) entries.push_back({link.filename().string(), link.string(), 0});
    app::FileDevicePresence presence;
    app::StationModel model(
        session, clock, probe, presence, entries,
        [](std::size_t) { return std::make_unique<QtSerialPort>(); },
        QString::fromStdString((folder / "record.jsonl").string()),
        QString::fromStdString((folder / "state").string()));
    app::StationWindow view(session, model);
    view.show();
    // Handles the events that show() has queued now, so that they do not fall into the measured
    // time.
    QApplication::processEvents();
    model.Rebuild();

    PaintGaps gaps;
    // One filter serves all tiles, so a paint of any tile ends the current gap. There is one entry
    // per link, and so the tile indexes run from 0 to links.size() - 1.
    for (int i = 0; i < static_cast<int>(links.size()); ++i)
        view.tile(i)->installEventFilter(&gaps);
    QEventLoop loop;
    QTimer watch;
    // The end of the runs is noticed only on a tick, so the wall time can come out up to about 50
    // ms too long.
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (!model.Running()) loop.quit();
    });
    // A tile shows new text only when something changed (the time once a second); asking for a
    // repaint every 20 ms makes the gaps between paints show how long the loop was kept busy.
    QTimer repaint;
    repaint.setInterval(20);
    QObject::connect(&repaint, &QTimer::timeout, &view, [&view, n = links.size()] {
        // update() only queues a paint, which the event loop delivers later; a busy loop delays
        // it, and that delay is what PaintGaps sees.
        for (int i = 0; i < static_cast<int>(n); ++i) view.tile(i)->update();
    });
    // Read after the set-up, so building the window and view is not counted. The simulators are
    // processes of their own and do not add to this figure either.
    const double cpuBefore = CpuSecondsOfThisProcess();
    QElapsedTimer wall;
    wall.start();
    model.StartAll();
    // Reset follows StartAll, so time spent inside that call counts in the wall time but not as a
    // paint gap.
    gaps.Reset();
    watch.start();
    if (askRepaints) repaint.start();
    // If nothing is running after StartAll, the loop is skipped and the results are read at once
    // instead of on the next watch tick.
    if (model.Running()) loop.exec();
    result.WallS = static_cast<double>(wall.elapsed()) / 1000.0;
    result.CpuS = CpuSecondsOfThisProcess() - cpuBefore;
    result.LargestPaintGapMs = gaps.Largest();
    result.Passed = model.SinceStart().Passed;
    return result;
}

}  // namespace

// Makes four measurements in turn: one controller, count controllers, the same with repaints, then
// qzdown. Returns 2 for bad arguments or an unknown series, 1 when a process does not start or a
// run falls short, and 0 otherwise.
int main(int argc, char** argv) {
    std::string series = "QZ2";
    int count = 8;
    bool fast = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--series" && i + 1 < argc) {
            series = argv[++i];
        } else if (arg == "--count" && i + 1 < argc) {
            // Text that is not a number reads as 0 and becomes 1; 40 becomes 16. A final --count
            // with no value after it ends in the usage message.
            count = std::clamp(std::atoi(argv[++i]), 1, 16);
        } else if (arg == "--fast") {
            fast = true;
        } else {
            std::fprintf(
                stderr, "usage: qzbench-station [--series QZ1|QZ2|QZ4|QZ6] [--count N] [--fast]\n");
            return 2;
        }
    }
    // Must come before QApplication, whose constructor chooses the platform plugin. A value
    // already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::optional<samples::SampleJob> sample;
    for (const samples::SampleJob& s : samples::DemoSamples())
        if (s.SeriesText == series) sample = s;
    if (!sample) {
        std::fprintf(stderr, "qzbench-station: no sample for %s\n", series.c_str());
        return 2;
    }

    const std::filesystem::path bin = tools::ExecutableFolder();
    std::random_device rd;
    // The process id and a random number keep runs at the same time, or folders left from earlier
    // ones, from colliding.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("qzbench-station-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const std::filesystem::path folder = work / "program";
    std::filesystem::create_directories(folder);
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile})
        std::filesystem::copy_file(bin / std::string(name), folder / std::string(name));
    // Session is built on this folder and qzdown is started from it, so both sides work beside the
    // same settings and language files. qzsim is started from bin instead.
    std::filesystem::copy_file(bin / "qzdown", folder / "qzdown");
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // any Session opens the folder. Device1 is tty1, the first of the links below.
    std::ofstream(folder / std::string(kSettingsFileName), std::ios::binary)
        << samples::DemoSettingsText((work / "tty1").string());
    const std::filesystem::path file = work / (series + ".sys");
    samples::WriteFile(file, samples::BuildSystemFile(*sample));

    // One qzsim per controller; a fresh set for each of the three runs.
    std::vector<std::filesystem::path> links;
    for (int i = 1; i <= count; ++i) links.push_back(work / ("tty" + std::to_string(i)));
    // Starts the first n simulators one after another, each waited for until its link exists, and
    // stops at the first failure. The tag goes into the names of the output files, such as
    // sim-many3.out, so one run's output does not overwrite another's.
    const auto startSims = [&](std::vector<std::unique_ptr<tools::ChildProcess>>& sims, int n,
                               const std::string& tag) {
        for (int i = 0; i < n; ++i) {
            sims.push_back(std::make_unique<tools::ChildProcess>());
            if (!StartSim(*sims.back(), bin, *sample, links[static_cast<std::size_t>(i)], work,
                          tag + std::to_string(i + 1)))
                return false;
        }
        return true;
    };
    const auto stopSims = [](std::vector<std::unique_ptr<tools::ChildProcess>>& sims) {
        // All are signalled before any is waited for, so they shut down side by side rather than
        // one after another.
        for (auto& sim : sims) sim->Signal(SIGTERM);
        for (auto& sim : sims) sim->Wait(5s);
        // The next startSims call appends to this vector, so it must be empty again.
        sims.clear();
    };

    std::vector<std::unique_ptr<tools::ChildProcess>> sims;
    if (!startSims(sims, 1, "one")) {
        std::fprintf(stderr, "qzbench-station: qzsim did not start\n");
        return 1;
    }
    // The baseline for the time ratio printed at the end.
    const StationRun one = RunStation(folder, file, {links.front()}, fast, false);
    stopSims(sims);
    if (!startSims(sims, count, "many")) {
        std::fprintf(stderr, "qzbench-station: qzsim did not start\n");
        return 1;
    }
    const StationRun many = RunStation(folder, file, links, fast, false);
    stopSims(sims);
    // Again, with repaints asked for: the gaps (the repaints cost CPU of their own).
    if (!startSims(sims, count, "paint")) {
        std::fprintf(stderr, "qzbench-station: qzsim did not start\n");
        return 1;
    }
    const StationRun painted = RunStation(folder, file, links, fast, true);
    stopSims(sims);

    if (!startSims(sims, count, "qzdown")) {
        std::fprintf(stderr, "qzbench-station: qzsim did not start\n");
        return 1;
    }
    std::vector<std::string> args = {(folder / "qzdown").string(), file.string()};
    if (fast) args.push_back("--fast");
    // A single qzdown process gets every link: with a count of 2 the list ends in --device
    // work/tty1 --device work/tty2.
    for (const auto& link : links) {
        args.push_back("--device");
        args.push_back(link.string());
    }
    tools::ChildProcess tool;
    if (!tool.Start(args, work / "qzdown.out", work / "qzdown.err")) {
        std::fprintf(stderr, "qzbench-station: %s\n", tool.Error().c_str());
        return 1;
    }
    const tools::ChildResult q = tool.Wait(15min);
    stopSims(sims);

    std::printf("%-7s %-30s %7s %8s %8s %12s %14s\n", series.c_str(), "Run", "Passed", "Wall s",
                "CPU s", "CPU s/unit", "Paint gap ms");
    std::printf("%-7s %-30s %7d %8.1f %8.2f %12.3f %14s\n", "", "station, 1 controller", one.Passed,
                one.WallS, one.CpuS, one.CpuS, "-");
    std::printf("%-7s %-30s %7d %8.1f %8.2f %12.3f %14s\n", "",
                ("station, " + std::to_string(count) + " controllers").c_str(), many.Passed,
                many.WallS, many.CpuS, many.CpuS / count, "-");
    std::printf("%-7s %-30s %7d %8.1f %8.2f %12.3f %14lld\n", "",
                ("station, " + std::to_string(count) + ", repaint every 20 ms").c_str(),
                painted.Passed, painted.WallS, painted.CpuS, painted.CpuS / count,
                static_cast<long long>(painted.LargestPaintGapMs));
    // qzdown gives one exit code for all devices, so this row shows a word where the others show a
    // count.
    std::printf("%-7s %-30s %7s %8.1f %8.2f %12.3f %14s\n", "",
                ("qzdown, " + std::to_string(count) + " devices").c_str(),
                q.Exited && q.ExitCode == 0 ? "all" : "FAILED", q.WallSeconds, q.CpuSeconds,
                q.CpuSeconds / count, "-");
    // With 60 s for one controller and 66 s for eight the first ratio is 1.10; near 1 the
    // controllers ran side by side, near the count one after another. Both CPU totals cover the
    // same number of controllers, so their ratio is also the ratio per controller. A zero divisor
    // prints 0.00.
    std::printf("time of %d against 1: %.2f; CPU per controller against qzdown's: %.2f\n", count,
                one.WallS > 0 ? many.WallS / one.WallS : 0.0,
                q.CpuSeconds > 0 ? many.CpuS / q.CpuSeconds : 0.0);
    std::error_code ec;
    // With an error code given, a failed removal throws nothing and leaves the exit status alone.
    std::filesystem::remove_all(work, ec);
    return one.Passed == 1 && many.Passed == count && painted.Passed == count && q.Exited &&
                   q.ExitCode == 0
               ? 0
               : 1;
}
