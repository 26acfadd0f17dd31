// The station view on simulated QZ2 controllers with a manual clock: tiles, keys, counters, the
// record and the start on connect.
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "AppFixture.h"
#include "AppTests.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"
#include "UnfinishedRunDialog.h"
#include "config/HexNumber.h"
#include "record/IdentityJournal.h"
#include "release/JobFile.h"
#include "release/Minisign.h"
#include "release/StationPolicy.h"
#include "sim/BootSim.h"
#include "sim/LineFaults.h"
#include "store/RunStore.h"
#include "support/StateHome.h"

using namespace qz;

namespace {

// Addresses are hex without a prefix. The file range FE000 to FFFFF is 0x2000 bytes, and the
// version addresses FE010 and FE011 lie inside it. QZ2Image() puts its bytes at these same places,
// so the two have to change together.
const std::string kQZ2Job =
    "[Language]\r\nLanguage=english\r\n[ID]\r\nExpectedIdCode=" + std::string(apptest::kCodeText) +
    "\r\n[PLC]\r\nPlcAddress=FE000\r\nPlcSerial=2\r\nLowVerAddress=FE010\r\n"
    "HighVerAddress=FE011\r\n[FILE]\r\nFileStartAddress=FE000\r\nFileEndAddress=FFFFF\r\n";

// 0x100000 bytes make FFFFF the last offset, which is the job's end address. The ID code is the
// one the settings expect.
Bytes QZ2Image() {
    Bytes image = apptest::Image(0x100000);
    apptest::PutIdCode(image, 0xFFF00, apptest::kCode);
    image[0xFE010] = 1;
    image[0xFE011] = 3;
    return image;
}

// A released QZ2 job of QZ2Image(), as its system file "image.sys", a normal download.
release::JobFile QZ2Release(const Bytes& image) {
    release::JobFile job;
    job.Name = "Line 3 firmware";
    job.Version = "4.2";
    job.SystemFile = "image.sys";
    job.SystemFileSize = static_cast<std::int64_t>(image.size());
    job.SystemFileSha256 = release::Sha256Hex(image);
    job.SeriesCode = 2;
    job.PlcAddress = 0xFE000;
    job.LowVerAddress = 0xFE010;
    job.HighVerAddress = 0xFE011;
    job.FileStartAddress = 0xFE000;
    job.FileEndAddress = 0xFFFFF;
    job.DownMode = 1;
    return job;
}

// The window with a confirmed QZ2 job, and a station of simulated controllers beside it.
struct StationFixture {
    // `open` opens the job (a confirmed system file when none is given).
    explicit StationFixture(const std::string& simulate, bool present = true,
                            const QString& folder = QString(),
                            const std::function<void(apptest::AppFixture&)>& open = {},
                            apptest::Texts texts = apptest::Texts::Tagged)
        : f(kQZ2Job, texts) {
        if (open) {
            open(f);
        } else {
            f.OpenAndConfirm(QZ2Image());
        }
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
                                                       f.session.settings, ++units[i]);
        ports.at(i)->SetController(controllers[i].get());
    }

    // Serves the station at each of its wake-ups until no position runs.
    bool RunToEnd() {
        // The limit turns a run that never ends into a false result instead of a hang.
        for (int i = 0; i < 500000 && model->Running(); ++i) Step();
        return !model->Running();
    }
    void Step() {
        // Moves time straight to the next wake-up. With the clock at 5000 and a wake-up due at
        // 5020 it advances 20 ms; with none due it advances 100 ms; one due at 4990 gives -10,
        // raised to 1 so that time moves on at each step.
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
    std::map<std::size_t, int> units;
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
    void aLanguageSwitchShowsTheStationsTextsAtOnce();
    void theWindowAndTheStationViewShareOneStationAndOneTimer();
    void startBeforeTheJobIsReadySaysWhatIsMissing();
    void refusedReleasedJobShowsBothHashesOnEveryTileAndInTheRecord();
    void escAsksAndEnterConfirms();
    void setupErrorsAreCountedApartFromTheYield();
    void settingsDialogOpensOverTheStationWithItsDevices();
    void identitySourceShowsItsNextValueAndEachTileWhereItsIdentityCameFrom();
    void theOperatorEnteredGoesIntoTheFollowingRunsAndTheWaitingRunsAreShown();
    void aCutOffRunWaitsOnItsTileAndEnterContinuesIt();
    void twoControllersCutOffOnOneAdapterAreAChoice();
    void unfinishedRunDialogChoosesNothingByItself();
    void checkConnectionShowsTheVerdictOnTheTile();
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

// A port of the program has an empty device and its number; anything else keeps its text as the
// device and has port 0. So "COM1, com3" becomes COM1 and COM3, with empty devices and ports 1 and
// 3.
void StationViewTest::devicesSetting_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QList<int>>("ports");
    QTest::newRow("ports") << "COM1, com3" << QStringList{"COM1", "COM3"} << QStringList{"", ""}
                           << QList<int>{1, 3};
    // Comma and semicolon both separate, blanks around a part are cut and empty parts dropped, so
    // the trailing ";;" adds no entry. The name of a linked device is the last part of its path.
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
    // The sizes are compared first because a mismatch returns here, before the loop could index
    // past the shorter list.
    QCOMPARE(static_cast<qsizetype>(entries.size()), names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto q = static_cast<qsizetype>(i);
        QCOMPARE(QString::fromStdString(entries[i].Name), names[q]);
        QCOMPARE(QString::fromStdString(entries[i].Device), devices[q]);
        QCOMPARE(entries[i].ComPort, ports[q]);
    }
}

// The form is model, count and fail=n, split by colons. Without a count there is 1 controller, and
// fail is 0 when none is to fail. A count of 16 is taken, 0 and 17 are refused, and the failing
// position must exist: fail=3 of 2 is refused. The last three columns of a refused row are not
// compared.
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

