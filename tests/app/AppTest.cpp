#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolTip>
#include <QUrl>
#include <QWindow>
#include <array>
#include <functional>

#include "AppFixture.h"
#include "AppTests.h"
#include "Simulation.h"
#include "bootmode/BootModeFrames.h"
#include "job/StartUp.h"
#include "record/IdentityJournal.h"
#include "record/RunRecord.h"
#include "sim/BootSim.h"
#include "sim/HandshakeSim.h"

using namespace qz;
using qz::apptest::AppFixture;
using qz::apptest::Texts;

namespace {

// Names the language explicitly, because without a settings file the program comes up in Chinese
// and the "E-" texts compared in most tests would be "C-" ones. kBootOnPort1 is built from this
// string, so the two definitions have to stay in this order.
const std::string kEnglish = "[Language]\r\nLanguage=english\r\n";
// A QZ1 job on COM1 that passes the dialog's checks with apptest::BootImage().
const std::string kBootOnPort1 = kEnglish +
                                 "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                                 "\r\n" + apptest::kBootJob;
const std::string kLineEnd = "\r\n";

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// One row of the menu-state table: which of the three commands are enabled, and the text of the
// download command. That text matters because the same action becomes the stop command while a run
// is going.
struct MenuExpectation {
    bool fileOpen;
    bool downSet;
    bool downLoad;
    std::string caption;  // of memDownLoad
};

// Compares the three commands with one row of the menu-state table.
void ExpectMenu(const AppFixture& f, const MenuExpectation& e, const char* moment) {
    // A failing QVERIFY2 returns from this helper only: the test is marked as failed, but its
    // caller runs on. The moment in the message tells which of the calls in a test it was.
    const QByteArray where = QByteArray("at: ") + moment;
    QVERIFY2(f.Action("memFileOpen")->isEnabled() == e.fileOpen, where.constData());
    QVERIFY2(f.Action("memDownSet")->isEnabled() == e.downSet, where.constData());
    QVERIFY2(f.Action("memDownLoad")->isEnabled() == e.downLoad, where.constData());
    QVERIFY2(f.Action("memDownLoad")->text() == Q(e.caption), where.constData());
}

// What a control shows, as the accessibility layer reads it off the widget: mnemonics and markup
// already applied.
QString Shown(QObject* object) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    // An object without an accessible interface gives a marker text, so the comparison fails with
    // a readable value instead of using a null pointer.
    return accessible != nullptr ? accessible->text(QAccessible::Name)
                                 : QStringLiteral("(no interface)");
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
  private slots:
    void startUp_data();
    void startUp();
    void fileDialogRemembersTheLastName();
    void menuStatesFollowTheWork();
    void acceptWritesTheJobKeysAsTyped();
    void acceptWithBlockLeavesTheJobKeys();
    void linkBoxesShowTheStoredValues_data();
    void linkBoxesShowTheStoredValues();
    void linkBoxesAreStoredOnOkOnly();
    void verifyBoxIsOffForTheHandshakeSeries();
    void refusedCheckKeepsTheDialogOpen();
    void cancelAndFrameCloseKeepTypedTexts();
    void dialogControlsAndCaptions();
    void handshakeDownloadFromTheWindow();
    void bootModeDownloadFromTheWindow();
    void cutOffDownloadIsOfferedForResuming();
    void severalCutOffDownloadsAreAChoice();
    void closingDuringARunAsks_data();
    void closingDuringARunAsks();
    void windowHandlesEventsDuringTheErasePauses();
    void fastDownloadFromTheWindow();
    void logViewShowsTheLastSeventeenScrolledToTheEnd();
    void languageTextsAreShownAsWritten();
    void dialogCaptionsAreReadAgainAtEveryShow();
    void messageBoxShowsItsTextAsWritten();
    void refusedOkWithdrawsTheJobAndFocusesTheField_data();
    void refusedOkWithdrawsTheJobAndFocusesTheField();
    void shortcutsRunTheThreeCommands();
    void droppedSystemFileOpensAsChosen_data();
    void droppedSystemFileOpensAsChosen();
    void logFileHoldsEveryMessageOfASimulatedRun();
    void logViewLinesAreEvenAndTheEndStaysAtTheBottom();
    void questionBoxAnswers_data();
    void questionBoxAnswers();
};

// The tag tells which language file the window's texts must come from, and the caption names the
// field shown by the download command: "C-" and "satrtDown" together give "C-satrtDown". The rows
// fix two different defaults, Chinese with no settings file and English with a file that lacks the
// key.
void WindowTest::startUp_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("texts");
    QTest::addColumn<QString>("tag");      // prefix of every text, "" for the "1" of no file
    QTest::addColumn<QString>("caption");  // field of memDownLoad's caption
    QTest::addColumn<bool>("warned");

    // The enum travels through the table as an int, and startUp casts it back.
    const int tagged = static_cast<int>(Texts::Tagged);
    QTest::newRow("no settings file: Chinese") << "" << tagged << "C-"
                                               << "satrtDown" << false;
    QTest::newRow("chinese") << "[Language]\r\nLanguage=chinese\r\n"
                             << tagged << "C-"
                             << "satrtDown" << false;
    QTest::newRow("Chinese with a capital is English") << "[Language]\r\nLanguage=Chinese\r\n"
                                                       << tagged << "E-"
                                                       << "satrtDown" << false;
    QTest::newRow("settings without the key: English") << "[COM]\r\nPort=2\r\n"
                                                       << tagged << "E-"
                                                       << "satrtDown" << false;
    QTest::newRow("DownMode 0: factory caption")
        << "[Language]\r\nLanguage=english\r\n[Down]\r\nDownMode=0\r\n"
        << tagged << "E-"
        << "factoryDownLoad" << false;
    // Here only the English file exists while the absent settings file selects Chinese. The
    // program does not fall back to the other language; the empty tag stands for the "1" that each
    // text becomes.
    QTest::newRow("Chinese file missing: one warning, every text 1")
        << "" << static_cast<int>(Texts::TaggedEnglishOnly) << ""
        << "" << true;
}

void WindowTest::startUp() {
    QFETCH(QString, settings);
    QFETCH(int, texts);
    QFETCH(QString, tag);
    QFETCH(QString, caption);
    QFETCH(bool, warned);

    AppFixture f(settings.toStdString(), static_cast<Texts>(texts));
    auto text = [&](const char* field) {
        return tag.isEmpty() ? QStringLiteral("1") : tag + field;
    };

    QCOMPARE(f.window->objectName(), QStringLiteral("frmMain"));
    QCOMPARE(f.window->windowTitle(), text("frmMainCaption"));
    QCOMPARE(f.Action("memFileOpen")->text(), text("memFileOpenCaption"));
    QCOMPARE(f.Action("memDownSet")->text(), text("memDownSetCaption"));
    QCOMPARE(f.Action("memDownLoad")->text(), tag.isEmpty() ? QStringLiteral("1") : tag + caption);
    ExpectMenu(f, {true, false, false, f.Action("memDownLoad")->text().toStdString()}, "start-up");

    // The three commands stand on the menu bar itself, in order, without sub-menus; the recent
    // files, the whole log, the language, the report and the controller menu follow them.
    const QList<QAction*> bar = f.window->menuBar()->actions();
    QCOMPARE(bar.size(), 8);
    const QStringList names = {"memFileOpen", "memDownSet", "memDownLoad"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(bar[i]->objectName(), names[i]);
        QVERIFY(bar[i]->menu() == nullptr);
    }
    QCOMPARE(bar[3]->menu()->objectName(), QStringLiteral("memRecent"));
    QCOMPARE(bar[4]->objectName(), QStringLiteral("memWholeLog"));
    QCOMPARE(bar[5]->menu()->objectName(), QStringLiteral("memLanguage"));
    QCOMPARE(bar[6]->objectName(), QStringLiteral("memReport"));
    QCOMPARE(bar[7]->menu()->objectName(), QStringLiteral("memController"));

    auto* log = f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"));
    QVERIFY(log != nullptr);
    QCOMPARE(f.window->centralWidget(), log);
    QCOMPARE(log->toPlainText(), text("QZSeriesPLCDownLoadProgramme"));

    // The box's first line is the classic one; the next names the file and where it was looked
    // for.
    QCOMPARE(f.dialogs.messages.size(), warned ? std::size_t{1} : std::size_t{0});
    if (warned) {
        QVERIFY(f.dialogs.messages[0].starts_with(
            "Can not find QZDownSysCof.ini\nQZDownSysCof(C).ini: not in any of these folders: "));
    }

    QVERIFY(!f.window->wakeTimer()->isActive());
    QVERIFY(f.window->wakeTimer()->isSingleShot());
    QVERIFY(f.window->comFrm() == nullptr);
}

// Opens three times: a cancel with no name chosen so far, a real choice, and a second cancel. A
// cancel stands for the last name, so the first one ends in the empty-name message while the last
// one reads the same file again.
void WindowTest::fileDialogRemembersTheLastName() {
    AppFixture f(kEnglish + apptest::kHandshakeJob);
    const std::string first = f.File(apptest::HandshakeImage(), "first.sys");
    // The stored path is a file's; the dialog starts in its folder.
    f.session.InitPath = first;

    f.Open(std::nullopt);  // Cancel on first use: no name at all
    QCOMPARE(f.dialogs.requests.size(), std::size_t{1});
    const app::FileDialogRequest& request = f.dialogs.requests[0];
    QCOMPARE(request.Title, QStringLiteral("打开文件"));
    QCOMPARE(request.Filter, QStringLiteral("系统文件(*.sys *.qzjob)"));
    QCOMPARE(request.InitialFolder, Q(f.dir.path().string()));
    QVERIFY(request.FileName.isEmpty());
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{"E-FileNameCannotEmpty"});
    ExpectMenu(f, {true, false, false, "E-satrtDown"}, "empty name");

    f.Open(first);
    QCOMPARE(f.window->windowTitle(), Q("E-QZSeriesPLCTOOL" + first));
    QVERIFY(f.LogText().find("E-FileName\b\b" + first + kLineEnd) != std::string::npos);
    // The view leaves out the two backspaces, which a font would show as boxes.
    QVERIFY(f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"))
                ->toPlainText()
                .contains(Q("\nE-FileName" + first + "\n")));
    ExpectMenu(f, {true, true, false, "E-satrtDown"}, "opened");

    // Cancel now returns the name chosen last, and that file is read and logged again.
    const int before = f.session.log.Count();
    f.Open(std::nullopt);
    QCOMPARE(f.dialogs.requests.back().FileName, Q(first));
    QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
    // Reopening adds three messages. Counted from zero, index before + 1 is the second of them,
    // the one with the file name. The log has a fixed number of slots, so this arithmetic needs a
    // log that has not filled up.
    QCOMPARE(f.session.log.Count(), before + 3);
    QCOMPARE(Q(f.session.log.LogLines()[static_cast<std::size_t>(before + 1)]),
             Q("E-FileName\b\b" + first + kLineEnd));
    QCOMPARE(f.Stored("PATH", "InitPath").value_or(""), first);
}

