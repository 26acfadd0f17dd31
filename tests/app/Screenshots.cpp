// Renders the main window during a simulated download, and the settings dialog, to PNG files:
//   app_screenshots <output folder> chinese|english
// Run it under a real display (xvfb-run) so the fonts and the style are those a user sees.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "ComFrm.h"
#include "FrmMain.h"
#include "job/JobFixture.h"
#include "sim/HandshakeSim.h"
#include "support/Harness.h"

namespace {

class SilentDialogs : public qz::app::UserDialogs {
  public:
    void ShowMessage(const std::string& text) override {
        std::fprintf(stderr, "message box: %s\n", text.c_str());
    }
    std::optional<std::string> ChooseFile(QWidget*, const qz::app::FileDialogRequest&) override {
        return file;
    }
    std::string file;
};

void Settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("QZDownSys"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: app_screenshots <output folder> chinese|english\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::string language = argv[2];
    QDir().mkpath(out);

    qz::test::TempDir dir;
    qz::test::CopyLanguageFiles(dir.path());
    qz::test::WriteText(
        dir.path() / std::string(qz::kSettingsFileName),
        "[Language]\r\nLanguage=" + language +
            "\r\n[COM]\r\nPort=1\r\n[PLC]\r\nPlcAddress=10000\r\nPlcSerial=3\r\n"
            "LowVerAddress=10\r\nHighVerAddress=11\r\n[FILE]\r\nFileStartAddress=0\r\n"
            "FileEndAddress=7FFF\r\n");
    qz::jobtest::Bytes image = qz::jobtest::Image(0x8000);
    image[0x10] = 1;
    image[0x11] = 5;
    const auto file = dir.path() / "QZ6_V5.sys";
    qz::test::WriteBytes(file, image);

    qz::Session session(dir.path());
    qz::ManualClock clock;
    qz::sim::HandshakeSim controller;
    qz::sim::InMemoryPort port(clock, &controller);
    qz::test::FakeProbe probe;
    SilentDialogs dialogs;
    dialogs.file = file.string();

    qz::app::FrmMain window(session, port, clock, probe, dialogs);
    window.show();
    window.FileOpen();
    window.DownSet();
    Settle();
    window.comFrm()->grab().save(
        out + QStringLiteral("/dialog-%1.png").arg(QString::fromStdString(language)));
    window.comFrm()->PressOk();

    window.DownLoad();
    // Part of the way, so the progress and the time estimate show.
    for (int i = 0; i < 100000 && window.control().Running(); ++i) {
        clock.Advance(100);
        for (qz::Timer t : {qz::Timer::QZ124CommTime, qz::Timer::QZ68CommTime})
            if (window.control().TimerEnabled(t)) window.TimerTick(t);
        if (window.control().ProgressDone() * 5 >= window.control().ProgressTotal() * 2 &&
            window.control().ProgressTotal() > 0)
            break;
    }
    Settle();
    window.grab().save(out + QStringLiteral("/main-%1.png").arg(QString::fromStdString(language)));

    while (window.control().Running()) {
        clock.Advance(100);
        for (qz::Timer t : {qz::Timer::QZ124CommTime, qz::Timer::QZ68CommTime})
            if (window.control().TimerEnabled(t)) window.TimerTick(t);
    }
    Settle();
    window.grab().save(out + QStringLiteral("/done-%1.png").arg(QString::fromStdString(language)));
    return 0;
}
