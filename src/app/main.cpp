// qzdownsys: writes a new system program into QZ-series controllers over a serial line.
//
//   qzdownsys [FILE]              the serial ports of this computer; FILE opened at once
//   qzdownsys --simulate QZ2      a simulated QZ1, QZ2, QZ4, QZ6 or QZ8 on every port instead
//                                 (also QZDOWNSYS_SIMULATE=QZ2 in the environment)
//   qzdownsys --station           the station view: one tile per device of [Station] Devices
//   qzdownsys --station --simulate QZ2:4:fail=3   four simulated QZ2, the third failing its erase
#include <QApplication>
#include <QCommandLineParser>
#include <QStandardPaths>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrmMain.h"
#include "ProgramIcon.h"
#include "QtTranslations.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"
#include "UserDialogs.h"
#include "link/Clock.h"
#include "link/QtSerialPort.h"
#include "record/RunRecord.h"
#include "sim/InMemoryPort.h"
#include "store/StationStore.h"

namespace {

constexpr const char* kVersion = "3.0";

// The program's own options. Everything else is Qt's (-platform, -style, ...), which the
// application takes out of the arguments before they are read a second time.
struct Options {
    QCommandLineOption Simulate{QStringLiteral("simulate"),
                                QStringLiteral("Download to a simulated MODEL (QZ1, QZ2, QZ4, QZ6 "
                                               "or QZ8) on every port instead of the serial "
                                               "ports (also QZDOWNSYS_SIMULATE=MODEL)."),
                                QStringLiteral("MODEL")};
    QCommandLineOption Station{
        QStringLiteral("station"),
        QStringLiteral("Start in the station view: one tile per device of [Station] Devices; with "
                       "--simulate MODEL:COUNT[:fail=N], COUNT (1 to 16) simulated controllers, "
                       "the Nth failing its erase.")};
    QCommandLineOption Record{
        QStringLiteral("record"),
        QStringLiteral("The station appends the record of each run to FILE instead of "
                       "$XDG_STATE_HOME/qzdownsys/qzdownsys-station-YYYY-MM-DD.jsonl."),
        QStringLiteral("FILE")};
    QCommandLineOption Help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this text and exit.")};
    QCommandLineOption Version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};
};

void Describe(QCommandLineParser& parser, Options& options) {
    parser.setApplicationDescription(QStringLiteral(
        "Writes a new system program into QZ-series PLCs over a serial line.\n"
        "\n"
        "Settings: QZDownSys.ini next to the program when one is there, else\n"
        "$XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini (created on the first write).\n"
        "Language files: next to the program, else in the installed share/qzdownsys\n"
        "folder. Log files: $XDG_STATE_HOME/qzdownsys."));
    parser.addOption(options.Simulate);
    parser.addOption(options.Station);
    parser.addOption(options.Record);
    parser.addOption(options.Help);
    parser.addOption(options.Version);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("A system file (*.sys) to open at the start."),
                                 QStringLiteral("[FILE]"));
}

QString HelpText(QCommandLineParser& parser) {
    // Qt writes "Usage: <program path>"; the program's name reads better in a manual page.
    QString text = parser.helpText();
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    const QString first = text.left(end);
    const qsizetype options = first.indexOf(QStringLiteral(" [options]"));
    if (first.startsWith(QStringLiteral("Usage: ")) && options > 0)
        text = QStringLiteral("Usage: qzdownsys") + text.mid(options);
    return text;
}

int Fail(const QString& message) {
    std::fprintf(stderr, "qzdownsys: %s\n", message.toLocal8Bit().constData());
    return 2;
}

// What the command line answers without a window: the help, the version, or a refusal of more
// than one file; the exit status then, nothing when the program goes on.
std::optional<int> AnswerAtOnce(QCommandLineParser& parser, const Options& options) {
    if (parser.isSet(options.Help)) {
        std::fputs(HelpText(parser).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(options.Version)) {
        std::printf("qzdownsys %s\n", kVersion);
        return 0;
    }
    if (parser.positionalArguments().size() > 1)
        return Fail(QStringLiteral("one system file at most"));
    return std::nullopt;
}

// The simulation that --simulate names: a model, and for the station a count and a failing one.
std::optional<qz::app::StationSimulation> SimulationOf(const std::string& name,
                                                       std::string& error) {
    if (name.empty()) return std::nullopt;
    return qz::app::ParseStationSimulation(name, error);
}

}  // namespace