// Takes one window through opening, refusal, confirmation, a failed start, a run and its stop,
// comparing the commands at each point. The rule behind the rows: a download needs a confirmed
// dialog, and the next file opening takes that confirmation away. During a run the other two
// commands are off.
void WindowTest::menuStatesFollowTheWork() {
    sim::HandshakeSim controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob);
    f.port.SetController(&controller);
    ExpectMenu(f, {true, false, false, "E-satrtDown"}, "start-up done");

    f.Open(f.File(apptest::HandshakeImage()));
    ExpectMenu(f, {true, true, false, "E-satrtDown"}, "a system file was opened");

    // The series text is padded on the left to the eight bytes of its field. A shorter text would
    // shift the five values behind it, and the file would no longer be refused for its series
    // alone.
    apptest::Block refused;
    refused.Series = "     QZ9";
    f.Open(f.File(apptest::WithBlock(apptest::HandshakeImage(), refused), "refused.sys"));
    ExpectMenu(f, {true, false, false, "E-satrtDown"}, "the file was refused");
    QCOMPARE(f.dialogs.messages.back(), std::string("E-SysFileWrong"));

    f.OpenAndConfirm(apptest::HandshakeImage());
    QVERIFY(f.window->comFrm()->isHidden());
    ExpectMenu(f, {true, true, true, "E-satrtDown"}, "the settings dialog was confirmed");

    // The port is absent: nothing changes but two log lines.
    f.probe.next = {false, ENOENT, "No such file or directory"};
    f.Action("memDownLoad")->trigger();
    ExpectMenu(f, {true, true, true, "E-satrtDown"}, "a start failed, port absent");
    QVERIFY(f.LogText().find("E-OpenCOMM1……\r\nE-CommOpenFail\r\n") != std::string::npos);
    // A start that failed must not leave the window waking up for a run that does not exist.
    QVERIFY(!f.window->wakeTimer()->isActive());

    // The device is found again, and the same command now starts without another visit to the
    // dialog: the failed start has not used up the confirmation.
    f.probe.next = {true, 0, {}};
    f.Action("memDownLoad")->trigger();
    ExpectMenu(f, {false, false, true, "E-StopDownLoad"}, "a download run started");
    // The first tick is due 100 ms after the connect request.
    QVERIFY(f.window->wakeTimer()->isActive());
    QCOMPARE(f.window->control().NextWakeMs(), f.clock.NowMs() + 100);
    // The status bar shows the run's step (while connecting, without the empty bar).
    auto* bar = f.window->findChild<QLabel*>(QStringLiteral("DownloadBytes"));
    QVERIFY(bar != nullptr && bar->isVisibleTo(f.window.get()));
    f.Tick();
    f.Tick();

    // Triggering the action during a run stops it, since one action serves for both starting and
    // stopping.
    f.Action("memDownLoad")->trigger();
    ExpectMenu(f, {true, true, true, "E-satrtDown"}, "a download run ended");
    QVERIFY(!f.window->wakeTimer()->isActive());
    QVERIFY(!bar->isVisibleTo(f.window.get()));
    QVERIFY(!f.port.IsOpen());
    // The stop message brings its line end and the stop adds another: an empty line follows.
    QVERIFY(f.LogText().ends_with("E-DownLoadStop\r\n\r\n"));

    // Every file opening asks for the dialog's OK again before a download.
    f.Open(f.File(apptest::HandshakeImage(), "next.sys"));
    ExpectMenu(f, {true, true, false, "E-satrtDown"}, "a file opened after a run");
}

// Without a parameter block the job comes from the dialog's fields, and OK stores their texts
// rather than the numbers read from them. "0fff00" therefore stays as it is and does not become
// FFF00.
void WindowTest::acceptWritesTheJobKeysAsTyped() {
    AppFixture f(kEnglish);
    f.Open(f.File(apptest::HandshakeImage()));
    f.ShowDialog();
    QVERIFY(f.window->comFrm()->isVisible());
    f.Type("PlcAddressText", "0fff00");  // leading zero and lower case stay as typed
    f.Type("LowVerText", "10");
    f.Type("HighVerText", "011");
    f.Type("FileStartText", "0");
    f.Type("FileEndText", "2ff");
    // List and buttons count from 0, the stored values from 1: index 2 is stored as PlcSerial 3,
    // and button 7 as port 8.
    f.PickSeries(2);
    f.PickPort(7);
    // Taken after the file was opened, because opening a file stores InitPath. The difference
    // computed later then holds just what OK wrote.
    const AppFixture::Entries before = f.StoredEntries();
    f.PressOk();

    QVERIFY(f.dialogs.messages.empty());
    QVERIFY(f.window->comFrm()->isHidden());
    QCOMPARE(f.session.job.ComPort, std::uint8_t{8});
    const AppFixture::Entries expected = {{"COM/Port", "8"},
                                          {"PLC/PlcAddress", "0fff00"},
                                          {"PLC/PlcSerial", "3"},
                                          {"PLC/LowVerAddress", "10"},
                                          {"PLC/HighVerAddress", "011"},
                                          {"FILE/FileStartAddress", "0"},
                                          {"FILE/FileEndAddress", "2ff"},
                                          {"Down/DownMode", "1"}};
    QCOMPARE(AppFixture::Changed(before, f.StoredEntries()), expected);
    QVERIFY(f.Action("memDownLoad")->isEnabled());
}

// A file that ends in a parameter block brings its own series and addresses. The stored keys all
// differ from the block's values, so the test can tell if they were shown in its place or
// overwritten by it.
void WindowTest::acceptWithBlockLeavesTheJobKeys() {
    const std::string stored =
        "[PLC]\r\nPlcAddress=AAAA\r\nPlcSerial=2\r\nLowVerAddress=BB\r\nHighVerAddress=CC\r\n"
        "[FILE]\r\nFileStartAddress=DD\r\nFileEndAddress=EE\r\n";
    AppFixture f(kEnglish + stored);
    apptest::Block block;
    block.Series = "     QZ6";
    block.PlcAddress = 0x10000;
    block.LowVerAddress = 0x10;
    block.HighVerAddress = 0x11;
    block.FileStartAddress = 0;
    block.FileEndAddress = 0x2FF;
    f.Open(f.File(apptest::WithBlock(apptest::HandshakeImage(), block)));
    f.ShowDialog();

    // The block's values are shown read-only; only the port can change.
    for (const char* name :
         {"PlcAddressText", "LowVerText", "HighVerText", "FileStartText", "FileEndText"}) {
        QVERIFY2(!f.DialogChild<QLineEdit>(name)->isEnabled(), name);
    }
    QVERIFY(!f.DialogChild<QComboBox>("PlcSerialCombo")->isEnabled());
    // Block values appear as upper-case hexadecimal without a prefix: 0x10000 as "10000", 0x2FF as
    // "2FF", and zero as a single "0".
    QCOMPARE(f.DialogChild<QLineEdit>("PlcAddressText")->text(), QStringLiteral("10000"));
    QCOMPARE(f.DialogChild<QLineEdit>("FileStartText")->text(), QStringLiteral("0"));
    QCOMPARE(f.DialogChild<QLineEdit>("FileEndText")->text(), QStringLiteral("2FF"));
    QCOMPARE(f.DialogChild<QComboBox>("PlcSerialCombo")->currentText(), QStringLiteral("QZ6/QZ8"));

    f.PickPort(2);
    const AppFixture::Entries before = f.StoredEntries();
    f.PressOk();
    QVERIFY(f.dialogs.messages.empty());
    // The stored job keys keep their old values: only the port and the mode are written.
    const AppFixture::Entries expected = {{"COM/Port", "3"}, {"Down/DownMode", "1"}};
    QCOMPARE(AppFixture::Changed(before, f.StoredEntries()), expected);
    QCOMPARE(f.Stored("PLC", "PlcAddress").value_or(""), std::string("AAAA"));
}

void WindowTest::linkBoxesShowTheStoredValues_data() {
    QTest::addColumn<QString>("down");  // lines of the [Down] section
    QTest::addColumn<bool>("fast");
    QTest::addColumn<bool>("verify");
    QTest::newRow("no keys: both off") << "" << false << false;
    QTest::newRow("both on") << "FastLink=1\r\nVerify=1\r\n" << true << true;
    QTest::newRow("fast only") << "FastLink=1\r\nVerify=0\r\n" << true << false;
    // Blanks around the key and around the value do not count, so this line reads as Verify=1; the
    // missing FastLink reads as off.
    QTest::newRow("verify only, blanks") << "Verify = 1 \r\n" << false << true;
    // Unlike the other keys, an empty or unknown value is not the reader's "1".
    QTest::newRow("empty and other values: off") << "FastLink=\r\nVerify=yes\r\n" << false << false;
}