    const int width = s.view->width();
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(s.model->Running());
    // The main window's command, where the job changes, is closed while a position runs.
    QVERIFY(!s.Command("stationWindow")->isEnabled());
    s.RunUntilProgramming(0);
    QVERIFY2(s.view->tile(0)->StateText().endsWith(QStringLiteral(" %")),
             qPrintable(s.view->tile(0)->StateText()));
    QCOMPARE(s.view->tile(0)->ReasonText(), QStringLiteral("programming"));
    QVERIFY(s.RunToEnd());
    QVERIFY(s.Command("stationWindow")->isEnabled());
    // A failure's long message does not widen the window.
    QApplication::processEvents();
    QCOMPARE(s.view->width(), width);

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
    // Cleared of the unit that went.
    QVERIFY(s.model->Tile(0).Identity.empty());
    QCOMPARE(s.model->Tile(0).ElapsedMs, 0);
    QCOMPARE(s.model->Tile(0).Percent, 0);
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
    // Armed with the adapter plugged: whatever hangs on it may have just passed, so nothing
    // starts until the device has gone and come back.
    s.model->SetStartOnConnect(true);
    QVERIFY(!s.model->Running());
    QCOMPARE(s.model->Tile(0).State, app::TileState::WaitRemoval);
    QCOMPARE(s.view->tile(0)->StateText(), QStringLiteral("take the controller off"));
    s.presence.devices.clear();
    s.model->PollPresence();
    QVERIFY(!s.model->Running());
    s.presence.devices.insert("sim1");
    s.model->PollPresence();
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
    // Each run begins with the position's device: the port the log names is the same for all.
    QVERIFY2(text.find("P2: sim2\n") != std::string::npos, text.c_str());
    // The journal beside it, the record where it was told.
    QVERIFY(std::filesystem::exists(state.path() / "identities.jsonl"));
    QCOMPARE(s.RecordLines().size(), std::size_t{2});
}

void StationViewTest::aLanguageSwitchShowsTheStationsTextsAtOnce() {
    StationFixture s("QZ2:2", true, QString(), {}, apptest::Texts::Delivered);
    // As the program wires them: the window's language command, the station's texts and the
    // window's command that opens the station.
    app::FrmMain& window = *s.f.window;
    window.AddStationCommand(app::ReadStationTexts(s.f.session.language).StationCommand, [] {});
    window.SetOnLanguageChanged([&](bool) {
        s.view->ShowTexts();
        window.SetStationCaption(app::ReadStationTexts(s.f.session.language).StationCommand);
    });
    const auto caption = [](QWidget& w, const char* name) {
        return w.findChild<QAction*>(QString::fromLatin1(name))->text();
    };
    for (const bool chinese : {true, false}) {
        window.SetLanguage(chinese);
        const app::StationTexts t = app::ReadStationTexts(Language(
            s.f.dir.path(), std::string(chinese ? kChineseLanguageFile : kEnglishLanguageFile)));
        QCOMPARE(s.view->windowTitle(), t.Title);
        QCOMPARE(s.view->tile(0)->StateText(), t.Idle);
        QCOMPARE(caption(*s.view, "stationStartAll"), t.StartAll);
        QCOMPARE(caption(*s.view, "stationRetryFailed"), t.RetryFailed);
        QCOMPARE(caption(*s.view, "stationCheckConnection"),
                 QString::fromStdString(t.Check.Command));
        QCOMPARE(s.view->startOnConnectBox()->text(), t.StartOnConnect);
        QVERIFY2(s.view->CountsText().startsWith(t.Today), qPrintable(s.view->CountsText()));
        QCOMPARE(caption(window, "memStation"), t.StationCommand);
    }
    QCOMPARE(s.view->windowTitle(), QStringLiteral("Production station"));
}

