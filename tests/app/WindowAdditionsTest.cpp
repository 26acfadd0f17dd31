// The window beside its classic behaviour: the language command, the file argument and the
// recent files, the status bar's port, mode, run step and result, the whole log, and the help
// that a machine without a file manager or a writable log folder needs.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>
#include <QUrl>
#include <cstdlib>

#include "AppFixture.h"
#include "AppTests.h"
#include "ComFrm.h"
#include "ElidedLabel.h"
#include "LogView.h"
#include "RecentFiles.h"
#include "Simulation.h"
#include "WholeLog.h"
#include "job/StartUp.h"
#include "ports/FakeSystemTree.h"
#include "sim/BootSim.h"
#include "sim/HandshakeSim.h"
#include "store/RunStore.h"
#include "store/StationStore.h"
#include "support/StateHome.h"

using namespace qz;
using qz::apptest::AppFixture;
using qz::apptest::Texts;

namespace {

// The other two settings texts are built from this one, so it has to stay above them: constants of
// one file are initialised from top to bottom.
const std::string kEnglish = "[Language]\r\nLanguage=english\r\n";
// A boot mode job. Two tests below decide which image to open by looking for "C000" in the
// settings text, so a job for the handshake series must not contain those characters.
const std::string kBootOnPort1 = kEnglish +
                                 "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                                 "\r\n" + apptest::kBootJob;
// A handshake job on the same port, without the expected identity code that the boot job carries.
const std::string kHandshakeOnPort1 = kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Finds a widget of the window by its object name and type, at any depth. A missing widget ends
// the whole test program through qFatal, so callers use the result without a null check. The
// window owns the widget, so the pointer must not be kept past a reset of f.window.
template <class T>
T* Child(const AppFixture& f, const char* name) {
    auto* child = f.window->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr) qFatal("no child %s", name);
    return child;
}

// The left-hand text of the status bar, read through FullText so that the comparisons do not
// depend on how much of it fits on the screen.
QString Place(const AppFixture& f) {
    return Child<app::ElidedLabel>(f, "RunPlace")->FullText();
}

app::LogView* View(const AppFixture& f) {
    return Child<app::LogView>(f, "txtMain");
}

// The colour of the band under the line of the run's stop message (the reason, whatever notes
// follow it); invalid without one, or with one on another line.
QColor Band(const AppFixture& f) {
    // The colour is returned after the marked line has been compared with the stop message, so a
    // band on the wrong line counts as no band and both IsRed and IsGreen fail on it.
    const auto selections = View(f)->extraSelections();
    if (selections.isEmpty()) return {};
    const QString stop = QString::fromStdString(f.window->control().LastStopMessage()).trimmed();
    // With no carriage return in the message, indexOf gives -1 and left(-1) returns the whole
    // text, so a message of one line works too. The trimming above comes first because a leading
    // line break would otherwise leave an empty first line.
    const QString line = stop.left(stop.indexOf(QLatin1Char('\r')));
    if (selections.first().cursor.block().text() != line) return {};
    return selections.first().format.background().color();
}

// The margin of 20 keeps greys and near-whites out: (200, 255, 200) passes since 255 > 220, while
// (240, 240, 240) is neither green nor red.
bool IsGreen(const QColor& c) {
    return c.isValid() && c.green() > c.red() + 20;
}
bool IsRed(const QColor& c) {
    return c.isValid() && c.red() > c.green() + 20;
}