void WindowTest::linkBoxesShowTheStoredValues() {
    QFETCH(QString, down);
    QFETCH(bool, fast);
    QFETCH(bool, verify);
    // The job is for QZ1 because a handshake series would show the verify box disabled and without
    // a tick, whatever the file says.
    AppFixture f(kBootOnPort1 + "[Down]\r\n" + down.toStdString());
    f.Open(f.File(apptest::BootImage()));
    f.ShowDialog();
    auto* fastBox = f.DialogChild<QCheckBox>("FastLinkCheck");
    auto* verifyBox = f.DialogChild<QCheckBox>("VerifyCheck");
    QCOMPARE(fastBox->isChecked(), fast);
    QCOMPARE(verifyBox->isChecked(), verify);
    QVERIFY(fastBox->isEnabled() && verifyBox->isEnabled());
    QCOMPARE(fastBox->text(), QStringLiteral("E-FastDownload"));
    QCOMPARE(verifyBox->text(), QStringLiteral("E-VerifyAfterDownload"));
    // Below the port group.
    QVERIFY(fastBox->geometry().top() >= f.DialogChild<QGroupBox>("Frame2")->geometry().bottom());

    // The boxes are left untouched before OK, so a link key among the changes would mean that the
    // dialog rewrites values it has merely read.
    const AppFixture::Entries before = f.StoredEntries();
    f.PressOk();
    QVERIFY(f.dialogs.messages.empty());
    QCOMPARE(f.session.job.FastLink, fast);
    QCOMPARE(f.session.job.Verify, verify);
    // What the file already reads as is not written again.
    QCOMPARE(AppFixture::Changed(before, f.StoredEntries()),
             (AppFixture::Entries{{"Down/DownMode", "1"}}));
}

void WindowTest::linkBoxesAreStoredOnOkOnly() {
    AppFixture f(kBootOnPort1);
    f.Open(f.File(apptest::BootImage()));
    f.ShowDialog();
    auto* fastBox = f.DialogChild<QCheckBox>("FastLinkCheck");
    auto* verifyBox = f.DialogChild<QCheckBox>("VerifyCheck");

    // Cancel stores nothing, and the dialog shows the ticks as the user left them.
    const AppFixture::Entries untouched = f.StoredEntries();
    fastBox->click();
    verifyBox->click();
    f.PressCancel();
    QCOMPARE(AppFixture::Changed(untouched, f.StoredEntries()), AppFixture::Entries{});
    QVERIFY(!f.session.job.FastLink && !f.session.job.Verify);
    f.ShowDialog();
    QVERIFY(fastBox->isChecked() && verifyBox->isChecked());

    f.PressOk();
    QCOMPARE(AppFixture::Changed(untouched, f.StoredEntries()),
             (AppFixture::Entries{
                 {"Down/DownMode", "1"}, {"Down/FastLink", "1"}, {"Down/Verify", "1"}}));
    QVERIFY(f.session.job.FastLink && f.session.job.Verify);

    // Cleared again: stored as 0, and a new start reads what was stored.
    f.ShowDialog();
    fastBox->click();
    f.PressOk();
    QCOMPARE(f.Stored("Down", "FastLink").value_or(""), std::string("0"));
    QCOMPARE(f.Stored("Down", "Verify").value_or(""), std::string("1"));
    QVERIFY(!f.session.job.FastLink && f.session.job.Verify);

    // A second session on the same folder stands for the next start of the program. StartUp gets
    // dialogs of its own that merely record messages, so a warning could not stop the test at a
    // box.
    Session again(f.dir.path());
    apptest::FakeDialogs silent;
    StartUp(again, silent);
    QVERIFY(!again.job.FastLink && again.job.Verify);
}

// The user's choice and the state of the box are kept apart. For a handshake series the box is off
// and disabled and the job's flag is false, yet the stored tick survives OK and comes back as soon
// as a boot-mode series is picked.
void WindowTest::verifyBoxIsOffForTheHandshakeSeries() {
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob +
                 "[Down]\r\nFastLink=1\r\nVerify=1\r\n");
    f.Open(f.File(apptest::HandshakeImage()));
    f.ShowDialog();
    auto* fastBox = f.DialogChild<QCheckBox>("FastLinkCheck");
    auto* verifyBox = f.DialogChild<QCheckBox>("VerifyCheck");
    QVERIFY(fastBox->isEnabled() && fastBox->isChecked());
    QVERIFY(!verifyBox->isEnabled());
    QVERIFY(!verifyBox->isChecked());

    const AppFixture::Entries before = f.StoredEntries();
    f.PressOk();
    QVERIFY(f.dialogs.messages.empty());
    QVERIFY(f.session.job.FastLink);
    QVERIFY(!f.session.job.Verify);
    // The stored choice stays for the boot-mode series.
    QCOMPARE(AppFixture::Changed(before, f.StoredEntries()),
             (AppFixture::Entries{{"Down/DownMode", "1"}}));

    // Another series brings the box back with the user's tick.
    f.ShowDialog();
    // Index 1 is QZ2, a boot-mode series; index 2 goes back to QZ6/QZ8. Both changes take effect
    // in the open dialog, without OK.
    f.PickSeries(1);
    QVERIFY(verifyBox->isEnabled());
    QVERIFY(verifyBox->isChecked());
    f.PickSeries(2);
    QVERIFY(!verifyBox->isEnabled() && !verifyBox->isChecked());
}

// The check comes before the first write: after a refused OK not even the port or the mode has
// changed in the settings file. The emptied field stays empty, so the user mends the text that was
// refused.
void WindowTest::refusedCheckKeepsTheDialogOpen() {
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob);
    f.Open(f.File(apptest::HandshakeImage()));
    f.ShowDialog();
    f.Type("PlcAddressText", "");
    const AppFixture::Entries before = f.StoredEntries();
    f.PressOk();
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{"E-AddressCannotNull"});
    QVERIFY(f.window->comFrm()->isVisible());
    QCOMPARE(f.DialogChild<QLineEdit>("PlcAddressText")->text(), QString());
    QVERIFY(!f.Action("memDownLoad")->isEnabled());
    QCOMPARE(AppFixture::Changed(before, f.StoredEntries()), AppFixture::Entries{});
}

// Cancel undoes nothing in the dialog: typed texts, the port button and even the picked series are
// there at the next show. What it withholds is the write to the settings file and the release of
// the download command. Opening a file is what resets the fields and the series.
void WindowTest::cancelAndFrameCloseKeepTypedTexts() {
    AppFixture f(kEnglish + apptest::kHandshakeJob);
    f.Open(f.File(apptest::HandshakeImage()));
    f.ShowDialog();
    f.Type("PlcAddressText", "12ab");
    // Picking a series changes the job at once and leaves the typed texts alone.
    f.PickSeries(0);
    QCOMPARE(f.session.job.SeriesCode, std::uint8_t{1});
    QCOMPARE(f.DialogChild<QLineEdit>("PlcAddressText")->text(), QStringLiteral("12ab"));
    f.PickPort(5);
    f.PressCancel();
    QVERIFY(f.window->comFrm()->isHidden());
    QCOMPARE(f.session.job.SeriesCode, std::uint8_t{1});  // Cancel does not restore it
    QVERIFY(!f.Stored("COM", "Port").has_value());
    QVERIFY(!f.Action("memDownLoad")->isEnabled());

    f.ShowDialog();
    QCOMPARE(f.DialogChild<QLineEdit>("PlcAddressText")->text(), QStringLiteral("12ab"));
    QCOMPARE(f.DialogChild<QComboBox>("PlcSerialCombo")->currentIndex(), 0);
    QVERIFY(f.DialogChild<QRadioButton>("optCOM5")->isChecked());

    // The window frame's close button is Cancel.
    f.Type("LowVerText", "77");
    QVERIFY(f.window->comFrm()->close());
    QVERIFY(f.window->comFrm()->isHidden());
    QCOMPARE(f.window->comFrm()->result(), int(QDialog::Rejected));
    QVERIFY(!f.Stored("COM", "Port").has_value());
    f.ShowDialog();
    QCOMPARE(f.DialogChild<QLineEdit>("LowVerText")->text(), QStringLiteral("77"));

    // Opening a file again overwrites the fields with the job's values.
    f.window->comFrm()->hide();
    f.Open(f.File(apptest::HandshakeImage(), "again.sys"));
    QCOMPARE(f.DialogChild<QLineEdit>("PlcAddressText")->text(), QStringLiteral("10000"));
    // PlcSerial=3 from the settings is index 2 in the list, so the QZ1 picked earlier has been
    // replaced.
    QCOMPARE(f.DialogChild<QComboBox>("PlcSerialCombo")->currentIndex(), 2);
    QVERIFY(f.DialogChild<QRadioButton>("optCOM5")->isChecked());  // ports as last set
}