void StationViewTest::theWindowAndTheStationViewShareOneStationAndOneTimer() {
    apptest::AppFixture f(kQZ2Job);
    f.OpenAndConfirm(QZ2Image());
    std::string error;
    const auto simulation = app::ParseStationSimulation("QZ2:2", error);
    std::vector<std::unique_ptr<sim::SimController>> controllers;
    std::vector<app::StationEntry> entries;
    app::SetDevicePresence presence;
    for (int i = 1; i <= 2; ++i) {
        entries.push_back({"P" + std::to_string(i), "sim" + std::to_string(i), 0});
        controllers.push_back(app::MakeStationController(*simulation, i, f.session.settings));
    }
    const auto recordFile = f.dir.path() / "record.jsonl";
    app::StationModel model(
        f.window->station(), [&f] { f.window->ArmWake(); }, f.session, f.clock, presence, entries,
        [&](std::size_t i) {
            return std::make_unique<sim::InMemoryPort>(f.clock, controllers.at(i).get());
        },
        QString::fromStdString(recordFile.string()), QString());
    // The window's controller is the station's first position, the view's come behind it.
    QCOMPARE(model.Base(), std::size_t{1});
    QCOMPARE(f.window->station().Size(), std::size_t{3});
    QVERIFY(model.wakeTimer() == nullptr);

    // F5 of the view starts its positions only, and the window's one timer serves them.
    model.StartAll();
    QVERIFY(model.Running());
    QVERIFY(!f.window->control().Running());
    QVERIFY(f.window->wakeTimer()->isActive());
    for (int n = 0; n < 500000 && model.Running(); ++n) {
        const std::int64_t now = f.clock.NowMs();
        const std::int64_t due = f.window->station().DueMs(now).value_or(now + 100);
        f.clock.Advance(std::max<std::int64_t>(1, due - now));
        f.window->ServeRun();
    }
    QVERIFY(!model.Running());
    QCOMPARE(model.Tile(0).State, app::TileState::Passed);
    QCOMPARE(model.Tile(1).State, app::TileState::Passed);
    QCOMPARE(model.SinceStart().Passed, 2);
    QVERIFY(!f.window->wakeTimer()->isActive());
}

void StationViewTest::startBeforeTheJobIsReadySaysWhatIsMissing() {
    // The file is open, its settings not yet confirmed: F5 and a tile say what to do.
    StationFixture s("QZ2:2", true, QString(),
                     [](apptest::AppFixture& f) { f.Open(f.File(QZ2Image())); });
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    QVERIFY(!s.model->JobReady());
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(!s.model->Running());
    QCOMPARE(s.view->NoticeText(), QStringLiteral("Confirm the job: Ctrl+E"));
    QTest::keyClick(s.view->tile(1), Qt::Key_Return);
    QVERIFY(!s.model->Running());
    // An armed tile says it as well, rather than waiting for ever.
    s.view->startOnConnectBox()->click();
    for (int i = 0; i < 2; ++i)
        QCOMPARE(s.view->tile(i)->ReasonText(), QStringLiteral("Confirm the job: Ctrl+E"));
    s.view->startOnConnectBox()->click();

    // Confirmed: the notice goes and F5 starts.
    s.f.ShowDialog();
    s.f.PressOk();
    s.view->Refresh();
    QVERIFY(s.model->JobReady());
    QVERIFY(s.view->NoticeText().isEmpty());
    QCOMPARE(s.view->tile(0)->ReasonText(), QString());
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(s.model->Running());
    QVERIFY(s.RunToEnd());

    // The confirmation is kept for the next start while the file and the parameters stay: the
    // file opened again needs no OK. A changed file needs it again.
    QVERIFY(s.f.Stored("Station", "Confirmed").has_value());
    s.f.Open(s.f.session.job.DownloadFileName);
    QVERIFY(!s.f.session.status.Accepted);
    s.view->Refresh();
    QVERIFY(s.model->JobReady());
    QVERIFY(s.view->NoticeText().isEmpty());
    Bytes changed = QZ2Image();
    changed[0xFE200] ^= 0x01;
    test::WriteBytes(s.f.session.job.DownloadFileName, changed);
    s.f.Open(s.f.session.job.DownloadFileName);
    s.view->Refresh();
    QVERIFY(!s.model->JobReady());
    QCOMPARE(s.view->NoticeText(), QStringLiteral("Confirm the job: Ctrl+E"));

    // Without a file at all it says to open one.
    StationFixture none("QZ2:1", true, QString(), [](apptest::AppFixture&) {});
    QCOMPARE(app::MissingText(none.f.session, app::ReadStationTexts(none.f.session.language)),
             QStringLiteral("Open a system file: Ctrl+O"));
}

