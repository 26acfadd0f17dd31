// Renders the main window during a simulated QZ1 download, the settings dialog, and the station
// view with four simulated QZ2 (one passed, one failed, two programming), to PNG files:
//   app_screenshots <output folder> chinese|english
// Under a display with a window manager (xvfb-run with openbox) the pictures include the window
// frames; otherwise they show the windows' contents.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <cstdio>

#include "AppFixture.h"
#include "ComFrm.h"
#include "FrmMain.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"
#include "WholeLog.h"
#include "sim/BootSim.h"
#include "support/DemoStation.h"

namespace {

using qz::demo::Settle;
using qz::demo::SilentDialogs;

QPixmap Shot(QWidget& widget) {
    const QRect frame = widget.frameGeometry();
    if (frame == widget.geometry() || widget.screen() == nullptr) return widget.grab();
    return widget.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

// Four simulated QZ2 on a station, the third failing its erase: the first has passed, the third
// failed, the second and the fourth are programming.
void StationShot(const QString& out, const QString& tag, const std::string& language) {
    qz::test::TempDir dir;
    const std::filesystem::path demo = std::filesystem::temp_directory_path() / "qzdownsys-demo";
    std::filesystem::create_directories(demo);
    std::string error;
    qz::demo::DemoStation rig(dir.path(), demo, language,
                              *qz::app::ParseStationSimulation("QZ2:4:fail=3", error), "Position ");
    auto& model = *rig.model;
    auto& station = *rig.view;
    station.move(40, 40);
    station.resize(1100, 760);
    station.show();
    Settle();
    const QSignalBlocker hold(model.wakeTimer());
    rig.RunToEnd(0);
    rig.RunToEnd(2);
    // The second a little ahead of the fourth.
    model.Activate(1);
    for (const std::int64_t until = rig.clock.NowMs() + 1500; rig.clock.NowMs() < until;)
        rig.Step();
    model.Activate(3);
    for (int n = 0; n < 200000 && model.Tile(1).Percent < 70; ++n) rig.Step();
    Settle();
    Shot(station).save(out + QStringLiteral("/station-%1.png").arg(tag));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: app_screenshots <output folder> chinese|english\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::string language = argv[2];
    const QString tag = QString::fromStdString(language);
    QDir().mkpath(out);

    qz::test::TempDir dir;
    qz::test::CopyLanguageFiles(dir.path());
    qz::test::WriteText(dir.path() / std::string(qz::kSettingsFileName),
                        "[Language]\r\nLanguage=" + language + "\r\n[COM]\r\nPort=1\r\n[ID]\r\n" +
                            "ExpectedIdCode=" + qz::apptest::kCodeText + "\r\n" +
                            qz::apptest::kBootJob);
    // A short path of its own, so the title shows what a user would see.
    const std::filesystem::path demo = std::filesystem::temp_directory_path() / "qzdownsys-demo";
    std::filesystem::create_directories(demo);
    const auto file = demo / "QZ1_V3.sys";
    qz::test::WriteBytes(file, qz::apptest::BootImage());

    qz::Session session(dir.path());
    qz::ManualClock clock;
    qz::sim::BootSim controller(1);
    controller.SetIdCode(qz::apptest::kCode);
    controller.SetVersion(3, 1);
    qz::sim::InMemoryPort port(clock, &controller);
    qz::test::FakeProbe probe;
    SilentDialogs dialogs;
    dialogs.file = file.string();

    qz::app::FrmMain window(session, port, clock, probe, dialogs,
                            QString::fromStdString((dir.path() / "state").string()));
    window.move(40, 40);
    window.show();
    Settle();
    window.FileOpen();
    window.DownSet();
    window.comFrm()->move(window.frameGeometry().right() + 30, 40);
    Settle();
    Shot(*window.comFrm()).save(out + QStringLiteral("/dialog-%1.png").arg(tag));
    Shot(window).save(out + QStringLiteral("/opened-%1.png").arg(tag));
    window.comFrm()->PressOk();

    window.DownLoad();
    // Some way into programming, so the progress and the time estimate show.
    auto tick = [&] {
        // A pause of the link ends at its time, then the next tick, as the window's timer serves.
        if (const auto end = window.control().PauseEnd()) {
            if (*end > clock.NowMs()) clock.Advance(*end - clock.NowMs());
            window.ServeRun();
        }
        clock.Advance(100);
        window.ServeRun();
    };
    while (window.control().Running() &&
           (window.control().ProgressTotal() == 0 || window.control().ProgressDone() < 0xC00))
        tick();
    {
        // The run's timer would serve it meanwhile; here time moves only with tick().
        const QSignalBlocker hold(window.wakeTimer());
        Settle();
        Shot(window).save(out + QStringLiteral("/main-%1.png").arg(tag));
    }

    while (window.control().Running()) tick();
    Settle();
    Shot(window).save(out + QStringLiteral("/done-%1.png").arg(tag));

    // The narrowest window the status bar is laid out for, during a run and at its end.
    const QSize size = window.size();
    window.resize(640, size.height());
    Settle();
    Shot(window).save(out + QStringLiteral("/narrow-done-%1.png").arg(tag));

    // A controller that does not answer: the connect counter, then the hint; a stop ends it.
    port.SetController(nullptr);
    window.DownLoad();
    for (int i = 0; i < 115; ++i) tick();
    {
        const QSignalBlocker hold(window.wakeTimer());
        Settle();
        Shot(window).save(out + QStringLiteral("/narrow-connecting-%1.png").arg(tag));
    }
    window.DownLoad();
    Settle();
    Shot(window).save(out + QStringLiteral("/narrow-stopped-%1.png").arg(tag));
    window.resize(size);

    window.ShowWholeLog();
    window.wholeLogWindow()->move(60, 60);
    Settle();
    Shot(*window.wholeLogWindow()).save(out + QStringLiteral("/whole-log-%1.png").arg(tag));
    window.wholeLogWindow()->hide();
    StationShot(out, tag, language);
    std::error_code ec;
    std::filesystem::remove_all(demo, ec);
    return 0;
}