// Compares the dialog control by control: captions, parents, tooltips and the initial port. The
// fixture's helpers find controls by the same object names, so renaming one breaks other tests as
// well.
void WindowTest::dialogControlsAndCaptions() {
    AppFixture f(kEnglish + "[COM]\r\nPort=4\r\nDevice3=/dev/ttyUSB0\r\n" + apptest::kHandshakeJob);
    f.Open(f.File(apptest::HandshakeImage()));
    app::ComFrm* dialog = f.window->comFrm();
    QVERIFY(dialog != nullptr);  // created by the file opening, before it is ever shown
    QVERIFY(dialog->isHidden());
    QCOMPARE(dialog->objectName(), QStringLiteral("comFrm"));
    QVERIFY(f.DialogChild<QRadioButton>("optCOM3")->isChecked());  // [COM] Port 4

    f.ShowDialog();
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("E-DownLoadSet"));

    const std::vector<std::pair<const char*, const char*>> groups = {
        {"Frame1", "E-PLCDownLoadAddress"},
        {"Frame2", "E-CommSet"},
        {"Frame3", "E-DownLoadFileAddress"}};
    for (const auto& [name, title] : groups)
        QCOMPARE(f.DialogChild<QGroupBox>(name)->title(), QString::fromUtf8(title));

    // label, caption, frame it stands in ("" for the dialog itself)
    const std::vector<std::tuple<int, const char*, const char*>> labels = {
        {1, "E-PLCDownLoadAddressInfo", "Frame1"},
        {2, "E-Hex", "Frame1"},
        {3, "E-PLCSeries", ""},
        {4, "E-LowVerAddress", "Frame1"},
        {5, "E-Hex", "Frame1"},
        {6, "E-HighVerAddress", "Frame1"},
        {7, "E-Hex", "Frame1"},
        {8, "E-StartAddress", "Frame3"},
        {9, "E-ENDAddress", "Frame3"},
        {10, "E-Hex", "Frame3"},
        {11, "E-Hex", "Frame3"}};
    for (const auto& [number, caption, frame] : labels) {
        const std::string name = "Label" + std::to_string(number);
        auto* label = f.DialogChild<QLabel>(name.c_str());
        QCOMPARE(label->text(), QString::fromUtf8(caption));
        // The cast gives both branches of the conditional one type, since pointers to the dialog
        // and to a group box do not convert to each other.
        QWidget* expectedParent = std::string(frame).empty() ? static_cast<QWidget*>(dialog)
                                                             : f.DialogChild<QGroupBox>(frame);
        QVERIFY2(label->parentWidget() == expectedParent, name.c_str());
    }
    for (const auto& [field, frame] :
         std::vector<std::pair<const char*, const char*>>{{"PlcAddressText", "Frame1"},
                                                          {"LowVerText", "Frame1"},
                                                          {"HighVerText", "Frame1"},
                                                          {"FileStartText", "Frame3"},
                                                          {"FileEndText", "Frame3"}}) {
        QVERIFY2(f.DialogChild<QLineEdit>(field)->parentWidget() == f.DialogChild<QGroupBox>(frame),
                 field);
    }
    QCOMPARE(f.DialogChild<QPushButton>("Command1")->text(), QStringLiteral("E-CancelButton"));
    QCOMPARE(f.DialogChild<QPushButton>("Command2")->text(), QStringLiteral("E-OKButton"));

    // The order of the entries carries meaning, because the series code is the index plus one:
    // picking index 0 gives SeriesCode 1, and PlcSerial=3 selects index 2. An entry inserted in
    // the middle would change the series of stored jobs.
    auto* combo = f.DialogChild<QComboBox>("PlcSerialCombo");
    QCOMPARE(combo->count(), 4);
    const QStringList entries = {"QZ1", "QZ2", "QZ6/QZ8", "QZ4"};
    for (int i = 0; i < 4; ++i) QCOMPARE(combo->itemText(i), entries[i]);

    // Buttons count from 0 and ports from 1, so optCOM2 is COM3, the one port with a device of its
    // own through the Device3 key. The others keep the default built from k, as /dev/ttyS0 for
    // COM1.
    for (int k = 0; k < 8; ++k) {
        auto* button = f.DialogChild<QRadioButton>(("optCOM" + std::to_string(k)).c_str());
        QCOMPARE(button->text(), QStringLiteral("COM%1").arg(k + 1));
        QCOMPARE(button->parentWidget(), f.DialogChild<QGroupBox>("Frame2"));
        const QString device =
            k == 2 ? QStringLiteral("/dev/ttyUSB0") : QStringLiteral("/dev/ttyS%1").arg(k);
        QCOMPARE(button->toolTip(), device);
    }
    // One group: choosing a port turns the others off.
    f.PickPort(6);
    QVERIFY(!f.DialogChild<QRadioButton>("optCOM3")->isChecked());
    QCOMPARE(f.session.dialog.PortButtons,
             (std::array<bool, 8>{false, false, false, false, false, false, true, false}));
}

// Sends the range 0 to 2FF of the image to address 10000 and compares the simulator's memory with
// it. The end address belongs to the range, which makes 0x300 or 768 bytes, the total that the
// status bar has to name.
void WindowTest::handshakeDownloadFromTheWindow() {
    sim::HandshakeSim controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=2\r\n" + apptest::kHandshakeJob);
    f.port.SetController(&controller);
    const Bytes image = apptest::HandshakeImage();
    f.OpenAndConfirm(image);
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.window->control().Running());
    // COM2 has no Device2 key here, so the default device applies, whose number is one less than
    // the port's.
    QCOMPARE(f.port.Device(), std::string("/dev/ttyS1"));

    auto* bar = f.window->findChild<QProgressBar*>(QStringLiteral("DownloadProgress"));
    // Filled while the run is going, because the status bar is hidden again at its end. Each later
    // text overwrites the one before, and the last is checked.
    QString sawProgress;
    // The limit turns a run that never ends into a failed check instead of a hanging test. With at
    // least 100 ms per tick, 2000 ticks cover 200 seconds of the manual clock.
    for (int i = 0; i < 2000 && f.window->control().Running(); ++i) {
        f.Tick();
        if (f.window->control().Running() && f.window->control().ProgressDone() > 0)
            sawProgress = f.window->findChild<QLabel*>(QStringLiteral("DownloadBytes"))->text();
    }
    QVERIFY(!f.window->control().Running());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY(f.LogText().ends_with("E-SendFinish\r\n\r\n") ||
            f.LogText().ends_with("E-SendFinish\r\n"));
    QCOMPARE(controller.MemoryAt(0x10000, 0x300), Bytes(image.begin(), image.begin() + 0x300));
    QVERIFY2(sawProgress.contains(QStringLiteral("/ 768 bytes")), qPrintable(sawProgress));
    QVERIFY(!bar->isVisibleTo(f.window.get()));
    ExpectMenu(f, {true, true, true, "E-satrtDown"}, "after the run");
    QVERIFY(!f.window->wakeTimer()->isActive());
    QVERIFY(!f.port.IsOpen());
    QVERIFY(!f.window->control().file().IsOpen());
    // The view shows what the log holds.
    auto* log = f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"));
    QCOMPARE(log->toPlainText(), app::LogViewText(f.LogText()));
}

void WindowTest::bootModeDownloadFromTheWindow() {
    // A QZ1 that holds the installation's code: the blank code is refused, the configured one
    // accepted, so the version check and the identity write-back into the file take place.
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    // Written out here, this is the same settings text as kBootOnPort1.
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                 "\r\n" + apptest::kBootJob);
    f.port.SetController(&controller);
    const Bytes image = apptest::BootImage();
    // File writes to image.sys by default, and OpenAndConfirm writes the same bytes under the same
    // name. This path is therefore the file that the run programs and changes, and it can be read
    // again afterwards.
    const std::string path = f.File(image);
    f.OpenAndConfirm(image);
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{});
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.window->wakeTimer()->isActive());

    auto* bar = f.window->findChild<QProgressBar*>(QStringLiteral("DownloadProgress"));
    // Starts below zero so that a first value of 0 passes the comparison in the loop.
    int lastPercent = -1;
    bool monotonic = true;
    for (int i = 0; i < 20000 && f.window->control().Running(); ++i) {
        f.Tick();
        // Leaves before the bar is read, so its value after the end of the run is neither compared
        // nor kept.
        if (!f.window->control().Running()) break;
        monotonic = monotonic && bar->value() >= lastPercent;
        lastPercent = bar->value();
    }
    QVERIFY(!f.window->control().Running());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY(monotonic);
    // Shows that the bar did move: a bar that stood at 0 throughout would pass the check for
    // falling values.
    QVERIFY(lastPercent > 50);

    // The flash holds the file as it stands after the identity write-back, with every byte
    // pair of the image swapped into a flash word.
    const Bytes after = qz::test::ReadBytes(path);
    // Proves that the write-back took place. Without this check the comparison below would also
    // pass for a run that left the file alone, as it takes its expectation from the file read
    // again.
    QVERIFY(after != image);
    // The range C000 to 100FF includes its end, so the end iterator stands at 10100 and the copy
    // has 0x4100 bytes. File offsets and flash addresses are the same for this job.
    Bytes expected(after.begin() + 0xC000, after.begin() + 0x10100);
    // A pair 01 02 in the file is expected as 02 01 in flash. The length is even, so no byte is
    // left without a partner.
    for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
        std::swap(expected[i], expected[i + 1]);
    QCOMPARE(Bytes(controller.Flash().begin() + 0xC000, controller.Flash().begin() + 0x10100),
             expected);
    ExpectMenu(f, {true, true, true, "E-satrtDown"}, "after the run");
    QVERIFY(!f.window->wakeTimer()->isActive());
    QVERIFY(!f.port.IsOpen());
}

namespace {

// A QZ1 whose last download was cut off after its erase (ID area, version and identity page all
// blank) in the window, with the identity journal of the log folder holding `runs` (id, time,
// identity) unfinished on its device; the system file opened and confirmed.
struct CutOffQZ1 {
    explicit CutOffQZ1(const std::vector<std::array<std::string, 3>>& runs)
        : f(kEnglish + "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText + "\r\n" +
            apptest::kBootJob) {
        controller.FillFlash(0xC000, Bytes(0x8000, 0xFF));
        f.port.SetController(&controller);
        const std::string device = f.window->control().DeviceForPort(1);
        journal = std::filesystem::path(f.LogFolder().toStdString()) / "identities.jsonl";
        std::filesystem::create_directories(journal.parent_path());
        std::string text;
        for (const auto& [run, time, identity] : runs)
            text += R"({"run_id":")" + run + R"(","time_utc":")" + time +
                    R"(","event":"erase-started","device":")" + device + R"(","identity":")" +
                    identity + "\"}\n";
        qz::test::WriteText(journal, text);
        const Bytes image = apptest::BootImage();
        f.File(image);
        f.OpenAndConfirm(image);
    }
    // F5, and the runs it leads to (a continued run too) to their end.
    void Download() {
        f.Action("memDownLoad")->trigger();
        for (int i = 0; i < 20000 && f.window->control().Running(); ++i) f.Tick();
    }
    Bytes Identity() const {
        return {controller.Flash().begin() + 0x10004, controller.Flash().begin() + 0x1000C};
    }

    sim::BootSim controller{1};
    AppFixture f;
    std::filesystem::path journal;
};

}  // namespace