void StationViewTest::refusedReleasedJobShowsBothHashesOnEveryTileAndInTheRecord() {
    test::TempDir stationFolder;
    qputenv(release::kStationFolderVariable,
            QByteArray::fromStdString((stationFolder.path() / "none").string()));
    const Bytes image = QZ2Image();
    std::string sys;
    StationFixture s("QZ2:3", true, QString(), [&](apptest::AppFixture& f) {
        sys = f.File(image);
        release::JobFile job = QZ2Release(image);
        const auto jobPath = f.dir.path() / "line3.qzjob";
        test::WriteText(jobPath, release::JobFileJson(job));
        f.Open(jobPath.string());
    });
    QVERIFY(s.f.dialogs.messages.empty());
    qunsetenv(release::kStationFolderVariable);
    QVERIFY(s.f.session.released.has_value());
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    // The job line names the release, and says that it is unsigned.
    const QString job = s.view->findChild<QLabel*>(QStringLiteral("StationJob"))->toolTip();
    QVERIFY2(job.startsWith(QStringLiteral("Line 3 firmware 4.2 · image.sys")), qPrintable(job));
    auto* signature = s.view->findChild<QLabel*>(QStringLiteral("StationSignature"));
    QCOMPARE(signature->toolTip(), QStringLiteral("unsigned"));
    QVERIFY(!signature->styleSheet().isEmpty());
    {
        // A signed job by its key and trusted comment; a key the station does not trust says
        // so.
        Session signedJob = s.f.session;
        ReleasedJob& r = *signedJob.released;
        const app::StationTexts texts = app::ReadStationTexts(signedJob.language);
        r.SignerKeyId = "5E1F00D";
        r.TrustedComment = "line 3, approved";
        QCOMPARE(app::SignatureText(signedJob, texts), QStringLiteral("key not trusted: 5E1F00D"));
        r.SignatureTrusted = true;
        QCOMPARE(app::SignatureText(signedJob, texts),
                 QStringLiteral("signed by 5E1F00D (line 3, approved)"));
    }

    // The job fixes every parameter: the station runs it without the dialog's OK, which the
    // window's own download still needs.
    QVERIFY(!s.f.session.status.Accepted);
    QVERIFY(s.model->JobReady());
    QVERIFY(s.view->NoticeText().isEmpty());
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(s.RunToEnd());
    for (std::size_t i = 0; i < 3; ++i) {
        QVERIFY2(s.model->Tile(i).Passed, s.model->Tile(i).Message.c_str());
        s.NextController(i);
    }

    Bytes changed = image;
    changed[0xFE100] ^= 0x01;
    test::WriteBytes(sys, changed);
    const QString expected = QString::fromStdString(release::Sha256Hex(image));
    const QString found = QString::fromStdString(release::Sha256Hex(changed));
    std::vector<int> opened;
    for (const sim::InMemoryPort* port : s.ports) opened.push_back(port->OpenCount());
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    QVERIFY(s.RunToEnd());
    for (int i = 0; i < 3; ++i) {
        app::StationTile* tile = s.view->tile(i);
        QCOMPARE(tile->StateText(), QStringLiteral("failed"));
        QCOMPARE(tile->ReasonText(), QStringLiteral("Not the released file"));
        QVERIFY2(tile->toolTip().contains(expected) && tile->toolTip().contains(found),
                 qPrintable(tile->toolTip()));
        QVERIFY(tile->DetailsText().contains(found));
        if (i == 0) {
            // The details view of the focused tile holds the whole message.
            tile->setFocus();
            s.Command("stationDetails")->trigger();
            auto* details = s.view->findChild<QPlainTextEdit*>(QStringLiteral("StationDetails"));
            QVERIFY(details != nullptr);
            QVERIFY(details->toPlainText().contains(expected));
            details->window()->close();
        }
        // Refused before its port opened.
        QCOMPARE(s.ports.at(static_cast<std::size_t>(i))->OpenCount(),
                 opened.at(static_cast<std::size_t>(i)));
    }
    const auto lines = s.RecordLines();
    QCOMPARE(lines.size(), std::size_t{6});
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const QString message = record.value(QStringLiteral("last_message")).toString();
        QVERIFY2(message.contains(expected) && message.contains(found), line.c_str());
    }
    // A refused job is no unit that failed.
    QCOMPARE(s.model->SinceStart().Passed, 3);
    QCOMPARE(s.model->SinceStart().Failed, 0);
    QCOMPARE(s.model->SinceStart().NotStarted, 3);
    QCOMPARE(s.model->SinceStart().Yield(), std::optional(100));
}

void StationViewTest::escAsksAndEnterConfirms() {
    StationFixture s("QZ2:2");
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    QTest::keyClick(s.view.get(), Qt::Key_F5);
    s.RunUntilProgramming(0);
    // Esc asks; any other command withdraws the question and the runs go on.
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QVERIFY(s.view->StopAsked());
    s.Command("stationRetryFailed")->trigger();
    QVERIFY(!s.view->StopAsked());
    QVERIFY(s.model->Running());
    // A click on a tile withdraws it too: it stops nothing.
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QTest::mouseClick(s.view->tile(1), Qt::LeftButton);
    QVERIFY(!s.view->StopAsked());
    QVERIFY(s.model->station().at(0).control().Running());
    // Esc, then Enter on the focused tile: every run stops, and a tile that had erased says
    // how it was left.
    s.view->tile(0)->setFocus();
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QTest::keyClick(s.view->tile(0), Qt::Key_Return);
    QVERIFY(!s.model->Running());
    QCOMPARE(s.view->tile(0)->StateText(), QStringLiteral("stopped"));
    QCOMPARE(s.view->tile(0)->ReasonText(), QStringLiteral("half written: resume"));
    QVERIFY(s.view->tile(0)->property("result").toString() == QStringLiteral("stopped"));
    // Nothing runs: Esc asks nothing.
    QTest::keyClick(s.view.get(), Qt::Key_Escape);
    QVERIFY(!s.view->StopAsked());
    QVERIFY(s.view->NoticeText().isEmpty());
}