// Ticks until `done` holds or the run ends.
void TickUntil(AppFixture& f, const std::function<bool()>& done, int maxTicks = 20000) {
    // The loop ends for one of three reasons, the condition, the end of the run or the limit, and
    // does not say which, so a caller has to check the state it wanted afterwards. The limit turns
    // a run that hangs into a failed check.
    for (int i = 0; i < maxTicks && f.window->control().Running() && !done(); ++i) f.Tick();
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration. The class holds no data, so
// the tests hand nothing to one another. Since Q_OBJECT stands in a source file, the generated
// .moc has to be included at the end of this file.
class WindowAdditionsTest : public QObject {
    Q_OBJECT
  private slots:
    void languageCommandSwitchesTheTextsAtOnce();
    void languageWithoutItsFileStaysAsItIs();
    void fileArgumentOpensAsTheDialogWould();
    void recentFilesKeepTheLastFourNewestFirst();
    void missingRecentFileIsDroppedWithAMessage();
    void statusBarShowsThePortAndTheMode();
    void simulationLabelNamesTheModelInTheLanguage();
    // A slot ending in _data is not a test of its own: Qt Test calls it first and then runs the
    // slot of the same name once for each row it added.
    void connectCountsSecondsAndAttemptsThenHints_data();
    void connectCountsSecondsAndAttemptsThenHints();
    void readBackHasItsOwnProgressAndAGreenEnd();
    void phasesFollowTheRun_data();
    void phasesFollowTheRun();
    void wholeLogHoldsEveryMessage();
    void logFolderWithoutFileManagerShowsItsPath();
    void unwritableLogFileIsReportedOnce();
    void everyWindowDownloadIsStoredAndABrokenStoreIsSaidOnly();
    void settingsDialogOpensOnItsFirstField();
    void placesAreFilledInOnePass();
    void detectedDeviceBecomesTheChosenPortsDevice();
    void bandMarksTheReasonNotTheNoteBehindIt();
};

// The fixture's default texts are tagged: a caption reads as its key behind "E-" or "C-". One
// comparison thus shows both that the right key is used and which language it came from.
void WindowAdditionsTest::languageCommandSwitchesTheTextsAtOnce() {
    AppFixture f(kHandshakeOnPort1);
    const std::string path = f.File(apptest::HandshakeImage());
    f.Open(path);
    // Opening and cancelling the dialog first means that it has already been shown in English when
    // the language changes, so the checks below cover captions that have to be replaced.
    f.ShowDialog();
    f.PressCancel();
    const std::string logBefore = f.LogText();
    QCOMPARE(f.Action("memFileOpen")->text(), QStringLiteral("E-memFileOpenCaption"));
    QVERIFY(f.Action("memEnglish")->isChecked());

    f.Action("memChinese")->trigger();
    QCOMPARE(f.Stored("Language", "Language"), std::optional<std::string>("chinese"));
    QVERIFY(f.session.language.IsChinese());
    QVERIFY(f.Action("memChinese")->isChecked());
    QCOMPARE(f.Action("memFileOpen")->text(), QStringLiteral("C-memFileOpenCaption"));
    QCOMPARE(f.Action("memDownSet")->text(), QStringLiteral("C-memDownSetCaption"));
    QCOMPARE(f.Action("memDownLoad")->text(), QStringLiteral("C-satrtDown"));
    QCOMPARE(f.Action("memWholeLog")->text(), QStringLiteral("C-WholeLogCommand"));
    QCOMPARE(f.window->windowTitle(), QStringLiteral("C-QZSeriesPLCTOOL") + Q(path));
    QCOMPARE(f.window->comFrm()->windowTitle(), QStringLiteral("C-DownLoadSet"));
    QCOMPARE(f.DialogChild<QPushButton>("Command2")->text(), QStringLiteral("C-OKButton"));
    QVERIFY(Place(f).contains(QStringLiteral("C-ModeClassic")));
    // The log keeps what it shows.
    QCOMPARE(f.LogText(), logBefore);

    f.Action("memEnglish")->trigger();
    QCOMPARE(f.Stored("Language", "Language"), std::optional<std::string>("english"));
    QCOMPARE(f.Action("memFileOpen")->text(), QStringLiteral("E-memFileOpenCaption"));
    QCOMPARE(f.DialogChild<QPushButton>("Command2")->text(), QStringLiteral("E-OKButton"));
    QVERIFY(Place(f).contains(QStringLiteral("E-ModeClassic")));

    // The next start takes the stored language.
    f.Action("memChinese")->trigger();
    // The window goes before a second session is built on the same folder. That session knows
    // nothing of the first one, so its language can come only from what was stored there.
    f.window.reset();
    Session again(f.dir.path());
    apptest::FakeDialogs dialogs;
    StartUp(again, dialogs);
    QVERIFY(again.language.IsChinese());
    QCOMPARE(again.frmMain.memFileOpenCaption, std::string("C-memFileOpenCaption"));

    // During a run the language waits for the run's end.
    AppFixture g(kHandshakeOnPort1);
    g.OpenAndConfirm(apptest::HandshakeImage());
    g.Action("memDownLoad")->trigger();
    QVERIFY(g.window->control().Running());
    QVERIFY(!g.window->findChild<QMenu*>(QStringLiteral("memLanguage"))->isEnabled());
    // The same command stops a run that is going on. The language menu has to be usable again
    // right after that, not only after a download that finished.
    g.Action("memDownLoad")->trigger();
    QVERIFY(g.window->findChild<QMenu*>(QStringLiteral("memLanguage"))->isEnabled());
}

// The fixture supplies no Chinese texts here. A switch that fails has to leave the stored setting,
// the session's language, the menu mark and the captions as they were, and say so in one message.
void WindowAdditionsTest::languageWithoutItsFileStaysAsItIs() {
    AppFixture f(kEnglish, Texts::TaggedEnglishOnly);
    f.Action("memChinese")->trigger();
    QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
    // The beginning alone is compared, because the reason that follows the file name is not fixed
    // by this test.
    QVERIFY(f.dialogs.messages[0].starts_with(std::string(kLanguageFileMissingText) + "\n" +
                                              std::string(kChineseLanguageFile) + ": "));
    QCOMPARE(f.Stored("Language", "Language"), std::optional<std::string>("english"));
    QVERIFY(!f.session.language.IsChinese());
    // Triggering a checkable action changes its mark by itself, so the window has to put the mark
    // back when the switch fails. A check of the language alone would miss that.
    QVERIFY(f.Action("memEnglish")->isChecked());
    QCOMPARE(f.Action("memFileOpen")->text(), QStringLiteral("E-memFileOpenCaption"));
}

void WindowAdditionsTest::fileArgumentOpensAsTheDialogWould() {
    AppFixture f(kHandshakeOnPort1);
    const std::string path = f.File(apptest::HandshakeImage(), "argument.sys");
    // A name relative to the folder the program was started in.
    const QString before = QDir::currentPath();
    // The current folder belongs to the whole process. It is put back straight after the call and
    // before the first check, because a failing QVERIFY leaves the function at once and would
    // otherwise let the later tests run in this folder.
    QDir::setCurrent(Q(f.dir.path().string()));
    f.window->OpenPath(QStringLiteral("argument.sys"));
    QDir::setCurrent(before);
    QVERIFY(f.session.status.FileUsable);
    // The argument was relative, but the full path is kept, and the same path is stored below. A
    // relative name would lose its meaning as soon as the current folder changes.
    QCOMPARE(f.session.status.OpenedFileName, path);
    QCOMPARE(f.Stored("PATH", "InitPath"), std::optional<std::string>(path));
    QCOMPARE(f.window->windowTitle(), QStringLiteral("E-QZSeriesPLCTOOL") + Q(path));
    QVERIFY(f.LogText().find("E-FileName") != std::string::npos);
    QVERIFY(f.LogText().find(path) != std::string::npos);
    QVERIFY(f.Action("memDownSet")->isEnabled());

    // A file that is not there is reported as the dialog's choice would be, and not remembered.
    const std::string gone = (f.dir.path() / "gone.sys").string();
    f.window->OpenPath(Q(gone));
    // The first file was usable, so this also shows that a failed open takes that state back
    // instead of leaving the earlier file in force.
    QVERIFY(!f.session.status.FileUsable);
    QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
    QVERIFY(f.dialogs.messages[0].find("E-SysFileCannotOpen") == 0);
    QCOMPARE(f.window->recentFiles(), std::vector<std::string>{path});
}

void WindowAdditionsTest::recentFilesKeepTheLastFourNewestFirst() {
    AppFixture f(kHandshakeOnPort1);
    QVERIFY(!f.window->findChild<QMenu*>(QStringLiteral("memRecent"))->isEnabled());
    std::vector<std::string> paths;
    for (const char* name : {"a.sys", "b.sys", "c.sys", "d.sys", "e.sys"})
        paths.push_back(f.File(apptest::HandshakeImage(), name));
    for (const std::string& p : paths) f.Open(p);
    // Five files are opened and four places exist, so a.sys, the oldest, falls out and the order
    // is e, d, c, b.
    const std::vector<std::string> newestFirst = {paths[4], paths[3], paths[2], paths[1]};
    QCOMPARE(f.window->recentFiles(), newestFirst);
    QCOMPARE(f.Stored("Recent", "Count"), std::optional<std::string>("4"));
    // The numbering in the settings starts at 1 with the newest file, while the menu and
    // OpenRecent count from 0.
    QCOMPARE(f.Stored("Recent", "File1"), std::optional<std::string>(paths[4]));
    QCOMPARE(app::ReadRecentFiles(f.session.settings), newestFirst);

    auto* menu = f.window->findChild<QMenu*>(QStringLiteral("memRecent"));
    QVERIFY(menu->isEnabled());
    QCOMPARE(menu->actions().size(), 4);
    QCOMPARE(menu->actions()[0]->toolTip(), Q(paths[4]));

    // Opening one again brings it to the front without a second entry.
    menu->actions()[2]->trigger();
    QCOMPARE(f.session.status.OpenedFileName, paths[2]);
    QCOMPARE(f.window->recentFiles(),
             (std::vector<std::string>{paths[2], paths[4], paths[3], paths[1]}));
    QCOMPARE(app::ReadRecentFiles(f.session.settings), f.window->recentFiles());

    // The list as a value: a path the settings file could not give back whole is not taken.
    const std::string longPath = "/" + std::string(130, 'x') + ".sys";
    // The path has 1 + 130 + 4 = 135 characters. It is refused as a whole, not shortened, and the
    // existing entry stays in the list.
    QCOMPARE(app::WithRecentFile({"/a.sys"}, longPath), std::vector<std::string>{"/a.sys"});
}

void WindowAdditionsTest::missingRecentFileIsDroppedWithAMessage() {
    AppFixture f(kHandshakeOnPort1);
    const std::string kept = f.File(apptest::HandshakeImage(), "kept.sys");
    const std::string gone = f.File(apptest::HandshakeImage(), "gone.sys");
    f.Open(kept);
    f.Open(gone);
    // The file is deleted after it was opened, since it has to be in the list and yet be missing
    // on the disk.
    std::filesystem::remove(gone);
    const std::string logBefore = f.LogText();

    // Entry 0 is the newest file, here gone.sys, because it was opened after kept.sys.
    f.window->OpenRecent(0);
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{"E-RecentFileMissing" + gone});
    QCOMPARE(f.window->recentFiles(), std::vector<std::string>{kept});
    QCOMPARE(app::ReadRecentFiles(f.session.settings), std::vector<std::string>{kept});
    QCOMPARE(f.Stored("Recent", "Count"), std::optional<std::string>("1"));
    // Nothing was opened: the log and the file of the job stay.
    QCOMPARE(f.LogText(), logBefore);
    QCOMPARE(f.session.status.OpenedFileName, gone);
}

