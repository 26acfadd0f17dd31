// The station view on simulated QZ2 controllers with a manual clock: tiles, keys, counters, the
// record and the start on connect.
#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <memory>
#include <vector>

#include "AppFixture.h"
#include "AppTests.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"

using namespace qz;

namespace {

const std::string kQZ2Job =
    "[Language]\r\nLanguage=english\r\n[ID]\r\nExpectedIdCode=" + std::string(apptest::kCodeText) +
    "\r\n[PLC]\r\nPlcAddress=FE000\r\nPlcSerial=2\r\nLowVerAddress=FE010\r\n"
    "HighVerAddress=FE011\r\n[FILE]\r\nFileStartAddress=FE000\r\nFileEndAddress=FFFFF\r\n";

Bytes QZ2Image() {
    Bytes image = apptest::Image(0x100000);
    apptest::PutIdCode(image, 0xFFF00, apptest::kCode);
    image[0xFE010] = 1;
    image[0xFE011] = 3;
    return image;
}

// The window with a confirmed QZ2 job, and a station of simulated controllers beside it.
struct StationFixture {
    explicit StationFixture(const std::string& simulate, bool present = true,
                            const QString& folder = QString())
        : f(kQZ2Job) {
        f.OpenAndConfirm(QZ2Image());
        std::string error;
        const auto simulation = app::ParseStationSimulation(simulate, error);
        if (!simulation) qFatal("%s", error.c_str());
        std::vector<app::StationEntry> entries;
        for (int i = 1; i <= simulation->Count; ++i) {
            const std::string device = "sim" + std::to_string(i);
            entries.push_back({"P" + std::to_string(i), device, 0});
            if (present) presence.devices.insert(device);
            controllers.push_back(app::MakeStationController(*simulation, i, f.session.settings));
        }
        recordFile = f.dir.path() / "record.jsonl";
        model = std::make_unique<app::StationModel>(
            f.session, f.clock, f.probe, presence, entries,
            [this](std::size_t i) {
                if (i == 0) ports.clear();
                auto port = std::make_unique<sim::InMemoryPort>(f.clock, controllers.at(i).get());
                ports.push_back(port.get());
                return port;
            },
            QString::fromStdString(recordFile.string()), folder);
        view = std::make_unique<app::StationWindow>(f.session, *model);
        simulation_ = *simulation;
    }
    // A new controller on position `i`, as when the operator puts the next one in.
    void NextController(std::size_t i) {
        controllers.at(i) = app::MakeStationController(simulation_, static_cast<int>(i) + 1,
                                                       f.session.settings, ++units_);
        ports.at(i)->SetController(controllers[i].get());
    }