void StationViewTest::setupErrorsAreCountedApartFromTheYield() {
    // The adapters are not plugged in: each start fails before any run.
    StationFixture s("QZ2:2", false);
    s.f.probe.next = {false, ENOENT, "No such file or directory"};
    s.model->StartAll();
    QVERIFY(s.RunToEnd());
    for (std::size_t i = 0; i < 2; ++i) {
        QCOMPARE(s.model->Tile(i).State, app::TileState::Failed);
        QVERIFY(s.model->Tile(i).NotStarted);
        QCOMPARE(s.view->tile(static_cast<int>(i))->ReasonText(), QStringLiteral("No device"));
    }
    QCOMPARE(s.model->SinceStart().Failed, 0);
    QCOMPARE(s.model->SinceStart().NotStarted, 2);
    QCOMPARE(s.model->SinceStart().Yield(), std::nullopt);

    // Plugged in and retried: two units, both passed at their first run.
    s.f.probe.next = {true, 0, {}};
    s.presence.devices = {"sim1", "sim2"};
    s.Command("stationRetryFailed")->trigger();
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->SinceStart().Passed, 2);
    QCOMPARE(s.model->SinceStart().Failed, 0);
    QCOMPARE(s.model->SinceStart().NotStarted, 2);
    QCOMPARE(s.model->SinceStart().Yield(), std::optional(100));
    QCOMPARE(s.model->SinceStart().FirstPassYield(), std::optional(100));
    QCOMPARE(s.model->Today().NotStarted, 2);
}

void StationViewTest::settingsDialogOpensOverTheStationWithItsDevices() {
    StationFixture s("QZ2:2");
    s.view->SetJobCommands([] {}, [&s] { s.f.window->DownSet(); });
    s.view->move(200, 100);
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    s.Command("stationSettings")->trigger();
    QWidget* dialog = s.f.window->comFrm();
    QVERIFY(dialog->isVisible());
    const QString devices = dialog->findChild<QLabel*>(QStringLiteral("StationDevices"))->text();
    QVERIFY2(devices.contains(QStringLiteral("P1: sim1")) &&
                 devices.contains(QStringLiteral("P2: sim2")),
             qPrintable(devices));
    const QPoint offset = dialog->frameGeometry().center() - s.view->frameGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 4,
             qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
    dialog->hide();
    // From the main window the dialog shows no station's devices.
    s.f.ShowDialog();
    QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("StationDevices"))->isVisibleTo(dialog));
}

void StationViewTest::theOperatorEnteredGoesIntoTheFollowingRunsAndTheWaitingRunsAreShown() {
    StationFixture s("QZ2:2");
    const auto state = s.f.dir.path() / "xdg";
    const test::StateHome home(state);
    // A fleet database that cannot be reached: the runs wait for it in the station's store.
    test::WriteText(s.f.SettingsFile(),
                    apptest::ReadText(s.f.SettingsFile()) +
                        "[Fleet]\r\nDatabase=host=/nonexistent/qz dbname=qz\r\n");
    const app::StationTexts t = app::ReadStationTexts(s.f.session.language);
    s.view->ShowFleet();
    QCOMPARE(s.view->FleetText(), QString());

    std::vector<QString> asked;
    std::optional<QString> answer = QStringLiteral("  Li   Lei ");
    s.view->SetOperatorQuestion([&](const QString& current) {
        asked.push_back(current);
        return answer;
    });
    s.Command("stationOperator")->trigger();
    QCOMPARE(s.model->station().Operator(), std::string("Li Lei"));
    QCOMPARE(s.view->FleetText(), t.OperatorLabel + QStringLiteral("Li Lei"));
    // A cancelled question leaves the name as it is.
    answer.reset();
    s.Command("stationOperator")->trigger();
    QCOMPARE(asked, (std::vector<QString>{QString(), QStringLiteral("Li Lei")}));
    QCOMPARE(s.model->station().Operator(), std::string("Li Lei"));

    s.model->StartAll();
    QVERIFY(s.RunToEnd());
    const auto lines = s.RecordLines();
    QCOMPARE(lines.size(), std::size_t{2});
    for (const std::string& line : lines)
        QVERIFY2(line.find("\"operator\":\"Li Lei\"") != std::string::npos, line.c_str());
    std::string error;
    auto store = RunStore::Open(state / "qzdownsys" / "runs.sqlite", error);
    QVERIFY2(store, error.c_str());
    const std::vector<RunRow> rows = store->RunsBetween("0", "9");
    QCOMPARE(rows.size(), std::size_t{2});
    for (const RunRow& row : rows) QCOMPARE(row.Operator, std::string("Li Lei"));
    // Both runs wait for the database, and the line says so.
    QTRY_COMPARE(s.view->FleetText(), t.OperatorLabel + QStringLiteral("Li Lei    ") +
                                          t.FleetWaiting + QStringLiteral("2"));

    // An empty name: the runs are the login's again, and the record has no operator.
    answer = QString();
    s.Command("stationOperator")->trigger();
    QCOMPARE(s.model->station().Operator(), std::string());
    QCOMPARE(s.view->FleetText(), t.FleetWaiting + QStringLiteral("2"));
}