void WindowTest::cutOffDownloadIsOfferedForResuming() {
    CutOffQZ1 c({{"r1", "2026-12-21T13:09:53.120Z", "A1A2A3A4A5A6A7A8"}});
    AppFixture& f = c.f;
    const std::string before = qz::test::ReadText(c.journal);
    const std::string question = f.session.frmMain.ResumeQuestion +
                                 "run 2026-12-21T13:09:53.120Z, identity A1A2A3A4A5A6A7A8, cut off";
    // The run stops before its erase and asks; a no leaves the controller and the journal as
    // they were.
    f.dialogs.answer = false;
    c.Download();
    QCOMPARE(f.dialogs.questions.size(), std::size_t{1});
    QVERIFY(f.dialogs.questions[0].starts_with(question));
    QVERIFY(!f.window->control().LastRunSucceeded());
    QVERIFY(f.LogText().find(f.session.frmMain.UnfinishedRunStopped) != std::string::npos);
    QCOMPARE(qz::test::ReadText(c.journal), before);

    // A yes continues it as --resume does: the identity kept in the journal goes back in.
    f.dialogs.answer = true;
    c.Download();
    QCOMPARE(f.dialogs.questions.size(), std::size_t{2});
    QVERIFY(f.dialogs.questions[1].starts_with(question));
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QCOMPARE(c.Identity(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    // The resumed run ends the cut-off one: the next start asks nothing.
    QVERIFY(qz::test::ReadText(c.journal).find(R"("resumed_by")") != std::string::npos);
}

void WindowTest::severalCutOffDownloadsAreAChoice() {
    // Two controllers cut off one after the other on the same adapter: the journal holds two
    // unfinished runs of the device, and only the operator can tell which one this is.
    CutOffQZ1 c({{"r1", "2026-12-21T13:00:00.000Z", "A1A2A3A4A5A6A7A8"},
                 {"r2", "2026-12-21T13:05:00.000Z", "B1B2B3B4B5B6B7B8"}});
    AppFixture& f = c.f;

    // Nothing is chosen for the operator: a choice left without an answer continues nothing.
    c.Download();
    QCOMPARE(f.dialogs.choices.size(), std::size_t{1});
    QCOMPARE(f.dialogs.choices[0].size(), std::size_t{2});
    QCOMPARE(f.dialogs.choices[0][0].RunId, std::string("r2"));  // the newest first
    QCOMPARE(f.dialogs.choices[0][1].RunId, std::string("r1"));
    QVERIFY(f.dialogs.questions.empty());
    QVERIFY(!f.window->control().LastRunSucceeded());
    QVERIFY(f.LogText().find(f.session.frmMain.UnfinishedRunsSeveral) != std::string::npos);

    // A discard asks first: declined, the run stays; confirmed, it goes into the journal. The
    // run chosen then continues as --identity with its identity does.
    f.dialogs.onChoose = [&f](const app::UnfinishedRunRequest& request) {
        f.dialogs.answer = false;
        if (request.Discard(request.Runs[1])) return std::string("declined");
        f.dialogs.answer = true;
        if (!request.Discard(request.Runs[1])) return std::string("failed");
        return request.Runs[0].RunId;
    };
    c.Download();
    QCOMPARE(f.dialogs.questions.size(), std::size_t{2});
    for (const std::string& q : f.dialogs.questions)
        QVERIFY2(q.starts_with(f.session.frmMain.UnfinishedDiscardQuestion +
                               "run r1 of 2026-12-21T13:00:00.000Z, identity A1A2A3A4A5A6A7A8"),
                 q.c_str());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QCOMPARE(c.Identity(), (Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}));
    bool discarded = false;
    bool resumed = false;
    for (const JournalEntry& e : ReadJournal(c.journal)) {
        discarded = discarded || (e.Event == kJournalDiscarded && e.RunId == "r1");
        resumed = resumed || (e.Event == kJournalEraseStarted && e.Resumes == "r2");
    }
    QVERIFY(discarded);
    QVERIFY(resumed);
}

namespace {
// Counts the paint events of a widget.
class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // The base class returns false, so the event goes on to the watched widget, which still
        // paints itself.
        return QObject::eventFilter(watched, event);
    }
};
}  // namespace

// The silence after an erase has to be a due time and not a blocking wait. The loop therefore
// moves the clock by hand, as Tick would jump over each pause, and while a pause stands it checks
// that events get through and that nothing is sent.
void WindowTest::windowHandlesEventsDuringTheErasePauses() {
    // A QZ2 with a blank ID area: after the lock bits, ten blocks are erased, each followed by
    // 200 ms of silence on the line.
    const std::string job =
        "[PLC]\r\nPlcAddress=FE000\r\nPlcSerial=2\r\nLowVerAddress=FE010\r\n"
        "HighVerAddress=FE011\r\n[FILE]\r\nFileStartAddress=FE000\r\nFileEndAddress=FFFFF\r\n";
    // The image is 1 MiB long because file offsets equal flash addresses here: the range FE000 to
    // FFFFF is the last 0x2000 bytes, with the ID page at FFF00 inside it.
    Bytes image = apptest::Image(0x100000);
    apptest::PutIdCode(image, 0xFFF00, apptest::kCode);
    image[0xFE010] = 1;
    image[0xFE011] = 3;
    sim::BootSim controller(2);
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                 "\r\n" + job);
    f.port.SetController(&controller);
    f.OpenAndConfirm(image);
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{});
    // Qt sends no paint events to a hidden widget, so the count below needs a window on show.
    f.window->show();
    auto* log = f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"));
    PaintCounter painted;
    // The filter goes on the viewport, since a scrolling text view paints there and not on the
    // outer widget.
    log->viewport()->installEventFilter(&painted);
    f.Action("memDownLoad")->trigger();

    int erasePauses = 0;
    for (int i = 0; i < 20000 && f.window->control().Running() && erasePauses < 10; ++i) {
        // A tick, without ending a pause.
        f.clock.Advance(100);
        f.window->ServeRun();
        const std::optional<std::int64_t> pauseEnd = f.window->control().PauseEnd();
        if (!pauseEnd) continue;
        const Bytes last = f.port.Writes().back();
        // Armed for the end of the pause, not for a tick.
        QVERIFY(f.window->wakeTimer()->isActive());
        QCOMPARE(f.window->control().NextWakeMs(), pauseEnd);
        // An erase frame has four bytes and begins with 0x20. A pause that follows another write
        // is passed with a Tick and not counted.
        if (last.size() != 4 || last[0] != 0x20) {
            f.Tick();  // the pause after the rate switch
            continue;
        }
        ++erasePauses;

        // The erase frame is out and the line is silent, but the window goes on with its events:
        // a queued call runs and the log view repaints.
        const std::size_t writes = f.port.Writes().size();
        const int paintsBefore = painted.paints;
        bool queuedCallRan = false;
        // A queued call is run by the event loop and not on the spot. It can get its turn only if
        // the window has returned to that loop while the pause stands.
        QMetaObject::invokeMethod(
            f.window.get(), [&queuedCallRan] { queuedCallRan = true; }, Qt::QueuedConnection);
        log->viewport()->update();
        // The macro goes on processing events until the condition holds or its own timeout passes.
        // The manual clock stands still meanwhile, so the pause cannot end during the wait,
        // however long that takes on a slow machine.
        QTRY_VERIFY(queuedCallRan && painted.paints > paintsBefore);
        QCOMPARE(f.port.Writes().size(), writes);
        QVERIFY(f.window->control().Running());

        // The pause ends at its time: the status read goes out, the ticks go on after it.
        f.clock.Advance(200);
        if (erasePauses == 1) {
            // Once through the window's own single-shot timer, armed for the pause's end.
            QTRY_VERIFY_WITH_TIMEOUT(f.port.Writes().size() > writes, 2000);
        } else {
            // The other pauses are ended by a direct call, which spares the real waiting time of
            // the window's timer.
            f.window->ServeRun();
        }
        QVERIFY(f.port.Writes().size() > writes);
        // The count taken before the pause ended is the index of the first frame written after it,
        // because indexes start at 0.
        QCOMPARE(f.port.Writes()[writes], Bytes{0x70});
        QVERIFY(f.window->wakeTimer()->isActive());
        QCOMPARE(f.window->control().NextWakeMs(), f.clock.NowMs() + 100);
    }
    // Each block must have had a pause of its own; a run that merged or skipped one would end with
    // a smaller number.
    QCOMPARE(erasePauses, bootmode::BlockCount(2));
    // The loop stops after the last erase pause, with the programming still to come, so the rest
    // of the run is ticked through here.
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
}

void WindowTest::fastDownloadFromTheWindow() {
    // The fast schedule in the window's own event loop on real time: the single-shot timer is
    // armed for the next reply or the next due time, and nothing else wakes the window.
    sim::BootSim controller(1);
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                 "\r\n" + apptest::kBootJob);
    f.port.SetController(&controller);
    const Bytes image = apptest::BootImage();
    f.File(image);
    f.OpenAndConfirm(image);
    // Set on the job after the dialog was confirmed, because OK copies the state of the box into
    // the job, and the box is off with these settings.
    f.session.job.FastLink = true;
    // Switched before the start, so that the due times of the run lie on the same real-time clock
    // that the window's timer follows. From here on Tick is not used.
    f.clock.FollowRealTime();
    const std::int64_t started = f.clock.NowMs();
    const std::int64_t servicesBefore = f.window->RunServices();
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.window->wakeTimer()->isActive());
    // This wait is what runs the download: it processes events, and the window's own timer does
    // the serving. A minute of real time is the limit.
    QTRY_VERIFY_WITH_TIMEOUT(!f.window->control().Running(), 60000);
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY(!f.window->wakeTimer()->isActive());
    // The expectation comes from the image as built, not from the file read again: this controller
    // was given no ID code, unlike the one in bootModeDownloadFromTheWindow.
    Bytes expected(image.begin() + 0xC000, image.begin() + 0x10100);
    for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
        std::swap(expected[i], expected[i + 1]);
    QCOMPARE(Bytes(controller.Flash().begin() + 0xC000, controller.Flash().begin() + 0x10100),
             expected);

    // One wake-up per answer of the controller (every frame has one) and per due time (a 100 ms
    // look, the end of a pause), with a little room for a timer that fires a millisecond early;
    // a 1 ms polling timer would have fired once per millisecond of the run.
    const std::int64_t services = f.window->RunServices() - servicesBefore;
    const std::int64_t frames = static_cast<std::int64_t>(f.port.Writes().size());
    const std::int64_t elapsedMs = f.clock.NowMs() - started;
    // With 500 frames in 3000 ms the bound is 1000 + 30 + 20 = 1050, where a poll at each
    // millisecond would come to about 3000. The second service per frame is part of the room left
    // for early timers.
    const std::int64_t bound = 2 * frames + elapsedMs / 100 + 20;
    QVERIFY2(services <= bound, qPrintable(QStringLiteral("%1 services, %2 frames, %3 ms")
                                               .arg(services)
                                               .arg(frames)
                                               .arg(elapsedMs)));
    // Does not depend on the number of frames, so it still tells something when many frames make
    // the first bound large: there must be less than one service for each two milliseconds.
    QVERIFY2(services < elapsedMs / 2,
             qPrintable(QStringLiteral("%1 services in %2 ms").arg(services).arg(elapsedMs)));
}

