// The window's controller menu: "Read controller" shows what is on the controller and changes
// nothing, "Check connection" names the cause (and opens no device that the system's checks
// refuse), "Restore old firmware" opens a kept backup whose download leaves it as it is; the
// commands in both languages.
#include <QAction>
#include <QMenu>
#include <QtTest>
#include <filesystem>

#include "AppFixture.h"
#include "AppTests.h"
#include "app/FrmMain.h"
#include "record/IdentityJournal.h"
#include "sim/BootSim.h"
#include "support/TestFiles.h"

using namespace qz;
using qz::apptest::AppFixture;
using qz::apptest::Texts;

namespace {

const std::string kBootOnPort1 =
    std::string("[Language]\r\nLanguage=english\r\n") +
    "[COM]\r\nPort=1\r\nDevice1=/dev/ttyQZ\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
    "\r\n" + apptest::kBootJob;

// A machine whose /dev holds the window's device, or not.
std::filesystem::path FakeRoot(const AppFixture& f, bool withDevice) {
    const auto root = f.dir.path() / (withDevice ? "root" : "empty-root");
    std::filesystem::create_directories(root / "dev");
    if (withDevice) test::WriteText(root / "dev/ttyQZ", "");
    return root;
}

}  // namespace

class ControllerMenuTest : public QObject {
    Q_OBJECT
  private slots:
    void commandsInBothLanguages();
    void readControllerChangesNothing();
    void checkConnectionNamesTheCause();
    void restoreLeavesTheBackupAsItIs();
};

void ControllerMenuTest::commandsInBothLanguages() {
    AppFixture f(kBootOnPort1, Texts::Delivered);
    QCOMPARE(f.Action("memReadController")->text(), QStringLiteral("Read controller"));
    QCOMPARE(f.Action("memCheckConnection")->text(), QStringLiteral("Check connection"));
    QCOMPARE(f.Action("memRestoreFirmware")->text(), QStringLiteral("Restore old firmware"));
    // Without an accepted job there is nothing to look at; a backup can always be opened.
    QVERIFY(!f.Action("memReadController")->isEnabled());
    QVERIFY(f.Action("memRestoreFirmware")->isEnabled());
    f.Action("memChinese")->trigger();
    QCOMPARE(f.Action("memReadController")->text(), QStringLiteral("读取控制器"));
    QCOMPARE(f.Action("memCheckConnection")->text(), QStringLiteral("检查连接"));
    QCOMPARE(f.Action("memRestoreFirmware")->text(), QStringLiteral("恢复旧固件"));
}

void ControllerMenuTest::readControllerChangesNothing() {
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    AppFixture f(kBootOnPort1, Texts::Delivered);
    f.port.SetController(&controller);
    const Bytes image = apptest::BootImage();
    const std::string path = f.File(image);
    f.OpenAndConfirm(image);
    QVERIFY(f.Action("memReadController")->isEnabled());
    const Bytes flash = controller.Flash();
    f.Action("memReadController")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY2(f.LogText().find("PLC identity: 1122334455667788") != std::string::npos,
             f.LogText().c_str());
    QVERIFY(f.LogText().find("Read only: nothing was written") != std::string::npos);
    QCOMPARE(qz::test::ReadBytes(path), image);
    QVERIFY(controller.Flash() == flash);
    // The next start is a download again.
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QVERIFY(qz::test::ReadBytes(path) != image);
}

void ControllerMenuTest::checkConnectionNamesTheCause() {
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    AppFixture f(kBootOnPort1, Texts::Delivered);
    f.port.SetController(&controller);
    f.OpenAndConfirm(apptest::BootImage());

    f.window->SetSystemRoot(FakeRoot(f, false));
    f.Action("memCheckConnection")->trigger();
    QVERIFY(!f.window->control().Running());
    QVERIFY(!f.port.IsOpen());
    QVERIFY2(f.LogText().find("Cause: device_missing") != std::string::npos, f.LogText().c_str());

    f.window->SetSystemRoot(FakeRoot(f, true));
    f.Action("memCheckConnection")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.LogText().find("Cause: answers") != std::string::npos, f.LogText().c_str());
    QVERIFY(controller.ProgrammedPages().empty());
}

void ControllerMenuTest::restoreLeavesTheBackupAsItIs() {
    sim::BootSim controller(1);
    controller.SetIdCode(apptest::kCode);
    AppFixture f(kBootOnPort1, Texts::Delivered);
    f.port.SetController(&controller);
    // A kept firmware: a system file like any other, opened through the restore command.
    const Bytes backup = apptest::BootImage();
    const std::string path = f.File(backup, "kept.sys");
    f.dialogs.answers.push_back(path);
    f.Action("memRestoreFirmware")->trigger();
    f.ShowDialog();
    f.PressOk();
    f.Action("memDownLoad")->trigger();
    QVERIFY(f.RunToEnd());
    QVERIFY2(f.window->control().LastRunSucceeded(), f.LogText().c_str());
    QCOMPARE(qz::test::ReadBytes(path), backup);
    // What went into the flash carries the controller's own identity (the QZ1's page 0x10000).
    const auto identity = controller.IdentityBytes();
    QVERIFY(std::equal(identity.begin(), identity.end(), controller.Flash().begin() + 0x10004));
}

int RunControllerMenuTests(int argc, char** argv) {
    ControllerMenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ControllerMenuTest.moc"