namespace {

// Runs position 0 with the controller on it until it programs, then stops it: the erase is
// behind it, so the run is unfinished and the controller is left without its version page.
void CutOff(StationFixture& s) {
    s.model->Activate(0);
    s.RunUntilProgramming(0);
    QCOMPARE(s.model->Tile(0).State, app::TileState::Programming);
    s.model->StopAll();
    QVERIFY(!s.model->Running());
}

}  // namespace

void StationViewTest::aCutOffRunWaitsOnItsTileAndEnterContinuesIt() {
    StationFixture s("QZ2:1");
    s.view->SetDialogs(s.f.dialogs);
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    CutOff(s);
    const std::string identity = s.model->Tile(0).Identity;
    QVERIFY(!identity.empty());

    // The same controller again: the run stops before its erase, and the tile names the run.
    s.model->Activate(0);
    QVERIFY(s.RunToEnd());
    const app::TileView& t = s.model->Tile(0);
    QCOMPARE(t.Unfinished.size(), std::size_t{1});
    QCOMPARE(HexBytes(t.Unfinished[0].Identity.data(), 8), identity);
    const QString reason = s.view->tile(0)->ReasonText();
    QVERIFY2(reason.startsWith(QStringLiteral("unfinished download waits: identity ") +
                               QString::fromStdString(identity) + QStringLiteral(" of ") +
                               QString::fromStdString(t.Unfinished[0].TimeUtc)) &&
                 reason.contains(QStringLiteral("Enter continues it")),
             qPrintable(reason));
    QCOMPARE(s.model->station().at(0).control().LastOutcome(), std::optional(Outcome::Refused));
    // Nothing was asked: the tile waits for Enter.
    QVERIFY(s.f.dialogs.questions.empty());
    QVERIFY(s.f.dialogs.choices.empty());

    s.view->tile(0)->setFocus();
    QTest::keyClick(s.view->tile(0), Qt::Key_Return);
    QVERIFY(s.model->Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(0).State, app::TileState::Passed);
    QCOMPARE(s.model->Tile(0).Identity, identity);
    QVERIFY(s.model->Tile(0).Unfinished.empty());
    QVERIFY(s.f.dialogs.choices.empty());
    // The finished run closed the cut-off one.
    QVERIFY(UnfinishedRunsOn(ReadJournal(s.model->JournalPath().toStdString()), {"sim1", {}, {}})
                .empty());
}

void StationViewTest::twoControllersCutOffOnOneAdapterAreAChoice() {
    StationFixture s("QZ2:1");
    s.view->SetDialogs(s.f.dialogs);
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));
    // The first controller cut off, taken off and kept aside; the next one on the same adapter
    // cut off too.
    CutOff(s);
    const std::string first = s.model->Tile(0).Identity;
    std::unique_ptr<sim::SimController> firstController = std::move(s.controllers[0]);
    s.NextController(0);
    CutOff(s);
    const std::string second = s.model->Tile(0).Identity;
    QVERIFY(!first.empty() && !second.empty() && first != second);

    // The first one back: two unfinished runs match, and the tile offers the choice.
    s.controllers[0] = std::move(firstController);
    s.ports[0]->SetController(s.controllers[0].get());
    s.model->Activate(0);
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(0).Unfinished.size(), std::size_t{2});
    QVERIFY2(s.view->tile(0)->ReasonText().startsWith(
                 QStringLiteral("2 unfinished downloads match; Enter chooses")),
             qPrintable(s.view->tile(0)->ReasonText()));

    // Enter: the choice, newest first. Left without an answer, nothing is continued.
    s.view->tile(0)->setFocus();
    QTest::keyClick(s.view->tile(0), Qt::Key_Return);
    QVERIFY(!s.model->Running());
    QCOMPARE(s.f.dialogs.choices.size(), std::size_t{1});
    QCOMPARE(HexBytes(s.f.dialogs.choices[0][0].Identity.data(), 8), second);
    QCOMPARE(HexBytes(s.f.dialogs.choices[0][1].Identity.data(), 8), first);

    // The second controller's run discarded after the confirmation, the first one's chosen.
    std::string discarded;
    s.f.dialogs.answer = true;
    s.f.dialogs.onChoose = [&discarded](const app::UnfinishedRunRequest& request) {
        discarded = request.Runs[0].RunId;
        if (!request.Discard(request.Runs[0])) return std::string();
        return request.Runs[1].RunId;
    };
    QTest::keyClick(s.view->tile(0), Qt::Key_Return);
    QCOMPARE(s.f.dialogs.questions.size(), std::size_t{1});
    QVERIFY2(s.f.dialogs.questions[0].starts_with(s.f.session.frmMain.UnfinishedDiscardQuestion +
                                                  "run " + discarded),
             s.f.dialogs.questions[0].c_str());
    QVERIFY(s.model->Running());
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.model->Tile(0).State, app::TileState::Passed);
    QCOMPARE(s.model->Tile(0).Identity, first);
    const std::vector<JournalEntry> journal = ReadJournal(s.model->JournalPath().toStdString());
    QVERIFY(std::any_of(journal.begin(), journal.end(), [&discarded](const JournalEntry& e) {
        return e.Event == kJournalDiscarded && e.RunId == discarded;
    }));
}

