/*
 * Checks where a run log goes by default, what its files look like and how it behaves when it
 * cannot write. A clock passed to the log lets one test cross midnight without waiting, and the
 * files are read back whole, so stamps, line ends and dropped characters are compared exactly. One
 * test changes an environment variable of the whole process and puts it back.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "AppTests.h"
#include "RunLog.h"

using qz::app::RunLog;

namespace {

// A missing file reads as a text that matches no expected log, so the comparison fails and shows
// the cause.
QString Read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("(no file)");
    return QString::fromUtf8(file.readAll());
}

}  // namespace

class RunLogTest : public QObject {
    Q_OBJECT
  private slots:
    void defaultFolder_data() {
        QTest::addColumn<QByteArray>("state");  // XDG_STATE_HOME; "-" for unset
        QTest::addColumn<QString>("expected");
        const QString home = QDir::homePath() + QStringLiteral("/.local/state/qzdownsys");
        QTest::newRow("set") << QByteArray("/var/tmp/st") << "/var/tmp/st/qzdownsys";
        QTest::newRow("unset") << QByteArray("-") << home;
        QTest::newRow("empty") << QByteArray("") << home;
        QTest::newRow("relative: ignored") << QByteArray("st") << home;
    }
    void defaultFolder() {
        QFETCH(QByteArray, state);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        // Set but empty and not set both read as an empty value, so the flag is needed to put the
        // right one back.
        const bool wasSet = qEnvironmentVariableIsSet("XDG_STATE_HOME");
        if (state == "-") {
            qunsetenv("XDG_STATE_HOME");
        } else {
            qputenv("XDG_STATE_HOME", state);
        }
        const QString folder = RunLog::DefaultFolder();
        // Restored before the comparison, because a failing QCOMPARE returns from the test at
        // once.
        if (wasSet) {
            qputenv("XDG_STATE_HOME", saved);
        } else {
            qunsetenv("XDG_STATE_HOME");
        }
        QCOMPARE(folder, expected);
    }

    // Each line of a message behind its time stamp, one file per day, the folder made on need.
    void linesAndDays() {
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/a/b");
        QDateTime now(QDate(2026, 12, 21), QTime(23, 59, 59, 250));
        RunLog log(folder, [&now] { return now; });
        QCOMPARE(log.FileOf(now.date()), folder + QStringLiteral("/qzdownsys-2026-12-21.log"));

        QVERIFY(log.Append("\r\n写入地址:0x100\r\n"));
        QVERIFY(log.Append("File name\b\b:x.sys\r\n\r\n"));
        QVERIFY(log.Append("\r\n"));  // nothing to write
        // 23:59:59.250 plus 1000 ms is 00:00:00.250 of the next day, so this message opens a
        // second file.
        now = now.addMSecs(1000);
        QVERIFY(log.Append("End Address:0x10100\r\nSent\r\n"));

        QCOMPARE(Read(log.FileOf(QDate(2026, 12, 21))),
                 QStringLiteral("2026-12-21 23:59:59.250 写入地址:0x100\n"
                                "2026-12-21 23:59:59.250 File name:x.sys\n"));
        QCOMPARE(Read(log.FileOf(QDate(2026, 12, 22))),
                 QStringLiteral("2026-12-22 00:00:00.250 End Address:0x10100\n"
                                "2026-12-22 00:00:00.250 Sent\n"));
    }

    void unwritableFolderFailsQuietly() {
        QTemporaryDir dir;
        const QString blocker = dir.path() + QStringLiteral("/file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The folder's parent is a plain file, so making it fails whatever rights the user has.
        RunLog log(blocker + QStringLiteral("/qzdownsys"));
        QVERIFY(!log.Append("message\r\n"));
    }
};

int RunRunLogTests(int argc, char** argv) {
    RunLogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "RunLogTest.moc"
