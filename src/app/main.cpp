// qzdownsys: writes a new system program into QZ-series controllers over a serial line.
//
//   qzdownsys                     the serial ports of this computer
//   qzdownsys --simulate QZ2      a simulated QZ1, QZ2, QZ4 or QZ6 on every port instead
//                                 (also QZDOWNSYS_SIMULATE=QZ2 in the environment)
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QStatusBar>
#include <cstdio>
#include <memory>

#include "FrmMain.h"
#include "Simulation.h"
#include "UserDialogs.h"
#include "link/Clock.h"
#include "link/QtSerialPort.h"
#include "sim/InMemoryPort.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qzdownsys"));
    QApplication::setApplicationVersion(QStringLiteral("3.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a new system program into QZ-series PLCs over a serial line."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption simulate(
        QStringLiteral("simulate"),
        QStringLiteral("Download to a simulated controller (QZ1, QZ2, QZ4 or QZ6) instead of "
                       "the serial port."),
        QStringLiteral("model"));
    parser.addOption(simulate);
    parser.process(app);

    std::string simulatedName = parser.value(simulate).toStdString();
    if (simulatedName.empty())
        simulatedName = qEnvironmentVariable("QZDOWNSYS_SIMULATE").toStdString();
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

    qz::Session session(QCoreApplication::applicationDirPath().toStdString());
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

    qz::app::FrmMain window(session, *port, clock, *probe, dialogs);
    if (model) {
        const std::string device = "simulated " + *model;
        window.control().SetDeviceOverride([device](int) { return device; });
    }
    if (model) {
        // A label rather than a status message: hovering the menu would clear a message.
        window.statusBar()->addWidget(new QLabel(
            QString::fromStdString("Simulation: " + *model + " on every port"), &window));
    }
    window.show();
    return app.exec();
}