void StationViewTest::unfinishedRunDialogChoosesNothingByItself() {
    apptest::AppFixture f(kQZ2Job);
    std::vector<InterruptedRun> runs(3);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].RunId = "r" + std::to_string(i);
        runs[i].TimeUtc = "2026-12-21T13:0" + std::to_string(i) + ":00.000Z";
        runs[i].Identity.fill(static_cast<std::uint8_t>(0xA0 + i));
    }
    runs[1].Outcome = "stopped";
    // Discards answer as the shell's confirmation would: the second is declined.
    std::vector<std::string> asked;
    app::UnfinishedRunRequest request{runs, [&asked](const InterruptedRun& run) {
                                          asked.push_back(run.RunId);
                                          return run.RunId != "r2";
                                      }};
    app::UnfinishedRunDialog dialog(f.session.frmMain, f.session.comFrm, request);
    QListWidget* list = dialog.list();
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->item(1)->text(),
             QStringLiteral("2026-12-21T13:01:00.000Z  A1A1A1A1A1A1A1A1  stopped  (r1)"));
    QVERIFY(list->selectedItems().isEmpty());
    QVERIFY(!dialog.continueButton()->isEnabled());
    QVERIFY(!dialog.discardButton()->isEnabled());

    list->setCurrentRow(2);
    dialog.discardButton()->click();  // declined: the run stays
    QCOMPARE(list->count(), 3);
    list->setCurrentRow(0);
    dialog.discardButton()->click();
    QCOMPARE(asked, (std::vector<std::string>{"r2", "r0"}));
    QCOMPARE(list->count(), 2);
    // After a discard nothing is selected again.
    QVERIFY(!dialog.continueButton()->isEnabled());
    list->setCurrentRow(1);
    dialog.continueButton()->click();
    QCOMPARE(dialog.Chosen(), std::string("r2"));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

int RunStationViewTests(int argc, char** argv) {
    StationViewTest test;
    return QTest::qExec(&test, argc, argv);
}

// "Check connection" on a tile runs the connection check on that position alone: the verdict
// and what to do on the tile, the cause in the record, nothing written to a controller.
void StationViewTest::checkConnectionShowsTheVerdictOnTheTile() {
    StationFixture s("QZ2:4", true, QString(), {}, apptest::Texts::Delivered);
    // P1 a controller, P2 a line that echoes, P3 a silent line, P4 a device that is not there.
    sim::LineFaultOptions echo;
    echo.Echo = true;
    echo.NoController = true;
    sim::LineFaultOptions silent;
    silent.NoController = true;
    s.controllers[1] = sim::WithLineFaults(nullptr, echo);
    s.controllers[2] = sim::WithLineFaults(nullptr, silent);
    for (std::size_t i = 0; i < 3; ++i) s.ports.at(i)->SetController(s.controllers[i].get());
    const auto root = s.f.dir.path() / "root";
    std::filesystem::create_directories(root);
    for (const char* device : {"sim1", "sim2", "sim3"}) test::WriteText(root / device, "");
    s.model->SetSystemRoot(root);
    s.view->show();
    QVERIFY(QTest::qWaitForWindowActive(s.view.get()));

    struct Case {
        int tile;
        QString verdict;
        QString what;
        const char* cause;
    };
    const Case cases[] = {
        {0, "Connection OK", "The controller answers", "answers"},
        {1, "Echo", "Remove the TX-RX loop or turn the adapter's echo off", "echo"},
        {2, "No answer", "Check the cable, the power and the download switch", "no_answer"},
        {3, "No device", "Plug in the adapter, or choose its device in the settings",
         "device_missing"},
    };
    for (const Case& c : cases) {
        app::StationTile* tile = s.view->tile(c.tile);
        tile->setFocus();
        s.Command("stationCheckConnection")->trigger();
        // Only the checked position runs.
        for (int other = 0; other < 4; ++other)
            if (other != c.tile) QVERIFY(!s.model->station().at(other).control().Running());
        QVERIFY(s.RunToEnd());
        QCOMPARE(tile->StateText(), c.verdict);
        QCOMPARE(tile->ReasonText(), c.what);
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(s.RecordLines().back())).object();
        QCOMPARE(record.value("result").toString(), QStringLiteral("doctor"));
        QCOMPARE(record.value("cause").toString(), QString::fromLatin1(c.cause));
    }
    QVERIFY(s.ports.at(3)->OpenCount() == 0);
    auto* controller = dynamic_cast<sim::BootSim*>(s.controllers[0].get());
    QVERIFY(controller != nullptr && controller->ProgrammedPages().empty());
    // A check is no unit of the line, and no failed run to retry.
    QCOMPARE(s.model->Today().Passed + s.model->Today().Failed, 0);
    s.Command("stationRetryFailed")->trigger();
    QVERIFY(!s.model->Running());
    QCOMPARE(s.Command("stationCheckConnection")->text(), QStringLiteral("Check connection"));
}