    // Serves the station at each of its wake-ups until no position runs.
    bool RunToEnd() {
        for (int i = 0; i < 500000 && model->Running(); ++i) Step();
        return !model->Running();
    }
    void Step() {
        const std::int64_t now = f.clock.NowMs();
        const std::int64_t due = model->station().NextWakeMs().value_or(now + 100);
        f.clock.Advance(std::max<std::int64_t>(1, due - now));
        model->Serve();
    }
    // Serves until position `i` has left its first phases.
    void RunUntilProgramming(std::size_t i) {
        for (int n = 0; n < 500000 && model->Tile(i).State != app::TileState::Programming; ++n)
            Step();
    }
    QAction* Command(const char* name) const {
        return view->findChild<QAction*>(QString::fromLatin1(name));
    }
    std::vector<std::string> RecordLines() const {
        std::vector<std::string> lines;
        std::istringstream in(apptest::ReadText(recordFile));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    apptest::AppFixture f;
    app::SetDevicePresence presence;
    std::vector<std::unique_ptr<sim::SimController>> controllers;
    std::vector<sim::InMemoryPort*> ports;
    std::filesystem::path recordFile;
    std::unique_ptr<app::StationModel> model;
    std::unique_ptr<app::StationWindow> view;
    app::StationSimulation simulation_;
    int units_ = 0;
};

}  // namespace

class StationViewTest : public QObject {
    Q_OBJECT
  private slots:
    void bothLanguageFilesHoldEveryText();
    void devicesSetting_data();
    void devicesSetting();
    void simulationOption_data();
    void simulationOption();
    void fourControllersOneFailingItsErase();
    void keysStopStartOneAndRetryFailed();
    void startOnConnectWaitsForTheDeviceToGoBeforeTheNext();
    void anArmedPositionOnAPluggedAdapterWaitsForItsController();
    void everyPositionsMessagesGoToTheDayLog();
};

void StationViewTest::bothLanguageFilesHoldEveryText() {
    test::TempDir dir;
    test::CopyLanguageFiles(dir.path());
    for (const std::string_view file : {kEnglishLanguageFile, kChineseLanguageFile}) {
        std::vector<std::string> missing;
        const app::StationTexts texts =
            app::ReadStationTexts(Language(dir.path(), std::string(file)), &missing);
        std::string named(file);
        for (const std::string& key : missing) named += " " + key;
        QVERIFY2(missing.empty(), named.c_str());
        if (file == kChineseLanguageFile) QCOMPARE(texts.Passed, QStringLiteral("通过"));
    }
}

void StationViewTest::devicesSetting_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QList<int>>("ports");
    QTest::newRow("ports") << "COM1, com3" << QStringList{"COM1", "COM3"} << QStringList{"", ""}
                           << QList<int>{1, 3};
    QTest::newRow("by-id links and a port")
        << " /dev/serial/by-id/usb-FTDI_A1-if00-port0 ;COM2;;"
        << QStringList{"usb-FTDI_A1-if00-port0", "COM2"}
        << QStringList{"/dev/serial/by-id/usb-FTDI_A1-if00-port0", ""} << QList<int>{0, 2};
    // COM9 is no port of the program: a name like any device's.
    QTest::newRow("no such port") << "COM9" << QStringList{"COM9"} << QStringList{"COM9"}
                                  << QList<int>{0};
    QTest::newRow("empty") << "  " << QStringList{} << QStringList{} << QList<int>{};
}

void StationViewTest::devicesSetting() {
    QFETCH(QString, value);
    QFETCH(QStringList, names);
    QFETCH(QStringList, devices);
    QFETCH(QList<int>, ports);
    const auto entries = app::ParseStationDevices(value.toStdString());
    QCOMPARE(static_cast<qsizetype>(entries.size()), names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto q = static_cast<qsizetype>(i);
        QCOMPARE(QString::fromStdString(entries[i].Name), names[q]);
        QCOMPARE(QString::fromStdString(entries[i].Device), devices[q]);
        QCOMPARE(entries[i].ComPort, ports[q]);
    }
}

void StationViewTest::simulationOption_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("fail");
    QTest::newRow("model alone") << "qz2" << true << "QZ2" << 1 << 0;
    QTest::newRow("count") << "QZ4:16" << true << "QZ4" << 16 << 0;
    QTest::newRow("fail") << "QZ8:4:fail=3" << true << "QZ8" << 4 << 3;
    QTest::newRow("too many") << "QZ2:17" << false << "" << 0 << 0;
    QTest::newRow("none") << "QZ2:0" << false << "" << 0 << 0;
    QTest::newRow("fail beyond the count") << "QZ2:2:fail=3" << false << "" << 0 << 0;
    QTest::newRow("fail without a number") << "QZ2:2:fail=" << false << "" << 0 << 0;
    QTest::newRow("unknown model") << "QZ3:2" << false << "" << 0 << 0;
    QTest::newRow("one part too many") << "QZ2:2:fail=1:x" << false << "" << 0 << 0;
}

void StationViewTest::simulationOption() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    std::string error;
    const auto s = app::ParseStationSimulation(text.toStdString(), error);
    QCOMPARE(s.has_value(), valid);
    if (!valid) {
        QVERIFY(!error.empty());
        return;
    }
    QFETCH(QString, model);
    QFETCH(int, count);
    QFETCH(int, fail);
    QCOMPARE(QString::fromStdString(s->Model), model);
    QCOMPARE(s->Count, count);
    QCOMPARE(s->Fail, fail);
}