void WindowAdditionsTest::statusBarShowsThePortAndTheMode() {
    struct Case {
        const char* name;
        std::string settings;
        const char* expected;
    };
    // The expected line is the port, then the speed mode, then the read-back if there is one,
    // joined by middle dots. Port 2 takes its device from Device2. Port 1 has no Device1 entry in
    // the last row and shows /dev/ttyS0. That row also asks for Verify=1, which must not appear
    // for the handshake series.
    const std::vector<Case> cases = {
        {"no port", kEnglish + "[COM]\r\nPort=0\r\n" + apptest::kBootJob,
         "E-StatusNoPort \u00B7 E-ModeClassic"},
        {"port, device, fast, verify",
         kEnglish +
             "[COM]\r\nPort=2\r\nDevice2=/dev/qz-test-port\r\n[Down]\r\nFastLink=1\r\n"
             "Verify=1\r\n" +
             apptest::kBootJob,
         "COM2: /dev/qz-test-port \u00B7 E-ModeFast \u00B7 E-ModeVerify"},
        {"handshake series: no read-back",
         kEnglish + "[COM]\r\nPort=1\r\n[Down]\r\nVerify=1\r\n" + apptest::kHandshakeJob,
         "COM1: /dev/ttyS0 \u00B7 E-ModeClassic"},
    };
    for (const Case& c : cases) {
        AppFixture f(c.settings);
        // The image has to suit the job, and the series is told from the settings text: "C000"
        // means boot mode.
        f.Open(f.File(c.settings.find("C000") != std::string::npos ? apptest::BootImage()
                                                                   : apptest::HandshakeImage()));
        // The expected text holds a middle dot that takes two bytes in UTF-8, so it is decoded
        // with fromUtf8. The message names the row, as this loop is not a data-driven test.
        QVERIFY2(Place(f) == QString::fromUtf8(c.expected), qPrintable(Place(f) + " / " + c.name));
    }

    {
        // A USB adapter: its description beside the device, in the status bar and in the log
        // file's line at the start of a run.
        test::FakeSystemTree tree;
        tree.AddNode("ttyUSB0");
        tree.AddTty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
        // The description is attached to the USB device "1-1", while the serial port hangs two
        // levels lower, under the interface "1-1:1.0". The expected text can appear only if the
        // lookup connects the port with the device above it.
        tree.SetUsb("pci0000:00/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A10K1234");
        // Declared after the tree, so it is destroyed before it: the window is given the tree's
        // root and must not outlive that folder.
        AppFixture f(
            kEnglish + "[COM]\r\nPort=1\r\nDevice1=/dev/ttyUSB0\r\n" + apptest::kHandshakeJob,
            Texts::Delivered);
        f.window->SetSystemRoot(tree.root());
        f.OpenAndConfirm(apptest::HandshakeImage());
        QCOMPARE(Place(f),
                 QStringLiteral("COM1: /dev/ttyUSB0 (FT232R USB UART) \u00B7 standard speed"));
        // The first trigger starts the run and the second stops it. That is enough, because the
        // line looked for is written at the start, and it leaves exactly one log file.
        f.Action("memDownLoad")->trigger();
        f.Action("memDownLoad")->trigger();
        const QStringList files = QDir(f.LogFolder()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString log =
            Q(apptest::ReadText((f.LogFolder() + QLatin1Char('/') + files.first()).toStdString()));
        // The expected text stops just before the digest, so the check does not depend on the
        // bytes of the test image.
        QVERIFY2(log.contains(QStringLiteral(
                     "Run on COM1 /dev/ttyUSB0 (FT232R USB UART, FTDI, USB 0403:6001, serial "
                     "A10K1234), fast download off, verify off, system file SHA-256 ")),
                 qPrintable(log));
    }

    // An accepted OK shows the new mode at once.
    AppFixture f(kBootOnPort1);
    f.Open(f.File(apptest::BootImage()));
    f.ShowDialog();
    f.DialogChild<QCheckBox>("FastLinkCheck")->click();
    f.PressOk();
    QCOMPARE(Place(f), QStringLiteral("COM1: /dev/ttyS0 \u00B7 E-ModeFast"));
}

void WindowAdditionsTest::simulationLabelNamesTheModelInTheLanguage() {
    QCOMPARE(app::SimulatedModel("qz8"), std::optional<std::string>("QZ8"));
    // The temporary that owns the controller lives until the end of the full expression, so the
    // raw pointer is still valid for the cast. The settings file named here does not exist, and a
    // controller has to be made all the same.
    QVERIFY(dynamic_cast<sim::HandshakeSim*>(
                app::MakeSimulatedController("QZ8", Settings(std::filesystem::path("/nonexistent")))
                    .get()) != nullptr);
    for (const auto& [language, expected] : std::vector<std::pair<std::string, QString>>{
             {"english", QStringLiteral("Simulation: QZ8 on every port")},
             {"chinese", QStringLiteral("模拟：所有端口上都是 QZ8")}}) {
        AppFixture f("[Language]\r\nLanguage=" + language + "\r\n", Texts::Delivered);
        f.window->SetSimulation("QZ8");
        // With a simulated model set, its name stands where the port and device would be. Only the
        // beginning is compared, because the mode still follows.
        QVERIFY2(Place(f).startsWith(expected), qPrintable(Place(f)));
    }
}

void WindowAdditionsTest::connectCountsSecondsAndAttemptsThenHints_data() {
    QTest::addColumn<QString>("settings");
    QTest::newRow("boot mode") << Q(kBootOnPort1);
    QTest::newRow("handshake") << Q(kHandshakeOnPort1);
}

void WindowAdditionsTest::connectCountsSecondsAndAttemptsThenHints() {
    // Nothing answers on the line.
    QFETCH(QString, settings);
    AppFixture f(settings.toStdString(), Texts::Delivered);
    const bool boot = settings.contains(QStringLiteral("C000"));
    f.OpenAndConfirm(boot ? apptest::BootImage() : apptest::HandshakeImage());
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.window->control().Running());
    auto* bytes = Child<QLabel>(f, "DownloadBytes");
    const QString place = Place(f);
    const std::string logAtStart = f.LogText();

    int lastAttempts = 0;
    // Ten ticks make one second on the label. Up to the ninth second the status bar keeps its
    // usual text, and from the tenth on the hint takes its place while the run goes on trying.
    for (int second = 1; second <= 12; ++second) {
        for (int i = 0; i < 10; ++i) f.Tick();
        QVERIFY(f.window->control().Running());
        // The first attempt is under way before its request is out.
        const int attempts = std::max(f.window->control().engine()->ConnectAttempts(), 1);
        QVERIFY2(attempts >= lastAttempts, qPrintable(bytes->text()));
        lastAttempts = attempts;
        QCOMPARE(bytes->text(),
                 QStringLiteral("Connecting... %1 s, attempt %2").arg(second).arg(attempts));
        if (second < 10) {
            QCOMPARE(Place(f), place);
        } else {
            QCOMPARE(Place(f), Q(f.session.frmMain.NoAnswerHint));
        }
    }
    // After twelve seconds, six attempts in boot mode mean one at least every two seconds. The
    // handshake link has to repeat far faster, with at least 100 in the same time.
    QVERIFY(lastAttempts >= (boot ? 6 : 100));
    // Waiting shows in the status bar alone: the attempts and the hint add nothing to the message
    // log, which would otherwise soon push out its older messages.
    QCOMPARE(f.LogText(), logAtStart);

    // A stop: the last line on a red band, the short result beside it until the next run.
    f.Action("memDownLoad")->trigger();
    QVERIFY(!f.window->control().Running());
    QVERIFY(IsRed(Band(f)));
    auto* result = Child<QLabel>(f, "RunResult");
    QVERIFY(result->isVisibleTo(f.window.get()));
    // The text after the dot is the run's duration. It begins with "0:" because the run was
    // stopped after about twelve seconds; the rest is left open.
    QVERIFY2(result->text().startsWith(QStringLiteral("Stopped · 0:")), qPrintable(result->text()));
    QCOMPARE(Place(f), place);
    QVERIFY(!bytes->isVisibleTo(f.window.get()));
    // Opening a file removes the band from the log but leaves the short result standing. The file
    // and the dialog are handled in separate steps here, so that this state can be checked before
    // the next run hides the result.
    f.Open(f.File(boot ? apptest::BootImage() : apptest::HandshakeImage(), "again.sys"));
    QVERIFY(result->isVisibleTo(f.window.get()));
    QVERIFY(!Band(f).isValid());
    f.ShowDialog();
    f.PressOk();
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.window->control().Running());
    QVERIFY(!result->isVisibleTo(f.window.get()));
    // Stops the second run, so that the fixture is not taken down in the middle of one.
    f.Action("memDownLoad")->trigger();
}

