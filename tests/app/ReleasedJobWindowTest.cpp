// A released job in the window: the dialog shows the job's values read only, and nothing done to
// its controls changes the parameters a run uses; a system file that changed since the release
// is refused before the port opens.
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <cstdlib>

#include "AppFixture.h"
#include "release/JobFile.h"
#include "release/Minisign.h"
#include "release/StationPolicy.h"

namespace qz::apptest {
namespace {

const std::string kSettings =
    "[Language]\r\nLanguage=english\r\n[COM]\r\nPort=1\r\n[ID]\r\n"
    "ExpectedIdCode=" +
    std::string(kCodeText) + "\r\n" + kBootJob + "[Down]\r\nDownMode=1\r\n";

// A QZ1 job for BootImage() whose values all differ from the stored ones of kBootJob.
release::JobFile BootRelease(const Bytes& image) {
    release::JobFile job;
    job.Name = "Line 3 firmware";
    job.Version = "4.2";
    job.SystemFile = "image.sys";
    job.SystemFileSize = static_cast<std::int64_t>(image.size());
    job.SystemFileSha256 = release::Sha256Hex(image);
    job.SeriesCode = 1;
    job.PlcAddress = 0xC000;
    job.LowVerAddress = 0xC011;
    job.HighVerAddress = 0xC011;
    job.FileStartAddress = 0xC000;
    job.FileEndAddress = 0x100FF;
    job.DownMode = 1;
    job.Fast = true;
    job.Verify = true;
    return job;
}

}  // namespace

class ReleasedJobWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void init() {
        // An unlocked station of the test's own, whatever the machine has.
        qputenv(release::kStationFolderVariable,
                QByteArray::fromStdString((station_.path() / "none").string()));
    }

    void dialogCannotChangeTheJobsParameters() {
        AppFixture f(kSettings);
        const Bytes image = BootImage();
        f.File(image);
        const auto jobPath = f.dir.path() / "line3.qzjob";
        test::WriteText(jobPath, release::JobFileJson(BootRelease(image)));
        const auto storedBefore = f.StoredEntries();

        f.Open(jobPath.string());
        QVERIFY(f.session.released.has_value());
        // One warning line for the unsigned job on an unlocked station.
        const std::string log = f.session.log.Text();
        const auto warning = log.find("E-JobUnsignedWarning");
        QVERIFY(warning != std::string::npos);
        QVERIFY(log.find("E-JobUnsignedWarning", warning + 1) == std::string::npos);
        f.ShowDialog();
        for (const char* name :
             {"PlcAddressText", "LowVerText", "HighVerText", "FileStartText", "FileEndText"})
            QVERIFY(!f.DialogChild<QLineEdit>(name)->isEnabled());
        QVERIFY(!f.DialogChild<QComboBox>("PlcSerialCombo")->isEnabled());
        QVERIFY(!f.DialogChild<QCheckBox>("FastLinkCheck")->isEnabled());
        QVERIFY(!f.DialogChild<QCheckBox>("VerifyCheck")->isEnabled());
        QCOMPARE(f.DialogChild<QLineEdit>("LowVerText")->text(), QStringLiteral("C011"));

        // Whatever reaches the controls, by script or by a widget that lets it through.
        f.DialogChild<QLineEdit>("PlcAddressText")->setText("0");
        f.DialogChild<QLineEdit>("LowVerText")->setText("C010");
        f.DialogChild<QLineEdit>("FileEndText")->setText("FFFF");
        f.DialogChild<QComboBox>("PlcSerialCombo")->setCurrentIndex(2);
        emit f.DialogChild<QComboBox>("PlcSerialCombo")->activated(2);
        f.DialogChild<QCheckBox>("FastLinkCheck")->setChecked(false);
        emit f.DialogChild<QCheckBox>("FastLinkCheck")->clicked(false);
        emit f.DialogChild<QCheckBox>("VerifyCheck")->clicked(false);
        f.session.job.DownMode = 0;
        f.PickPort(1);  // COM2
        f.PressOk();

        QVERIFY2(f.dialogs.messages.empty(),
                 f.dialogs.messages.empty() ? "" : f.dialogs.messages.front().c_str());
        QVERIFY(f.session.status.Accepted);
        const Job& job = f.session.job;
        QCOMPARE(int(job.SeriesCode), 1);
        QCOMPARE(job.PlcAddress, 0xC000);
        QCOMPARE(job.LowVerAddress, 0xC011);
        QCOMPARE(job.HighVerAddress, 0xC011);
        QCOMPARE(job.FileStartAddress, 0xC000);
        QCOMPARE(job.FileEndAddress, 0x100FF);
        QCOMPARE(job.DownMode, 1);
        QVERIFY(job.FastLink);
        QVERIFY(job.Verify);
        // The port is the station's; the station's stored parameters stay as they were.
        QCOMPARE(int(job.ComPort), 2);
        auto changed = AppFixture::Changed(storedBefore, f.StoredEntries());
        changed.erase("COM/Port");
        changed.erase("PATH/InitPath");
        QVERIFY2(changed.empty(), changed.empty() ? "" : changed.begin()->first.c_str());

        // A plain system file afterwards is the station's own again.
        f.Open(f.File(image, "other.sys"));
        QVERIFY(!f.session.released.has_value());
        f.ShowDialog();
        QVERIFY(f.DialogChild<QLineEdit>("PlcAddressText")->isEnabled());
        QVERIFY(f.DialogChild<QCheckBox>("FastLinkCheck")->isEnabled());
        QCOMPARE(f.session.job.DownMode, 1);
    }

    void changedSystemFileIsRefusedBeforeThePortOpens() {
        AppFixture f(kSettings);
        Bytes image = BootImage();
        const std::string sys = f.File(image);
        const auto jobPath = f.dir.path() / "line3.qzjob";
        test::WriteText(jobPath, release::JobFileJson(BootRelease(image)));
        f.Open(jobPath.string());
        f.ShowDialog();
        f.PressOk();
        QVERIFY(f.session.status.Accepted);

        image[0x2345] ^= 0x01;
        test::WriteBytes(sys, image);
        f.Action("memDownLoad")->trigger();
        QCOMPARE(f.port.OpenCount(), 0);
        QVERIFY(!f.window->control().Running());
        QCOMPARE(f.dialogs.messages.size(), std::size_t{1});
        const std::string& box = f.dialogs.messages.front();
        QVERIFY(box.find("E-JobImageMismatch" + sys) != std::string::npos);
        QVERIFY(box.find(release::Sha256Hex(BootImage())) != std::string::npos);
        QVERIFY(box.find(release::Sha256Hex(image)) != std::string::npos);
    }

  private:
    test::TempDir station_;
};

}  // namespace qz::apptest

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qz::apptest::ReleasedJobWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ReleasedJobWindowTest.moc"