void WindowTest::closingDuringARunAsks_data() {
    QTest::addColumn<bool>("running");        // a run is going when the window is closed
    QTest::addColumn<bool>("answer");         // stop and quit
    QTest::addColumn<bool>("endsMeanwhile");  // the run ends while the question stands
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("logEnd");  // the last message; "" for the log as before the close

    QTest::newRow("no run: no question") << false << false << false << true << "";
    QTest::newRow("go on") << true << false << false << false << "";
    QTest::newRow("stop and quit") << true << true << false << true << "E-DownLoadStop";
    // The user still answers yes, but the run has finished by then. Closing must not use the
    // download command blindly, since without a run that command would start a new one; the log
    // has to end with the finish message.
    QTest::newRow("run ended meanwhile: nothing new starts")
        << true << true << true << true << "E-SendFinish";
}

// Run, port, file and wake-up time are all compared with the opposite of closed: a window that
// stays open keeps its run untouched, and one that closes has let go of everything. The row
// without a run fits the same rule, because it closes.
void WindowTest::closingDuringARunAsks() {
    QFETCH(bool, running);
    QFETCH(bool, answer);
    QFETCH(bool, endsMeanwhile);
    QFETCH(bool, closed);
    QFETCH(QString, logEnd);

    sim::HandshakeSim controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob);
    f.port.SetController(&controller);
    f.OpenAndConfirm(apptest::HandshakeImage());
    if (running) {
        f.Action("memDownLoad")->trigger();
        f.Tick();
        f.Tick();
        QVERIFY(f.window->control().Running());
    }
    f.dialogs.answer = answer;
    // Runs from inside Ask, that is, while the question stands. A real message box has an event
    // loop in which the run would go on in the same way.
    if (endsMeanwhile) f.dialogs.onAsk = [&f] { f.RunToEnd(); };
    // Taken after the first ticks, so an unchanged log means that neither the question nor the
    // close added a message.
    const std::string logBefore = f.LogText();
    const std::string settingsBefore = apptest::ReadText(f.SettingsFile());

    f.window->show();
    QCOMPARE(f.window->close(), closed);
    const std::vector<std::string> asked =
        running ? std::vector<std::string>{"E-CloseDuringRun|E-StopAndQuit|E-GoOn"}
                : std::vector<std::string>{};
    QCOMPARE(f.dialogs.questions, asked);
    QCOMPARE(f.window->isVisible(), !closed);
    QCOMPARE(f.window->control().Running(), !closed);
    QCOMPARE(f.port.IsOpen(), !closed);
    QCOMPARE(f.window->control().file().IsOpen(), !closed);
    QCOMPARE(f.window->control().NextWakeMs().has_value(), !closed);
    if (closed) {
        QVERIFY(!f.port.Rts());
        // As after the stop command: the caption and the commands are back.
        ExpectMenu(f, {true, true, true, "E-satrtDown"}, "after the close");
    }
    if (logEnd.isEmpty()) {
        QCOMPARE(f.LogText(), logBefore);
    } else {
        // The line break in front makes the expected text the whole last line; a longer line that
        // merely ends in the same words would not pass.
        QVERIFY2(app::LogViewText(f.LogText()).endsWith(QLatin1Char('\n') + logEnd),
                 f.LogText().c_str());
    }
    QCOMPARE(apptest::ReadText(f.SettingsFile()), settingsBefore);
}

// The log holds its start-up message and then messages 2 to 20, twenty in all. The view keeps the
// last seventeen, so the first three are gone and message 4 is the oldest one shown.
void WindowTest::logViewShowsTheLastSeventeenScrolledToTheEnd() {
    AppFixture f(kEnglish);
    // Small enough that seventeen lines do not fit and the view has to scroll.
    f.window->resize(320, 160);
    f.window->show();
    auto* log = f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"));
    for (int i = 2; i <= 20; ++i)
        f.session.log.AddMessage("\r\nmessage " + std::to_string(i) + "\r\n");
    QCOMPARE(log->toPlainText(), app::LogViewText(f.LogText()));
    QVERIFY(!log->toPlainText().contains(QStringLiteral("message 3\n")));
    QVERIFY(log->toPlainText().contains(QStringLiteral("message 4\n")));
    QVERIFY(log->toPlainText().endsWith(QStringLiteral("\nmessage 20")));
    QScrollBar* scroll = log->verticalScrollBar();
    // Without a scroll range the next check would compare 0 with 0 and pass for a view that never
    // scrolls.
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
}

void WindowTest::languageTextsAreShownAsWritten() {
    // Ampersands and angle brackets in a language file are text: no mnemonic, no markup.
    const QString tag = QStringLiteral("E&<b>");
    AppFixture f(kEnglish + apptest::kHandshakeJob, Texts::Tagged, tag.toStdString());
    f.window->show();
    auto text = [&](const char* field) { return tag + QString::fromLatin1(field); };

    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(f.window->menuBar());
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->childCount(), 8);
    QCOMPARE(bar->child(7)->text(QAccessible::Name), text("ReadControllerCommand"));
    QCOMPARE(bar->child(3)->text(QAccessible::Name), text("RecentFilesMenu"));
    QCOMPARE(bar->child(4)->text(QAccessible::Name), text("WholeLogCommand"));
    QCOMPARE(bar->child(5)->text(QAccessible::Name), text("LanguageMenu"));
    QCOMPARE(bar->child(0)->text(QAccessible::Name), text("memFileOpenCaption"));
    QCOMPARE(bar->child(1)->text(QAccessible::Name), text("memDownSetCaption"));
    QCOMPARE(bar->child(2)->text(QAccessible::Name), text("satrtDown"));
    QCOMPARE(f.window->windowHandle()->title(), text("frmMainCaption"));

    // "[*]" in a path is part of the title, not the mark of a modified document.
    const std::string path = f.File(apptest::HandshakeImage(), "v2[*]final.sys");
    f.Open(path);
    QCOMPARE(f.window->windowHandle()->title(), text("QZSeriesPLCTOOL") + Q(path));

    f.ShowDialog();
    QCOMPARE(f.window->comFrm()->windowHandle()->title(), text("DownLoadSet"));
    const std::vector<std::pair<const char*, const char*>> groups = {
        {"Frame1", "PLCDownLoadAddress"}, {"Frame2", "CommSet"}, {"Frame3", "DownLoadFileAddress"}};
    for (const auto& [name, field] : groups)
        QCOMPARE(Shown(f.DialogChild<QGroupBox>(name)), text(field));
    const std::vector<std::pair<int, const char*>> labels = {{1, "PLCDownLoadAddressInfo"},
                                                             {2, "Hex"},
                                                             {3, "PLCSeries"},
                                                             {4, "LowVerAddress"},
                                                             {5, "Hex"},
                                                             {6, "HighVerAddress"},
                                                             {7, "Hex"},
                                                             {8, "StartAddress"},
                                                             {9, "ENDAddress"},
                                                             {10, "Hex"},
                                                             {11, "Hex"}};
    for (const auto& [number, field] : labels) {
        const std::string name = "Label" + std::to_string(number);
        QCOMPARE(Shown(f.DialogChild<QLabel>(name.c_str())), text(field));
    }
    QCOMPARE(Shown(f.DialogChild<QPushButton>("Command1")), text("CancelButton"));
    QCOMPARE(Shown(f.DialogChild<QPushButton>("Command2")), text("OKButton"));
}

// The prefix tells the two loads apart: "E-" for the file as it was at start-up and "N-" for the
// file rewritten while the program runs. The second opening puts the dialog through a job refresh
// before its texts change.
void WindowTest::dialogCaptionsAreReadAgainAtEveryShow() {
    AppFixture f(kEnglish + apptest::kHandshakeJob);
    f.Open(f.File(apptest::HandshakeImage()));
    app::ComFrm* const dialog = f.window->comFrm();
    f.ShowDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("E-DownLoadSet"));
    f.PressCancel();
    f.Open(f.File(apptest::HandshakeImage(), "second.sys"));

    // The language file changes while the program runs: the next show has the new texts, the
    // main window keeps the ones it loaded at start-up.
    test::WriteText(f.dir.path() / std::string(kEnglishLanguageFile),
                    apptest::TaggedLanguageFile("N-"));
    f.ShowDialog();
    QCOMPARE(f.window->comFrm()->windowTitle(), QStringLiteral("N-DownLoadSet"));
    QCOMPARE(f.DialogChild<QGroupBox>("Frame2")->title(), QStringLiteral("N-CommSet"));
    for (const char* hex : {"Label2", "Label5", "Label7", "Label10", "Label11"})
        QCOMPARE(f.DialogChild<QLabel>(hex)->text(), QStringLiteral("N-Hex"));
    QCOMPARE(f.DialogChild<QPushButton>("Command2")->text(), QStringLiteral("N-OKButton"));
    QCOMPARE(f.Action("memDownSet")->text(), QStringLiteral("E-memDownSetCaption"));
    // One dialog for the program run, hidden and shown again.
    QCOMPARE(f.window->comFrm(), dialog);

    // The checks show the dialog's messages of the new load too.
    f.Type("PlcAddressText", "");
    f.PressOk();
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{"N-AddressCannotNull"});
}

void WindowTest::messageBoxShowsItsTextAsWritten() {
    // A path in a message can hold anything a file name may.
    const QString text = QStringLiteral("E-SysFileCannotOpen/tmp/<b>a&b</b>.sys\nNo such file");
    QString shown;
    QString title;
    bool onlyOk = false;
    // ShowMessage blocks in the box's own event loop, so the inspection has to be queued before
    // the call. If the box is not visible yet, the function queues itself again. It works on
    // locals by reference, which is sound because ShowMessage returns after the box was accepted
    // here.
    std::function<void()> answer = [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
        }
        if (box == nullptr) {
            QTimer::singleShot(0, answer);
            return;
        }
        // This is the object name Qt itself gives to the text label of a message box. If a Qt
        // version used another, the marker text would show up in the comparison.
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        shown = label != nullptr ? Shown(label) : QStringLiteral("(no label)");
        title = box->windowTitle();
        onlyOk = box->standardButtons() == QMessageBox::Ok;
        // Comes last, because the box belongs to ShowMessage and may be gone once that returns.
        // The values above are copied out for the checks that follow.
        box->accept();
    };
    QTimer::singleShot(0, answer);
    app::QtUserDialogs dialogs;
    dialogs.ShowMessage(text.toStdString());
    QCOMPARE(shown, text);
    QCOMPARE(title, QStringLiteral("QZDownSys"));
    QVERIFY(onlyOk);
}