void WindowAdditionsTest::readBackHasItsOwnProgressAndAGreenEnd() {
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    // The section is appended to the job's text, so that text has to end with a line break, or
    // "[Down]" would not begin a line of its own.
    AppFixture f(kBootOnPort1 + "[Down]\r\nVerify=1\r\n", Texts::Delivered);
    f.port.SetController(&controller);
    f.OpenAndConfirm(apptest::BootImage());
    f.Action("memDownLoad")->trigger();
    const LinkEngine* engine = f.window->control().engine();
    TickUntil(f, [&] { return engine->Phase() == RunPhase::Verifying; });
    QVERIFY(f.window->control().Running());
    // The total is used as a divisor in the loop below, so it has to be above zero before the loop
    // starts.
    QVERIFY(engine->VerifyTotal() > 0);

    auto* bytes = Child<QLabel>(f, "DownloadBytes");
    auto* bar = Child<QProgressBar>(f, "DownloadProgress");
    auto* timeLeft = Child<QLabel>(f, "DownloadTimeLeft");
    int last = -1;
    bool timeShown = false;
    while (f.window->control().Running() && engine->Phase() == RunPhase::Verifying) {
        f.Tick();
        // The tick may have ended the run, and then the labels show the result instead of the
        // progress. Without this exit the comparisons below would fail on the last pass.
        if (!f.window->control().Running()) break;
        // Whole-number division rounds down: 341 of 512 gives 34100 / 512 = 66 percent. The
        // multiplication comes first, as dividing first would give 0 until the very end.
        const int percent = static_cast<int>(engine->VerifyDone() * 100 / engine->VerifyTotal());
        QCOMPARE(bar->value(), percent);
        QCOMPARE(bytes->text(), QStringLiteral("Verifying... %1 %").arg(percent));
        QVERIFY(percent >= last);
        last = percent;
        // The flag stays set once the estimate has been seen. The estimate need not stand there
        // from the first tick, so it is not demanded on each pass.
        timeShown = timeShown || (timeLeft->isVisibleTo(f.window.get()) &&
                                  timeLeft->text().startsWith(QStringLiteral("about ")));
    }
    // The value starts at -1, so this also fails if the loop made no pass at all or saw just the
    // first part of the read-back.
    QVERIFY(last > 50);
    QVERIFY(timeShown);
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY(IsGreen(Band(f)));
    // The result and how long the run took.
    QVERIFY(Child<QLabel>(f, "RunResult")->text().startsWith(QStringLiteral("Finished · ")));

    // The result follows the language; the band stays on its line.
    f.Action("memChinese")->trigger();
    QVERIFY(Child<QLabel>(f, "RunResult")->text().startsWith(QStringLiteral("下载完成 · ")));
    QVERIFY(IsGreen(Band(f)));
}