void StationViewTest::fourControllersOneFailingItsErase() {
    StationFixture s("QZ2:4:fail=3");
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    for (int i = 0; i < 4; ++i) QCOMPARE(s.view->tile(i)->StateText(), QStringLiteral("idle"));
    const QString job = s.view->findChild<QLabel*>(QStringLiteral("StationJob"))->text();
    const std::string sha = FileSha256(s.f.session.job.DownloadFileName).value();
    QVERIFY2(job.contains(QStringLiteral("image.sys")) && job.contains(QStringLiteral("QZ2")) &&
                 job.contains(QStringLiteral("FE000–FFFFF")) &&
                 job.contains(QString::fromStdString(sha.substr(0, 12))) &&
                 !job.contains(QString::fromStdString(sha.substr(0, 13))),
             qPrintable(job));

    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(s.model->Running());
    // The main window's command, where the job changes, is closed while a position runs.
    QVERIFY(!s.Command("stationWindow")->isEnabled());
    s.RunUntilProgramming(0);
    QVERIFY2(s.view->tile(0)->StateText().startsWith(QStringLiteral("programming ")),
             qPrintable(s.view->tile(0)->StateText()));
    QVERIFY(s.RunToEnd());
    QVERIFY(s.Command("stationWindow")->isEnabled());

    const auto& erased = s.model->station().at(2).control();
    QVERIFY(!erased.LastStopMessage().empty());
    for (std::size_t i = 0; i < 4; ++i) {
        const app::TileView& t = s.model->Tile(i);
        const QString words = s.view->tile(static_cast<int>(i))->StateText();
        if (i == 2) {
            QCOMPARE(t.State, app::TileState::Failed);
            QCOMPARE(erased.LastOutcome(), std::optional(Outcome::Failed));
            QCOMPARE(words, QStringLiteral("failed"));
            // One short line for the reason, the whole message in the tooltip.
            QVERIFY2(
                s.view->tile(2)->ReasonText().startsWith(QStringLiteral("Erase failed, block ")),
                qPrintable(s.view->tile(2)->ReasonText()));
            QVERIFY(s.view->tile(2)->toolTip().contains(QString::fromStdString(t.Message)));
            QVERIFY(s.view->tile(2)->property("result").toString() == QStringLiteral("failed"));
            QVERIFY(s.model->station().at(2).session().log.Text().find(t.Message) !=
                    std::string::npos);
        } else {
            QCOMPARE(t.State, app::TileState::Passed);
            QCOMPARE(words, QStringLiteral("passed"));
            QVERIFY(s.view->tile(static_cast<int>(i))->property("result").toString() ==
                    QStringLiteral("passed"));
            // Each controller's own identity bytes.
            QCOMPARE(
                QString::fromStdString(t.Identity),
                QStringLiteral("515A20261200%1A%2").arg(i + 1, 2, 10, QLatin1Char('0')).arg(i + 1));
        }
    }
    QCOMPARE(s.model->Today().Passed, 3);
    QCOMPARE(s.model->Today().Failed, 1);
    QCOMPARE(s.model->SinceStart().Yield(), std::optional(75));
    QVERIFY2(s.view->CountsText().contains(QStringLiteral(
                 "3 passed · \u2718 1 failed · 0 not started · first pass 75 % · yield 75 %")),
             qPrintable(s.view->CountsText()));
    QVERIFY(s.view->findChild<QLabel*>(QStringLiteral("StationRecord"))
                ->toolTip()
                .contains(QString::fromStdString(s.recordFile.string())));

    const auto lines = s.RecordLines();
    QCOMPARE(lines.size(), std::size_t{4});
    int finished = 0;
    for (const std::string& line : lines) {
        QVERIFY2(line.find("\"file_sha256\":\"" + sha + "\"") != std::string::npos, line.c_str());
        if (line.find("\"result\":\"finished\"") != std::string::npos) ++finished;
    }
    QCOMPARE(finished, 3);

    // Each controller's identity went into the identity journal before its erase.
    const std::string journal = apptest::ReadText(s.f.dir.path() / "identities.jsonl");
    for (const char* identity : {"515A2026120001A1", "515A2026120003A3"})
        QVERIFY2(journal.find(identity) != std::string::npos, journal.c_str());

    // The file stays as it was: each position programs its own snapshot.
    QCOMPARE(FileSha256(s.f.session.job.DownloadFileName).value(), sha);

    // A new station on the same record counts today's units from it.
    app::StationModel again(
        s.f.session, s.f.clock, s.f.probe, s.presence, {{"P1", "sim1", 0}},
        [&s](std::size_t) { return std::make_unique<sim::InMemoryPort>(s.f.clock, nullptr); },
        QString::fromStdString(s.recordFile.string()), QString());
    QCOMPARE(again.Today().Passed, 3);
    QCOMPARE(again.Today().Failed, 1);
    QCOMPARE(again.SinceStart().Passed, 0);
}

