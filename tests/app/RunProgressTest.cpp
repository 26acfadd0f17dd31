#include <QTest>

#include "AppTests.h"
#include "RunProgress.h"

using qz::app::RunProgress;

class RunProgressTest : public QObject {
    Q_OBJECT
  private slots:
    // Connecting and erasing take long without programming a byte; the rate must be measured
    // from the first programmed byte on, or the estimate would be far too high.
    void estimateStartsAtFirstProgrammedByte() {
        RunProgress p;
        p.Start(0);
        p.Update(0, 0, 5000);  // total not known yet
        QCOMPARE(p.BytesText(false), QStringLiteral("Connecting…"));
        p.Update(0, 4096, 20000);
        QVERIFY(!p.SecondsLeft());
        p.Update(256, 4096, 30000);
        QVERIFY(!p.SecondsLeft());  // one sample gives no rate
        p.Update(512, 4096, 30500);
        QVERIFY(!p.SecondsLeft());                   // under a second of programming
        p.Update(1280, 4096, 34000);                 // 1024 bytes in 4 s: 256 bytes/s
        QCOMPARE(p.SecondsLeft().value_or(-1), 11);  // 2816 bytes left
        QCOMPARE(p.Percent(), 31);
        QCOMPARE(p.BytesText(false), QStringLiteral("1280 / 4096 bytes"));
        QCOMPARE(p.TimeLeftText(false), QStringLiteral("about 0:11 left"));
        QCOMPARE(p.BytesText(true), QStringLiteral("1280 / 4096 字节"));
        QCOMPARE(p.TimeLeftText(true), QStringLiteral("剩余约 0:11"));
    }

    void secondsLeftRoundUpAndFormatMinutes() {
        RunProgress p;
        p.Start(0);
        p.Update(100, 100000, 1000);
        p.Update(200, 100000, 2000);  // 100 bytes/s, 99800 left
        QCOMPARE(p.SecondsLeft().value_or(-1), 998);
        QCOMPARE(p.TimeLeftText(false), QStringLiteral("about 16:38 left"));
        p.Update(99999, 100000, 999000);
        QCOMPARE(p.SecondsLeft().value_or(-1), 1);  // a byte left is never "0:00"
        p.Update(100000, 100000, 1000000);
        QCOMPARE(p.SecondsLeft().value_or(-1), 0);
        QCOMPARE(p.Percent(), 100);
    }

    void restartForgetsTheLastRun() {
        RunProgress p;
        p.Start(0);
        p.Update(100, 1000, 1000);
        p.Update(900, 1000, 5000);
        QVERIFY(p.SecondsLeft());
        p.Start(10000);
        QCOMPARE(p.Done(), 0);
        QCOMPARE(p.Percent(), 0);
        QVERIFY(!p.SecondsLeft());
        QVERIFY(p.TimeLeftText(false).isEmpty());
    }

    void doneBeyondTotalIsClamped() {
        RunProgress p;
        p.Start(0);
        p.Update(5000, 4096, 100);
        QCOMPARE(p.Done(), 4096);
        QCOMPARE(p.Percent(), 100);
    }
};

int RunProgressTests(int argc, char** argv) {
    RunProgressTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "RunProgressTest.moc"
