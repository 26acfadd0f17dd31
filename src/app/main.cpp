// qzdownsys: writes a new system program into QZ-series controllers over a serial line.
//
//   qzdownsys                     the serial ports of this computer
//   qzdownsys --simulate QZ2      a simulated QZ1, QZ2, QZ4 or QZ6 on every port instead
//                                 (also QZDOWNSYS_SIMULATE=QZ2 in the environment)
#include <QApplication>
#include <QLabel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FrmMain.h"
#include "QtTranslations.h"
#include "Simulation.h"
#include "UserDialogs.h"
#include "link/Clock.h"
#include "link/QtSerialPort.h"
#include "sim/InMemoryPort.h"

namespace {

constexpr const char* kUsage =
    "usage: qzdownsys [--simulate QZ1|QZ2|QZ4|QZ6]\n"
    "\n"
    "Writes a new system program into QZ-series PLCs over a serial line.\n"
    "\n"
    "  --simulate MODEL  download to a simulated controller on every port instead of the\n"
    "                    serial ports (also QZDOWNSYS_SIMULATE=MODEL in the environment)\n"
    "  -h, --help        this text\n"
    "\n"
    "Settings: QZDownSys.ini next to the program when one is there, else\n"
    "$XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini (created on the first write). Language files:\n"
    "next to the program, else in the installed share/qzdownsys folder.\n";

// The program's own options, read before the window system is reached so that --help works
// without a display. Everything else is left to Qt (-platform, -style, ...).
struct Options {
    bool Help = false;
    std::string Simulate;
    std::string Error;
};

Options ReadOptions(int argc, char* argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.Help = true;
        } else if (arg == "--simulate") {
            if (i + 1 >= argc) {
                options.Error = "--simulate needs a model (QZ1, QZ2, QZ4 or QZ6)";
            } else {
                options.Simulate = argv[++i];
            }
        } else if (arg.starts_with("--simulate=")) {
            options.Simulate = arg.substr(std::string("--simulate=").size());
        }
    }
    return options;
}

}  // namespace

int main(int argc, char* argv[]) {
    const Options options = ReadOptions(argc, argv);
    if (options.Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!options.Error.empty()) {
        std::fprintf(stderr, "qzdownsys: %s\n", options.Error.c_str());
        return 2;
    }
    std::string simulatedName = options.Simulate;
    if (simulatedName.empty()) {
        if (const char* env = std::getenv("QZDOWNSYS_SIMULATE")) simulatedName = env;
    }
    std::optional<std::string> model;
    if (!simulatedName.empty()) {
        model = qz::app::SimulatedModel(simulatedName);
        if (!model) {
            std::fprintf(stderr,
                         "qzdownsys: unknown model for --simulate: %s (QZ1, QZ2, QZ4, QZ6)\n",
                         simulatedName.c_str());
            return 2;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qzdownsys"));
    QApplication::setApplicationVersion(QStringLiteral("3.0"));

    const std::filesystem::path programFolder =
        QCoreApplication::applicationDirPath().toStdString();
    qz::Session session(qz::ResolveProgramPaths(
        {programFolder,
         QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
         qz::InstalledDataFolders(programFolder),
         {}}));
    qz::SystemClock clock;
    qz::app::QtUserDialogs dialogs;

    std::unique_ptr<qz::sim::SimController> controller;
    std::unique_ptr<qz::SerialPort> port;
    std::unique_ptr<qz::DeviceProbe> probe;
    if (model) {
        controller = qz::app::MakeSimulatedController(*model, session.settings);
        port = std::make_unique<qz::sim::InMemoryPort>(clock, controller.get());
        probe = std::make_unique<qz::app::SimulatedProbe>();
    } else {
        port = std::make_unique<qz::QtSerialPort>();
        probe = std::make_unique<qz::PosixDeviceProbe>();
    }

    qz::app::FrmMain window(session, *port, clock, *probe, dialogs,
                            qz::app::RunLog::DefaultFolder());
    if (model) {
        const std::string device = "simulated " + *model;
        window.control().SetDeviceOverride([device](int) { return device; });
    }
    if (model) {
        // A label rather than a status message: hovering the menu would clear a message.
        window.statusBar()->addWidget(new QLabel(
            QString::fromStdString("Simulation: " + *model + " on every port"), &window));
    }
    // The start-up in the window chose the language.
    QTranslator qtTranslations;
    if (session.language.IsChinese()) qz::app::InstallQtChineseTranslations(qtTranslations);
    window.show();
    return app.exec();
}