void WindowAdditionsTest::phasesFollowTheRun_data() {
    QTest::addColumn<bool>("boot");
    QTest::addColumn<bool>("fast");
    QTest::newRow("boot mode, classic") << true << false;
    QTest::newRow("boot mode, fast") << true << true;
    QTest::newRow("handshake") << false << false;
}

void WindowAdditionsTest::phasesFollowTheRun() {
    QFETCH(bool, boot);
    QFETCH(bool, fast);
    sim::BootSim bootSim(1);
    bootSim.SetIdCode(apptest::kCode);
    sim::HandshakeSim::Options options;
    options.VersionHigh = 0xFF;
    sim::HandshakeSim handshakeSim(options);
    // Verify=1 is set for the handshake row too, which shows that the setting adds no read-back
    // step there.
    const std::string down = std::string("[Down]\r\nVerify=1\r\nFastLink=") + (fast ? "1" : "0");
    AppFixture f((boot ? kBootOnPort1 : kHandshakeOnPort1) + down + "\r\n");
    // The two simulators have different types, so one side is cast to the common base to give the
    // conditional expression a single type. Both live in this function and outlive the run.
    f.port.SetController(boot ? static_cast<sim::SimController*>(&bootSim) : &handshakeSim);
    f.OpenAndConfirm(boot ? apptest::BootImage() : apptest::HandshakeImage());
    f.Action("memDownLoad")->trigger();
    std::vector<RunPhase> seen;
    int attemptsAtAnswer = 0;
    // The limit keeps a stuck run from hanging the test; the check for success after the loop then
    // fails and prints the log.
    for (int i = 0; i < 200000 && f.window->control().Running(); ++i) {
        const RunPhase phase = f.window->control().engine()->Phase();
        // A phase is noted when it differs from the last one seen. A run that went back, say from
        // Programming to Erasing, would put Erasing in the list twice and fail the comparison.
        if (seen.empty() || seen.back() != phase) {
            if (!seen.empty() && seen.back() == RunPhase::Connecting)
                attemptsAtAnswer = f.window->control().engine()->ConnectAttempts();
            seen.push_back(phase);
        }
        // The phase is sampled once per pass, so one that began and ended within a single pass
        // would be missed. The fast link is therefore served in single clock steps, not in whole
        // ticks.
        if (fast) {
            f.clock.Advance(1);
            f.window->ServeRun();
        } else {
            f.Tick();
        }
    }
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    // Each step once, in the order of a run; the handshake link has no read-back.
    std::vector<RunPhase> expected = {RunPhase::Connecting, RunPhase::Preparing, RunPhase::Erasing,
                                      RunPhase::Programming};
    if (boot) expected.push_back(RunPhase::Verifying);
    QCOMPARE(seen, expected);
    QVERIFY(attemptsAtAnswer >= 1);
    QCOMPARE(f.window->control().engine()->VerifyTotal() > 0, boot);
    if (boot) {
        QCOMPARE(f.window->control().engine()->VerifyDone(),
                 f.window->control().engine()->VerifyTotal());
    }
}