void StationViewTest::keysStopStartOneAndRetryFailed() {
    StationFixture s("QZ2:3:fail=2");
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));

    // Esc asks first; the second Esc stops every run through the download command's stop.
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    for (int i = 0; i < 30; ++i) s.Step();
    QVERIFY(s.model->Running());
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QVERIFY(s.model->Running());
    QVERIFY(s.view->StopAsked());
    QVERIFY2(s.view->NoticeText().contains(QStringLiteral("Esc or Enter")),
             qPrintable(s.view->NoticeText()));
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QVERIFY(!s.model->Running());
    QVERIFY(s.view->NoticeText().isEmpty());
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(s.model->station().at(i).control().LastOutcome(),
                 std::optional(Outcome::StoppedByUser));
        QCOMPARE(s.view->tile(static_cast<int>(i))->StateText(), QStringLiteral("stopped"));
    }
    QCOMPARE(s.model->Today().Passed + s.model->Today().Failed, 0);
    QCOMPARE(s.RecordLines().size(), std::size_t{3});

    // Enter on a tile starts that position alone; the keyboard moves between tiles.
    s.view->tile(0)->setFocus();
    QTest::keyClick(s.view->tile(0), Qt::Key_Tab);
    QVERIFY(s.view->tile(1)->hasFocus());
    QTest::keyClick(s.view->tile(1), Qt::Key_Return);
    QVERIFY(s.model->station().at(1).control().Running());
    QVERIFY(!s.model->station().at(0).control().Running());
    QVERIFY(!s.model->station().at(2).control().Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(1).State, app::TileState::Failed);

    // Retry failed starts the failed position only; a click on a tile starts that one.
    s.Command("stationRetryFailed")->trigger();
    QVERIFY(s.model->station().at(1).control().Running());
    QVERIFY(!s.model->station().at(0).control().Running());
    QTest::mouseClick(s.view->tile(2), Qt::LeftButton);
    QVERIFY(s.model->station().at(2).control().Running());
    QVERIFY(!s.model->station().at(0).control().Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(1).State, app::TileState::Failed);
    QCOMPARE(s.model->Tile(2).State, app::TileState::Passed);
    // The unit retried counts once, by its last result.
    QCOMPARE(s.model->SinceStart().Passed, 1);
    QCOMPARE(s.model->SinceStart().Failed, 1);
    QCOMPARE(s.model->SinceStart().FirstPassYield(), std::optional(50));
    QCOMPARE(s.RecordLines().size(), std::size_t{6});

    // Closing during a run asks; "go on" keeps it, "stop and quit" stops it as Esc does.
    bool answer = false;
    int asked = 0;
    s.view->SetCloseQuestion([&] {
        ++asked;
        return answer;
    });
    s.model->Activate(0);
    QVERIFY(!s.view->close());
    QVERIFY(s.model->Running());
    answer = true;
    QVERIFY(s.view->close());
    QVERIFY(!s.model->Running());
    QCOMPARE(s.model->station().at(0).control().LastOutcome(),
             std::optional(Outcome::StoppedByUser));
    QCOMPARE(asked, 2);
}