#include "StationViewTest.moc"

void StationViewTest::identitySourceShowsItsNextValueAndEachTileWhereItsIdentityCameFrom() {
    test::TempDir stationFolder;
    test::TempDir state;
    qputenv(release::kStationFolderVariable,
            QByteArray::fromStdString((stationFolder.path() / "none").string()));
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(state.path().string()));
    const Bytes image = QZ2Image();
    std::optional<identity::IdentityRange> range;
    StationFixture s("QZ2:2", true, QString(), [&](apptest::AppFixture& f) {
        f.File(image);
        release::JobFile job = QZ2Release(image);
        job.Verify = true;
        identity::IdentitySource source;
        source.TemplateText = "CAFE00{counter:8:bcd}{check}";
        source.First = 1;
        source.Last = 3;
        job.Identity = source;
        const auto jobPath = f.dir.path() / "line3.qzjob";
        test::WriteText(jobPath, release::JobFileJson(job));
        range = release::LoadIdentityRange(jobPath, job, nullptr);
        f.Open(jobPath.string());
    });
    qunsetenv(release::kStationFolderVariable);
    QVERIFY2(s.f.dialogs.messages.empty(),
             s.f.dialogs.messages.empty() ? "" : s.f.dialogs.messages.front().c_str());
    QVERIFY(s.f.session.released.has_value());
    QVERIFY(range.has_value());
    const auto hex = [](const identity::Identity& id) {
        return QString::fromStdString(identity::IdentityHex(id));
    };
    QCOMPARE(s.view->SupplyText(), QStringLiteral("Next identity: ") + hex(range->At(0)) +
                                       QStringLiteral(" · 3 of 3 left"));

    // A new controller (its identity page blank) beside one with its own identity.
    auto* fresh = dynamic_cast<sim::BootSim*>(s.controllers[0].get());
    QVERIFY(fresh != nullptr);
    fresh->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));
    const auto own = dynamic_cast<sim::BootSim*>(s.controllers[1].get())->IdentityBytes();
    s.model->StartAll();
    // The draws at the start are shown at once: two values out, none programmed yet.
    QCOMPARE(s.model->Supply()->Left, std::uint64_t{1});
    QVERIFY(s.RunToEnd());
    for (std::size_t i = 0; i < 2; ++i)
        QVERIFY2(s.model->Tile(i).Passed, s.model->Tile(i).Message.c_str());
    QCOMPARE(s.model->Tile(0).Origin, IdentityOrigin::Drawn);
    QCOMPARE(s.model->Tile(1).Origin, IdentityOrigin::Kept);
    QCOMPARE(s.view->tile(0)->findChild<QLabel*>(QStringLiteral("TileIdentity"))->toolTip(),
             QStringLiteral("Identity ") + hex(range->At(0)) + QStringLiteral(" · new"));
    QCOMPARE(s.view->tile(1)->findChild<QLabel*>(QStringLiteral("TileIdentity"))->toolTip(),
             QStringLiteral("Identity ") + hex(own) + QStringLiteral(" · own"));
    // The value offered to the controller that kept its own came back and is the next.
    QCOMPARE(s.view->SupplyText(), QStringLiteral("Next identity: ") + hex(range->At(1)) +
                                       QStringLiteral(" · 2 of 3 left"));
    // The record says the same.
    std::multiset<std::string> recorded;
    for (const std::string& line : s.RecordLines())
        recorded.insert(QJsonDocument::fromJson(QByteArray::fromStdString(line))
                            .object()
                            .value("identity_origin")
                            .toString()
                            .toStdString());
    QCOMPARE(recorded, (std::multiset<std::string>{"drawn", "kept"}));
    qputenv("XDG_STATE_HOME", savedState);
}