void WindowAdditionsTest::wholeLogHoldsEveryMessage() {
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    AppFixture f(kBootOnPort1);
    f.port.SetController(&controller);
    f.OpenAndConfirm(apptest::BootImage());
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    // The session's log is full by now and has a fixed number of slots, so the earliest messages
    // can be found only in the whole log.
    QCOMPARE(f.session.log.Count(), MessageLog::kSlots);

    f.Action("memWholeLog")->trigger();
    app::WholeLogWindow* whole = f.window->wholeLogWindow();
    QVERIFY(whole != nullptr && whole->isVisible());
    QCOMPARE(whole->windowTitle(), QStringLiteral("E-WholeLogTitle"));
    const QString text = whole->Text();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // More than three times as many lines as the session's log has slots, so the window cannot
    // merely be repeating what the view shows.
    QVERIFY(lines.size() > 3 * MessageLog::kSlots);
    QCOMPARE(lines.first(), QStringLiteral("E-QZSeriesPLCDownLoadProgramme"));
    // The view's seventeen messages are the end of the whole log.
    QVERIFY(text.trimmed().endsWith(app::LogViewText(f.LogText()).trimmed()));
    QCOMPARE(View(f)->toPlainText(), app::LogViewText(f.LogText()));
    // Searchable, and what it finds is selected, ready to copy.
    QVERIFY(whole->FindNext(QStringLiteral("E-FileName")));
    QCOMPARE(whole->findChild<QPlainTextEdit*>(QStringLiteral("WholeLogText"))
                 ->textCursor()
                 .selectedText(),
             QStringLiteral("E-FileName"));
    QVERIFY(!whole->FindNext(QStringLiteral("not in the log")));
    // It follows new messages while it stands open.
    f.Open(f.File(apptest::BootImage(), "second.sys"));
    QVERIFY(whole->Text().contains(QStringLiteral("second.sys")));
    // New messages are appended: the text taken before is still the beginning, unchanged.
    QVERIFY(whole->Text().startsWith(text));
}