void WindowTest::refusedOkWithdrawsTheJobAndFocusesTheField_data() {
    QTest::addColumn<QString>("field");  // "" for no text to change
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("port");  // a port is stored in the settings (else port 0)
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("selected");

    QTest::newRow("PLC address not hexadecimal") << "PlcAddressText"
                                                 << "xyz" << true << "PlcAddressText"
                                                 << "xyz";
    // The stored address 10000 stands at the start of a page; one byte further it is a valid
    // number but no longer a valid address.
    QTest::newRow("PLC address off a page") << "PlcAddressText"
                                            << "10001" << true << "PlcAddressText"
                                            << "10001";
    QTest::newRow("blank lowest version") << "LowVerText"
                                          << "" << true << "LowVerText"
                                          << "";
    // The end address belongs to the range, so 2FF, the last byte of a page, is accepted while 2FE
    // leaves a page incomplete.
    QTest::newRow("file end inside a page") << "FileEndText"
                                            << "2FE" << true << "FileEndText"
                                            << "2FE";
    // Port 0 in the settings leaves the job without a port. There is no text to change in this
    // row, and the focus has to go to the first port button.
    QTest::newRow("no port chosen") << ""
                                    << "" << false << "optCOM0"
                                    << "";
}

void WindowTest::refusedOkWithdrawsTheJobAndFocusesTheField() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, port);
    QFETCH(QString, focus);
    QFETCH(QString, selected);

    AppFixture f(kEnglish + (port ? "[COM]\r\nPort=1\r\n" : "[COM]\r\nPort=0\r\n") +
                 apptest::kHandshakeJob);
    f.Open(f.File(apptest::HandshakeImage()));
    f.ShowDialog();
    // With a port the job is accepted once first, so the refusal that follows has an enabled
    // download command to take away. Without a port that first OK would itself be refused.
    if (port) {
        f.PressOk();
        QVERIFY(f.Action("memDownLoad")->isEnabled());
        f.ShowDialog();
    }
    // A copy by value: the comparisons after the refused OK show that none of the new texts
    // reached the job.
    const Job accepted = f.session.job;
    QString before;
    if (!field.isEmpty()) {
        before = f.DialogChild<QLineEdit>(field.toLatin1().constData())->text();
        f.Type(field.toLatin1().constData(), text);
    }
    // A click on OK leaves the focus on the button.
    f.DialogChild<QPushButton>("Command2")->setFocus();
    f.PressOk();

    QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
    QVERIFY(f.window->comFrm()->isVisible());
    QVERIFY(!f.Action("memDownLoad")->isEnabled());
    QCOMPARE(f.session.job.PlcAddress, accepted.PlcAddress);
    QCOMPARE(f.session.job.LowVerAddress, accepted.LowVerAddress);
    QCOMPARE(f.session.job.FileEndAddress, accepted.FileEndAddress);
    // focusWidget names the child that last took the focus within the dialog, so the check does
    // not need the dialog to be the active window.
    QWidget* focused = f.window->comFrm()->focusWidget();
    QVERIFY(focused != nullptr);
    QCOMPARE(focused->objectName(), focus);
    // In the row without a port the focus is on a radio button, the cast gives null, and there is
    // no text to compare.
    if (auto* edit = qobject_cast<QLineEdit*>(focused)) {
        QCOMPARE(edit->text(), text);  // kept as typed
        QCOMPARE(edit->selectedText(), selected);
    }

    // Mended, the next OK gives the download back.
    if (!field.isEmpty()) f.Type(field.toLatin1().constData(), before);
    if (!port) f.PickPort(0);
    f.PressOk();
    // The count is still one, so the second OK raised no message of its own.
    QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
    QVERIFY(f.window->comFrm()->isHidden());
    QVERIFY(f.Action("memDownLoad")->isEnabled());
}

void WindowTest::shortcutsRunTheThreeCommands() {
    sim::HandshakeSim controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob);
    f.port.SetController(&controller);
    const std::vector<std::pair<const char*, QKeySequence>> keys = {
        {"memFileOpen", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"memDownSet", QKeySequence(Qt::CTRL | Qt::Key_E)},
        {"memDownLoad", QKeySequence(Qt::Key_F5)}};
    for (const auto& [name, key] : keys) {
        QAction* action = f.Action(name);
        const QString keyText = key.toString(QKeySequence::NativeText);
        QCOMPARE(action->shortcut(), key);
        // The caption is the language file's; the key stands in the tooltip.
        QVERIFY2(!action->text().contains(keyText), name);
        QCOMPARE(action->toolTip(), action->text() + QStringLiteral(" (") + keyText + ")");
    }

    // Shortcuts are delivered to the active window. The settings dialog takes that role while it
    // is open, so the window has to be activated again before the F5 check.
    auto activate = [&f] {
        f.window->show();
        f.window->activateWindow();
        return QTest::qWaitForWindowActive(f.window.get());
    };
    QVERIFY(activate());
    // The menu bar shows the tooltip of the command under the pointer.
    const QRect place = f.window->menuBar()->actionGeometry(f.Action("memDownLoad"));
    // Sent by hand in place of a pointer resting on the command. The event carries the position
    // twice, within the menu bar and on the screen.
    QHelpEvent help(QEvent::ToolTip, place.center(),
                    f.window->menuBar()->mapToGlobal(place.center()));
    QApplication::sendEvent(f.window->menuBar(), &help);
    QCOMPARE(QToolTip::text(), QStringLiteral("E-satrtDown (F5)"));
    QToolTip::hideText();
    // Disabled commands take no key.
    QTest::keyClick(f.window.get(), Qt::Key_E, Qt::ControlModifier);
    QVERIFY(f.window->comFrm() == nullptr);

    // The answer is queued directly, because the fixture's Open would trigger the action itself
    // and leave the key untested.
    f.dialogs.answers.push_back(f.File(apptest::HandshakeImage()));
    QTest::keyClick(f.window.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(f.dialogs.requests.size(), std::size_t{1});
    QVERIFY(f.Action("memDownSet")->isEnabled());
    QTest::keyClick(f.window.get(), Qt::Key_E, Qt::ControlModifier);
    QVERIFY(f.window->comFrm() != nullptr && f.window->comFrm()->isVisible());
    f.PressOk();
    QVERIFY(f.window->comFrm()->isHidden());

    QVERIFY(activate());
    QTest::keyClick(f.window.get(), Qt::Key_F5);
    QVERIFY(f.window->control().Running());
    QCOMPARE(f.Action("memDownLoad")->toolTip(), QStringLiteral("E-StopDownLoad (F5)"));
    f.Tick();
    // F5 belongs to the action and not to the start, so during a run the same key stops it.
    QTest::keyClick(f.window.get(), Qt::Key_F5);
    QVERIFY(!f.window->control().Running());
    QVERIFY(f.LogText().ends_with("E-DownLoadStop\r\n\r\n"));
}

void WindowTest::droppedSystemFileOpensAsChosen_data() {
    QTest::addColumn<QStringList>("names");  // files made in the folder; "/" ends a folder
    QTest::addColumn<QString>("url");        // a URL instead of the files
    QTest::addColumn<bool>("duringRun");
    QTest::addColumn<bool>("opened");

    QTest::newRow("one system file") << QStringList{"drop.sys"} << "" << false << true;
    QTest::newRow("suffix in capitals") << QStringList{"DROP.SYS"} << "" << false << true;
    QTest::newRow("another kind of file") << QStringList{"drop.txt"} << "" << false << false;
    QTest::newRow("two files") << QStringList{"a.sys", "b.sys"} << "" << false << false;
    // This folder and the web URL in the next row both end in .sys, so they are refused for what
    // they are and not for their suffix.
    QTest::newRow("a folder") << QStringList{"dir.sys/"} << "" << false << false;
    QTest::newRow("not a local file")
        << QStringList{} << "https://example.com/drop.sys" << false << false;
    QTest::newRow("during a run") << QStringList{"drop.sys"} << "" << true << false;
}

void WindowTest::droppedSystemFileOpensAsChosen() {
    QFETCH(QStringList, names);
    QFETCH(QString, url);
    QFETCH(bool, duringRun);
    QFETCH(bool, opened);

    sim::HandshakeSim controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n" + apptest::kHandshakeJob);
    f.port.SetController(&controller);
    // A file is open before the drop. After a refusal the job, the last name and the stored path
    // must all still name this one.
    const std::string first = f.File(apptest::HandshakeImage(), "first.sys");
    f.Open(first);
    if (duringRun) {
        f.ShowDialog();
        f.PressOk();
        f.Action("memDownLoad")->trigger();
        QVERIFY(f.window->control().Running());
    }
    QList<QUrl> urls;
    // A name that ends in a slash makes a folder: chopped(1) takes the slash off, so "dir.sys/"
    // becomes the folder dir.sys. The other names become files with a valid image, so a refusal
    // cannot be due to their content.
    for (const QString& name : names) {
        if (name.endsWith(QLatin1Char('/'))) {
            const auto path = f.dir.path() / name.chopped(1).toStdString();
            std::filesystem::create_directory(path);
            urls << QUrl::fromLocalFile(Q(path.string()));
        } else {
            urls << QUrl::fromLocalFile(Q(f.File(apptest::HandshakeImage(), name.toStdString())));
        }
    }
    if (!url.isEmpty()) urls << QUrl(url);
    QMimeData data;
    data.setUrls(urls);

    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.window.get(), &enter);
    QCOMPARE(enter.isAccepted(), opened);
    // Sent even when the enter event was not accepted. A real drag would not get this far, so the
    // drop handler has to refuse on its own account.
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.window.get(), &drop);

    const std::string expected = opened ? urls.first().toLocalFile().toStdString() : first;
    QCOMPARE(f.session.job.DownloadFileName, expected);
    QCOMPARE(f.session.LastFileName, expected);
    QCOMPARE(f.Stored("PATH", "InitPath").value_or(""), expected);
    QCOMPARE(f.dialogs.requests.size(), std::size_t{1});  // the file dialog was not asked again
    if (opened) {
        QCOMPARE(f.window->windowTitle(), QStringLiteral("E-QZSeriesPLCTOOL") + Q(expected));
        ExpectMenu(f, {true, true, false, "E-satrtDown"}, "a dropped file was opened");
    }
    QCOMPARE(f.window->control().Running(), duringRun);
}