void StationViewTest::startOnConnectWaitsForTheDeviceToGoBeforeTheNext() {
    StationFixture s("QZ2:2", false);
    QCOMPARE(s.model->StartOnConnect(), false);
    QVERIFY(!s.view->startOnConnectBox()->isChecked());
    s.view->startOnConnectBox()->click();
    QVERIFY(s.model->StartOnConnect());
    QCOMPARE(s.f.Stored("Station", "StartOnConnect"), std::optional<std::string>("1"));
    QCOMPARE(s.view->tile(0)->StateText(), QStringLiteral("waiting"));
    QCOMPARE(s.view->tile(0)->ReasonText(), QStringLiteral("no device: plug it in"));
    s.model->PollPresence();
    QVERIFY(!s.model->Running());

    // The first adapter is plugged in: its position starts, the other waits.
    s.presence.devices.insert("sim1");
    s.model->PollPresence();
    QVERIFY(s.model->station().at(0).control().Running());
    QVERIFY(!s.model->station().at(1).control().Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(0).State, app::TileState::WaitRemoval);
    QCOMPARE(s.view->tile(0)->StateText(), QStringLiteral("passed"));
    QCOMPARE(s.view->tile(0)->ReasonText(), QStringLiteral("take the controller off"));
    QVERIFY(s.view->tile(0)->property("result").toString() == QStringLiteral("passed"));

    // Still plugged: no second run. F5 leaves it alone too.
    s.model->PollPresence();
    s.Command("stationStartAll")->trigger();
    QVERIFY(!s.model->station().at(0).control().Running());
    s.model->StopAll();

    // Gone and back: the next controller.
    s.presence.devices.erase("sim1");
    s.model->PollPresence();
    QCOMPARE(s.model->Tile(0).State, app::TileState::Waiting);
    s.NextController(0);
    s.presence.devices.insert("sim1");
    s.model->PollPresence();
    QVERIFY(s.model->station().at(0).control().Running());
    QVERIFY(s.RunToEnd());
    QVERIFY2(s.model->Tile(0).Passed, s.model->Tile(0).Message.c_str());

    // Or the operator re-arms it with Enter while it stays plugged.
    QCOMPARE(s.model->Tile(0).State, app::TileState::WaitRemoval);
    s.NextController(0);
    QTest::keyClick(s.view->tile(0), Qt::Key_Enter);
    QVERIFY(s.model->station().at(0).control().Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->SinceStart().Passed, 3);
}

void StationViewTest::anArmedPositionOnAPluggedAdapterWaitsForItsController() {
    // An adapter that stays plugged with no controller behind it: the run knocks until one
    // answers, without a time-out, and the tile says it waits.
    StationFixture s("QZ2:1");
    s.ports.front()->SetController(nullptr);
    s.model->SetStartOnConnect(true);
    QVERIFY(s.model->station().at(0).control().Running());
    for (int i = 0; i < 1000; ++i) s.Step();  // well past every re-send limit
    QVERIFY(s.model->Running());
    QCOMPARE(s.view->tile(0)->StateText(), QStringLiteral("waiting"));
    QCOMPARE(s.view->tile(0)->ReasonText(), QStringLiteral("device there, knocking"));
    QCOMPARE(s.model->SinceStart().Failed, 0);
    s.ports.front()->SetController(s.controllers.front().get());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(0).State, app::TileState::WaitRemoval);
    QCOMPARE(s.model->SinceStart().Passed, 1);
    QCOMPARE(s.RecordLines().size(), std::size_t{1});
}

void StationViewTest::everyPositionsMessagesGoToTheDayLog() {
    test::TempDir state;
    StationFixture s("QZ2:2:fail=2", true, QString::fromStdString(state.path().string()));
    s.model->StartAll();
    QVERIFY(s.RunToEnd());
    const app::RunLog log(QString::fromStdString(state.path().string()));
    const std::string text = apptest::ReadText(log.FileOf(QDate::currentDate()).toStdString());
    const std::string failed = "P2: " + s.model->Tile(1).Message;
    QVERIFY2(text.find(failed) != std::string::npos, text.c_str());
    QVERIFY2(text.find("P1: " + s.f.session.frmMain.ConnectPLCSucess) != std::string::npos,
             text.c_str());
    // The journal beside it, the record where it was told.
    QVERIFY(std::filesystem::exists(state.path() / "identities.jsonl"));
    QCOMPARE(s.RecordLines().size(), std::size_t{2});
}

int RunStationViewTests(int argc, char** argv) {
    StationViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "StationViewTest.moc"