void WindowAdditionsTest::logFolderWithoutFileManagerShowsItsPath() {
    AppFixture f(kEnglish);
    std::vector<QUrl> opened;
    bool answer = true;
    // The lambda holds references, so changing answer later changes what the opener reports
    // without setting it again. It stands in for the desktop, and no file manager is started.
    f.window->SetUrlOpener([&](const QUrl& url) {
        opened.push_back(url);
        return answer;
    });
    f.window->OpenLogFolder();
    QCOMPARE(opened.size(), std::size_t{1});
    QCOMPARE(opened[0].toLocalFile(), f.LogFolder());
    QVERIFY(f.dialogs.messages.empty());
    // From here the opener reports failure. The user is then given the folder's path in a message,
    // since nothing else would show where the logs are.
    answer = false;
    f.window->OpenLogFolder();
    QCOMPARE(f.dialogs.messages,
             std::vector<std::string>{"E-LogFolderIs\n" + f.LogFolder().toStdString()});
}

void WindowAdditionsTest::everyWindowDownloadIsStoredAndABrokenStoreIsSaidOnly() {
    // A controller for each run, as the first one keeps the version it was given.
    sim::BootSim controllers[] = {sim::BootSim(1), sim::BootSim(1)};
    for (sim::BootSim& c : controllers) c.SetIdCode(apptest::kCode);
    AppFixture f(kBootOnPort1);
    f.OpenAndConfirm(apptest::BootImage());
    auto* label = Child<app::ElidedLabel>(f, "RunStoreFail");
    std::vector<std::string> logs;
    // The good folder comes first, so the warning label is seen hidden before it has ever been
    // shown. The order also fixes the indexes used at the end: logs[0] is the good run and logs[1]
    // the broken one.
    for (const char* folder : {"state-good", "state-broken"}) {
        const auto state = f.dir.path() / folder;
        const bool broken = folder == std::string("state-broken");
        // A folder where the store's file would be: no store can be made there.
        if (broken) std::filesystem::create_directories(state / "qzdownsys" / "runs.sqlite");
        // Has to live until the end of the pass, as the run looks for its store under this folder.
        // With a folder of its own, the good store holds exactly one row.
        const test::StateHome home(state);
        f.port.SetController(&controllers[broken ? 1 : 0]);
        f.Action("memDownLoad")->trigger();
        QVERIFY(f.RunToEnd());
        QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
        logs.push_back(f.LogText());
        // The download itself succeeds in both passes; the label is the one place in the window
        // where the difference may show.
        QCOMPARE(label->isVisibleTo(f.window.get()), broken);
        if (broken) {
            QVERIFY2(label->FullText().startsWith(QStringLiteral("E-RunStoreFail")),
                     qPrintable(label->FullText()));
            continue;
        }
        std::string error;
        auto store = RunStore::Open(state / "qzdownsys" / "runs.sqlite", error);
        QVERIFY2(store, error.c_str());
        // The bounds are texts, not numbers: a time that begins with its year, such as "2...",
        // sorts between "0" and "9".
        const std::vector<RunRow> rows = store->RunsBetween("0", "9");
        QCOMPARE(rows.size(), std::size_t{1});
        QCOMPARE(rows[0].Outcome, std::string("finished"));
        QCOMPARE(rows[0].Position, std::string("COM1"));
        QCOMPARE(rows[0].Operator, LoginName());
        QCOMPARE(rows[0].Series, std::string("QZ1"));
    }
    // The message log of the run is the same either way: the store's trouble is not in it.
    QCOMPARE(app::LogViewText(logs[1]), app::LogViewText(logs[0]));
}

void WindowAdditionsTest::unwritableLogFileIsReportedOnce() {
    AppFixture f(kEnglish);
    // A file where the log folder should be: no log file can be made.
    const auto blocked = f.dir.path() / "blocked";
    test::WriteText(blocked, "not a folder");
    // The old window is destroyed first. Assigning alone would build the new one while the old one
    // still used the same session, port and clock.
    f.window.reset();
    f.window = std::make_unique<app::FrmMain>(f.session, f.port, f.clock, f.probe, f.dialogs,
                                              Q(blocked.string()));
    auto* label = Child<app::ElidedLabel>(f, "LogWriteFail");
    QVERIFY(label->isVisibleTo(f.window.get()));
    const QString shown = label->FullText();
    QVERIFY2(shown.startsWith(QStringLiteral("E-RunLogWriteFail") + Q(blocked.string())),
             qPrintable(shown));
    // Opening a file writes further log lines, each of which meets the same obstacle. The label
    // has to keep its first text.
    f.Open(f.File(apptest::HandshakeImage()));
    QCOMPARE(label->FullText(), shown);
    QVERIFY(f.dialogs.messages.size() <= 1);  // at most the file's own message, no box per line
}