int main(int argc, char* argv[]) {
    // First without a display: help, version and errors need none. Arguments that are no option
    // of this program may be Qt's; they are read again once the application has taken its own.
    std::string simulatedName;
    bool parsedEarly = false;
    {
        QCoreApplication early(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("qzdownsys"));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
        Options options;
        QCommandLineParser parser;
        Describe(parser, options);
        if (parser.parse(QCoreApplication::arguments())) {
            parsedEarly = true;
            if (const auto done = AnswerAtOnce(parser, options)) return *done;
            simulatedName = parser.value(options.Simulate).toStdString();
        } else if (parser.unknownOptionNames().isEmpty()) {
            return Fail(parser.errorText());
        }
    }
    if (parsedEarly) {
        if (simulatedName.empty()) {
            if (const char* env = std::getenv("QZDOWNSYS_SIMULATE")) simulatedName = env;
        }
        std::string error;
        if (!simulatedName.empty() && !SimulationOf(simulatedName, error))
            return Fail(QString::fromStdString(error));
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qzdownsys"));
    QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    QApplication::setWindowIcon(qz::app::ProgramIcon());

    Options options;
    QCommandLineParser parser;
    Describe(parser, options);
    if (!parser.parse(QCoreApplication::arguments())) return Fail(parser.errorText());
    if (const auto done = AnswerAtOnce(parser, options)) return *done;
    simulatedName = parser.value(options.Simulate).toStdString();
    if (simulatedName.empty()) {
        if (const char* env = std::getenv("QZDOWNSYS_SIMULATE")) simulatedName = env;
    }
    std::optional<std::string> model;
    std::optional<qz::app::StationSimulation> simulation;
    if (!simulatedName.empty()) {
        std::string error;
        simulation = SimulationOf(simulatedName, error);
        if (!simulation) return Fail(QString::fromStdString(error));
        model = simulation->Model;
    }
    const QString recordFile = parser.value(options.Record);
    if (parser.isSet(options.Record)) {
        if (recordFile.isEmpty()) return Fail(QStringLiteral("--record needs a file name"));
        if (const std::string error = qz::CheckRunRecordFile(recordFile.toStdString());
            !error.empty())
            return Fail(QString::fromStdString(error));
    }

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

    // Qt's own texts follow the language of the window, also when the language command
    // changes it.
    QTranslator qtTranslations;
    qz::app::FrmMain window(session, *port, clock, *probe, dialogs,
                            qz::app::RunLog::DefaultFolder());
    if (model) {
        const std::string device = "simulated " + *model;
        window.control().SetDeviceOverride([device](int) { return device; });
        window.SetSimulation(*model);
    }

    // The station: its own copies of the job on ports of their own, simulated or real.
    std::vector<qz::app::StationEntry> entries;
    std::vector<std::unique_ptr<qz::sim::SimController>> stationControllers;
    qz::app::SetDevicePresence simulatedPresence;
    qz::app::WatchedDevicePresence devicePresence;
    qz::app::StationModel::PortFactory makePort;
    if (simulation) {
        for (int i = 1; i <= simulation->Count; ++i) {
            const std::string device = "simulated " + *model + " #" + std::to_string(i);
            entries.push_back({"SIM" + std::to_string(i), device, 0});
            simulatedPresence.devices.insert(device);
            stationControllers.push_back(
                qz::app::MakeStationController(*simulation, i, session.settings));
        }
        makePort = [&clock, &stationControllers](std::size_t i) -> std::unique_ptr<qz::SerialPort> {
            return std::make_unique<qz::sim::InMemoryPort>(clock, stationControllers.at(i).get());
        };
    } else {
        entries = qz::app::StationEntriesOf(session);
        makePort = [](std::size_t) -> std::unique_ptr<qz::SerialPort> {
            return std::make_unique<qz::QtSerialPort>();
        };
    }
    // One station for the program: the window's controller first, the station view's positions
    // behind it, all served by the window's one wake-up timer.
    qz::app::StationModel stationModel(
        window.station(), [&window] { window.ArmWake(); }, session, clock,
        simulation ? static_cast<qz::app::DevicePresence&>(simulatedPresence) : devicePresence,
        entries, makePort, recordFile, qz::app::RunLog::DefaultFolder());
    if (simulation) {
        // Each start after a pass finds a new controller on its position, as on a line; a retry
        // finds the same one again.
        stationModel.SetBeforeStart([&, units = std::vector<int>(stationControllers.size())](
                                        std::size_t i, qz::SerialPort& port) mutable {
            if (stationModel.station().at(stationModel.Base() + i).control().LastOutcome() ==
                qz::Outcome::Finished)
                ++units.at(i);
            stationControllers.at(i) = qz::app::MakeStationController(
                *simulation, static_cast<int>(i) + 1, session.settings, units.at(i));
            static_cast<qz::sim::InMemoryPort&>(port).SetController(stationControllers[i].get());
        });
    }
    qz::app::StationWindow stationWindow(session, stationModel);
    stationWindow.SetDialogs(dialogs);
    // A language switch shows the station's texts at once too, and the window's command to it.
    window.SetOnLanguageChanged([&](bool chinese) {
        QCoreApplication::removeTranslator(&qtTranslations);
        if (chinese) qz::app::InstallQtChineseTranslations(qtTranslations);
        stationWindow.ShowTexts();
        window.SetStationCaption(qz::app::ReadStationTexts(session.language).StationCommand);
    });
    window.AddStationCommand(qz::app::ReadStationTexts(session.language).StationCommand, [&] {
        window.hide();
        stationWindow.show();
        stationWindow.activateWindow();
    });
    stationWindow.SetCloseQuestion([&] {
        const qz::FrmMainTexts& t = session.frmMain;
        return dialogs.Ask(t.CloseDuringRun, t.StopAndQuit, t.GoOn);
    });
    stationWindow.SetJobCommands([&] { window.FileOpen(); }, [&] { window.DownSet(); });
    stationWindow.SetOnWindowCommand([&] {
        stationWindow.hide();
        window.show();
        window.activateWindow();
    });

    // The start-up in the window chose the language.
    if (session.language.IsChinese()) qz::app::InstallQtChineseTranslations(qtTranslations);
    if (parser.isSet(options.Station)) {
        stationWindow.show();
    } else {
        window.show();
    }
    if (!parser.positionalArguments().isEmpty()) {
        window.OpenPath(parser.positionalArguments().constFirst());
        stationWindow.Refresh();
    }
    const int status = app.exec();
    // The uploader's last attempt; what still waits goes with the station's next program.
    qz::StopFleetUploader();
    return status;
}