void WindowTest::logFileHoldsEveryMessageOfASimulatedRun() {
    // The installation's code and a factory code, both of which the log file must never show.
    const std::string factory =
        "ID1=A1\r\nID2=B2\r\nID3=C3\r\nID4=D4\r\nID5=E5\r\nID6=F6\r\nID7=9A\r\n";
    // Still empty here, as the simulator is built from the settings that the fixture reads. The
    // early declaration makes it outlive the port all the same.
    std::unique_ptr<sim::SimController> controller;
    AppFixture f(kEnglish + "[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
                     "\r\n" + factory + apptest::kBootJob,
                 Texts::Delivered);
    controller = app::MakeSimulatedController("QZ1", f.session.settings);
    f.port.SetController(controller.get());
    QCOMPARE(f.window->runLog().Folder(), f.LogFolder());
    auto* link = f.window->findChild<QLabel*>(QStringLiteral("OpenLogFolder"));
    QVERIFY(link != nullptr && link->isVisibleTo(f.window.get()));
    QCOMPARE(Shown(link), QStringLiteral("Open log folder"));
    f.OpenAndConfirm(apptest::BootImage());
    QCOMPARE(f.dialogs.messages, std::vector<std::string>{});
    // The run writes the controller's identity into the file: each run names the file as it
    // found it.
    QStringList digests;
    digests << Q(*FileSha256(f.session.job.DownloadFileName));
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    // Copied now, because the messages of the second run push these lines out of the log.
    const QString viewAfterRun = app::LogViewText(f.LogText());
    // A factory download of the same file presents the factory code, whatever its outcome.
    f.session.job.DownMode = 0;
    f.ShowDialog();
    f.PressOk();
    digests << Q(*FileSha256(f.session.job.DownloadFileName));
    // If the digests were equal, the checks further down could not tell which state of the file
    // each run had named.
    QVERIFY(digests[0] != digests[1]);
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());

    // The folder also holds the identity journal.
    const QStringList files = QDir(f.LogFolder()).entryList({QStringLiteral("*.log")}, QDir::Files);
    QCOMPARE(files.size(), 1);  // one day
    QFile file(f.LogFolder() + QLatin1Char('/') + files.first());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    const QStringList lines = content.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A line is a date, a time to the millisecond, a blank and the message, which is captured on
    // its own. The pattern asks for at least one character after the stamp, so an empty message in
    // the file would fail the test.
    static const QRegularExpression kStamped(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.+)$"));
    QStringList messages;
    QStringList runStarts;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = kStamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Each run begins with a line of its own: where and how it runs, and the file's digest.
        if (match.captured(1).startsWith(QStringLiteral("Run on ")))
            runStarts << match.captured(1);
        else
            messages << match.captured(1);
    }
    QCOMPARE(runStarts.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(runStarts[i],
                 QStringLiteral("Run on COM1 /dev/ttyS0, fast download off, verify off, "
                                "system file SHA-256 ") +
                     digests[i]);
    }
    // Far more than the view keeps: the whole run from the start-up line on.
    QVERIFY(messages.size() > 3 * MessageLog::kSlots);
    QCOMPARE(messages.first(), Q(f.session.frmMain.QZSeriesPLCDownLoadProgramme));
    // The first run's end, long gone from the view, is in the file.
    const QStringList runLines = viewAfterRun.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(messages.contains(runLines.last()));
    // The view's lines after the second run are the file's last lines.
    const QStringList viewLines =
        app::LogViewText(f.LogText()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Takes a tail as long as the view: with 100 messages in the file and 17 lines in the view,
    // the messages from index 83 on.
    QCOMPARE(messages.mid(messages.size() - viewLines.size()), viewLines);

    // Between two bytes of a code, \W* accepts a run of separators or none, so "11 22 33 44 55 66
    // 77" is found as well as "11223344556677", in either letter case. The whole file is searched
    // at once, which also catches a code spread over several lines.
    for (const char* code :
         {"11\\W*22\\W*33\\W*44\\W*55\\W*66\\W*77", "A1\\W*B2\\W*C3\\W*D4\\W*E5\\W*F6\\W*9A"}) {
        const QRegularExpression pattern(QString::fromLatin1(code),
                                         QRegularExpression::CaseInsensitiveOption);
        QVERIFY2(!pattern.match(content).hasMatch(), code);
    }
}

void WindowTest::logViewLinesAreEvenAndTheEndStaysAtTheBottom() {
    // A finished QZ1 run in Chinese, in a window of the default size.
    std::unique_ptr<sim::SimController> controller;
    AppFixture f("[Language]\r\nLanguage=chinese\r\n[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" +
                     std::string(apptest::kCodeText) + "\r\n" + apptest::kBootJob,
                 Texts::Delivered);
    controller = app::MakeSimulatedController("QZ1", f.session.settings);
    f.port.SetController(controller.get());
    f.window->show();
    // Line heights and scroll ranges are dependable once the window is on the screen and laid out,
    // so the test waits for that first.
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    f.OpenAndConfirm(apptest::BootImage());
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    // The run is long enough to fill each slot of the log, which is the case the default window
    // size has to hold.
    QCOMPARE(f.session.log.Count(), MessageLog::kSlots);
    auto* log = f.window->findChild<QPlainTextEdit*>(QStringLiteral("txtMain"));

    // Every line of one height, Chinese, Latin and empty alike.
    auto lineHeight = [](const QTextBlock& b) { return b.layout()->lineAt(0).height(); };
    const qreal height = lineHeight(log->document()->firstBlock());
    // These record that both scripts did occur. A log in one script would have even lines as a
    // matter of course and prove nothing.
    bool latin = false;
    bool chinese = false;
    for (QTextBlock b = log->document()->firstBlock(); b.isValid(); b = b.next()) {
        QVERIFY2(lineHeight(b) == height, qPrintable(b.text()));
        latin = latin || b.text().startsWith(QStringLiteral("End Address"));
        chinese = chinese || b.text().contains(QChar(0x4E0B));  // 下
    }
    QVERIFY(latin && chinese);

    // The whole log fits the default window exactly, and then, in smaller and larger windows, the
    // last line stands at the bottom with nothing but the margin below it.
    QCOMPARE(log->verticalScrollBar()->maximum(), 0);
    // The integer division counts the whole lines that fit the viewport: 297 pixels with lines of
    // 17 give 17. Equality means that no line is cut off and that there is no room for another.
    QCOMPARE(log->document()->blockCount(), log->viewport()->height() / int(height));
    const QSize full = f.window->size();
    // Takes off five lines, then nine, then none, which brings back the full size. The few extra
    // pixels keep the smaller heights from being a whole number of lines: with lines of 16 pixels
    // the first step takes off 80 + 5.
    for (int lines : {5, 9, 0}) {
        f.window->resize(full.width(), full.height() - lines * int(height) - lines);
        // Delivers the resize and layout events, so the geometry read next belongs to the new
        // size.
        QApplication::processEvents();
        QScrollBar* bar = log->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QTextCursor end(log->document());
        end.movePosition(QTextCursor::End);
        // Below the last line: the document's margin, doubled for the last block, and a pixel.
        const int below = log->viewport()->height() - (log->cursorRect(end).bottom() + 1);
        // QRect's bottom is the last row inside the rectangle, hence the added 1 above. A negative
        // distance would mean that the last line is cut off at the lower edge.
        QVERIFY2(below >= 0 && below <= 2 * int(log->document()->documentMargin()) + 1,
                 qPrintable(QString::number(below)));
        // At full size the log fits without scrolling, so the range is required for the smaller
        // windows and not for the last step.
        if (lines > 0) QVERIFY(bar->maximum() > 0);
    }
}

void WindowTest::questionBoxAnswers_data() {
    QTest::addColumn<QString>("button");  // object name; "" for Escape
    QTest::addColumn<bool>("yes");
    QTest::newRow("stop and quit") << "AskYes" << true;
    QTest::newRow("go on") << "AskNo" << false;
    QTest::newRow("escape") << "" << false;
}

void WindowTest::questionBoxAnswers() {
    QFETCH(QString, button);
    QFETCH(bool, yes);
    QStringList captions;
    int width = 0;
    int least = 0;
    // Ask blocks in the box's event loop just as ShowMessage does, so this function is queued
    // first and tries again until the modal box is up.
    std::function<void()> answer = [&] {
        QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            QTimer::singleShot(0, answer);
            return;
        }
        for (QAbstractButton* b : box->buttons()) captions << b->text();
        width = box->width();
        // Measured while the box exists; the comparison has to wait until Ask has returned.
        least = app::MessageBoxMinimumWidth(*box, box->windowTitle());
        // An empty name stands for the Escape key, which must give the same answer as the button
        // for going on. Leaving the question unanswered never stops a run.
        if (button.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            box->findChild<QPushButton*>(button)->click();
        }
    };
    QTimer::singleShot(0, answer);
    app::QtUserDialogs dialogs;
    QCOMPARE(dialogs.Ask("Quit?", "Stop & quit", "Go on"), yes);
    // The ampersand passed in as one character comes back doubled in the button's raw text. Qt
    // shows the pair as a single "&", where one alone would be taken as a mnemonic mark.
    QCOMPARE(captions, (QStringList{"Stop && quit", "Go on"}));
    QVERIFY2(width >= least, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(least)));
}

// Runs the slots of WindowTest and returns Qt's result, which is 0 when no test failed. The tests
// create widgets, so the caller must have a QApplication in place before this call.
int RunWindowTests(int argc, char** argv) {
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AppTest.moc"