void WindowAdditionsTest::settingsDialogOpensOnItsFirstField() {
    {
        AppFixture f(kBootOnPort1);
        f.Open(f.File(apptest::BootImage()));
        f.ShowDialog();
        // focusWidget names the child that has, or would get, the focus within the dialog, so this
        // holds even when the test window is not the active one. The cast gives QCOMPARE the same
        // type on both sides.
        QCOMPARE(f.window->comFrm()->focusWidget(),
                 static_cast<QWidget*>(f.DialogChild<QLineEdit>("PlcAddressText")));
    }
    {
        // Values from the file's block cannot be changed here: the chosen port takes the focus.
        AppFixture f(kEnglish + "[COM]\r\nPort=3\r\n");
        apptest::Block block;
        block.Series = "     QZ6";
        block.PlcAddress = 0x10000;
        block.LowVerAddress = 0x10;
        block.HighVerAddress = 0x11;
        block.FileEndAddress = 0x2FF;
        f.Open(f.File(apptest::WithBlock(apptest::HandshakeImage(), block)));
        f.ShowDialog();
        // The buttons are numbered from 0 and the ports from 1, so Port=3 belongs to optCOM2.
        QCOMPARE(f.window->comFrm()->focusWidget(),
                 static_cast<QWidget*>(f.DialogChild<QRadioButton>("optCOM2")));
    }
}

void WindowAdditionsTest::bandMarksTheReasonNotTheNoteBehindIt() {
    // A page fails after the erase: the run's stop message is the reason, and the note on the
    // identity the journal keeps, logged behind it, stays plain.
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    // One page refuses to be programmed. The run gets past the erase before it fails, which is
    // what brings the extra note into the log behind the stop message.
    controller.Options().FailProgramPages = {0xC100};
    AppFixture f(kBootOnPort1);
    f.port.SetController(&controller);
    f.OpenAndConfirm(apptest::BootImage());
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY(!f.window->control().LastRunSucceeded());
    QVERIFY2(IsRed(Band(f)), f.LogText().c_str());
    const QString stop = Q(f.window->control().LastStopMessage()).trimmed();
    // Here the whole stop message is one line, so it is compared in full with the marked line,
    // where Band would look at its first line only.
    QCOMPARE(View(f)->extraSelections().first().cursor.block().text(), stop);
}

void WindowAdditionsTest::detectedDeviceBecomesTheChosenPortsDevice() {
    // A pseudo-terminal stands for the adapter that was plugged in.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once. The
    // master stays open until the end, since the device exists no longer than that.
    const std::string pty = ::ptsname(master);
    AppFixture f(kBootOnPort1);
    f.Open(f.File(apptest::BootImage()));
    f.ShowDialog();
    app::ComFrm* dialog = f.window->comFrm();
    // The lister keeps a reference to the name. That is sound because the name is declared before
    // the fixture and so outlives the dialog.
    dialog->SetDeviceLister([&pty] { return ListSerialDevices("/", {pty}); });
    dialog->ShowPortDevices();
    auto* list = f.DialogChild<QTreeWidget>("DeviceList");
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0) == Q(pty)) row = list->topLevelItem(i);
    }
    QVERIFY2(row != nullptr, pty.c_str());
    // Column 3 holds the state of the device and column 4 the port it is assigned to, which is
    // empty until the button below is used.
    QCOMPARE(row->text(3), QStringLiteral("free"));
    QCOMPARE(row->text(4), QString());

    // The index counts from 0: button 2 is COM3, and its device is stored as Device3.
    f.PickPort(2);  // COM3
    list->setCurrentItem(row);
    f.DialogChild<QPushButton>("UseDeviceButton")->click();
    QCOMPARE(f.Stored("COM", "Device3"), std::optional(pty));
    QCOMPARE(f.window->control().DeviceForPort(3), pty);
    QVERIFY(f.DialogChild<QRadioButton>("optCOM2")->toolTip().startsWith(Q(pty)));
    // The list says now which port it is.
    row = list->topLevelItem(0);
    // The row is searched for again, because the list may have been filled anew after the button
    // and the old item would then be gone.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0) == Q(pty)) row = list->topLevelItem(i);
    }
    QCOMPARE(row->text(4), QStringLiteral("COM3"));
    // Only the chosen port's device changed.
    QCOMPARE(f.Stored("COM", "Device1"), std::nullopt);
    ::close(master);
}

void WindowAdditionsTest::placesAreFilledInOnePass() {
    struct Case {
        QString pattern;
        QStringList values;
        QString expected;
    };
    // Each row gives a pattern, the values for %1, %2 and so on, and the result. A place without a
    // value stays as written: with one value, %3 remains.
    const std::vector<Case> cases = {
        {"Connecting... %1 s, attempt %2", {"3", "1"}, "Connecting... 3 s, attempt 1"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        // A value that holds a place marker is not filled in again.
        {"%1 and %2", {"/tmp/%2.sys", "x"}, "/tmp/%2.sys and x"},
        // The "1" of a missing key, a place without a value, a percent sign of the text.
        {"1", {"a"}, "1"},
        {"Verifying %1 % of %3", {"50"}, "Verifying 50 % of %3"},
        {"100%", {"a"}, "100%"},
    };
    // Filling one place after another would go wrong in the third row: once %1 is replaced, the
    // "%2" inside the path would be taken for a place too, giving "/tmp/x.sys and x". FillIn has
    // to read the pattern once and leave inserted values alone.
    for (const Case& c : cases) QCOMPARE(app::FillIn(c.pattern, c.values), c.expected);
}

// The way into this file's tests, as the test class is declared nowhere else. The tests build
// widgets, so a QApplication has to exist before the call. The result is 0 when the tests pass.
int RunWindowAdditionsTests(int argc, char** argv) {
    WindowAdditionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowAdditionsTest.moc"
