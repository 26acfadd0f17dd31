// The report window: its texts in both language files, the figures it fetches from a station's
// store, and what its table and charts show.
#include <QApplication>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QTableWidget>
#include <QtTest>

#include "ReportWindow.h"
#include "StoreFixtures.h"
#include "record/RunRecord.h"
#include "store/RunStore.h"
#include "support/TestFiles.h"

using namespace qz;

class ReportWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void bothLanguageFilesHoldEveryText() {
        for (const char* file : {"QZDownSysCof(E).ini", "QZDownSysCof(C).ini"}) {
            std::vector<std::string> missing;
            const app::ReportTexts t = app::ReadReportTexts(Language(QZ_LANG_DIR, file), &missing);
            QVERIFY2(missing.empty(), file);
            QCOMPARE(t.Columns.split(QLatin1Char(',')).size(), 8);
        }
    }

    void showsTheFiguresOfTheStationsStoreAndRefreshes() {
        test::TempDir dir;
        const auto path = dir.path() / "runs.sqlite";
        std::string error;
        auto store = RunStore::Open(path, error);
        QVERIFY(store != nullptr);
        // Today: S1 with a controller that failed its erase and then passed, and one that was
        // refused twice; S2 with one that passed.
        const std::string now = UtcTimeText(NowEpochMs() - 1000);
        for (auto [identity, outcome, cause, station] :
             std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
                 {"A", "failed", "erase-failed", "S1"},
                 {"A", "finished", "", "S1"},
                 {"B", "refused", "id-refused", "S1"},
                 {"B", "refused", "id-refused", "S1"},
                 {"C", "finished", "", "S2"}}) {
            RunRow r = test::MakeRow(identity, outcome, cause, station, now);
            QCOMPARE(QString::fromStdString(store->Add(r)), QString());
        }
        const app::ReportData data = app::FetchReportData({path, ""}, 1);
        QVERIFY(!data.FromFleet && !data.FleetAway && !data.Waiting);
        QCOMPARE(data.Stations.size(), std::size_t{2});

        app::ReportWindow window(app::ReadReportTexts(Language(QZ_LANG_DIR, "QZDownSysCof(E).ini")),
                                 {path, ""});
        window.show();
        window.Refresh();
        auto* table = window.findChild<QTableWidget*>(QStringLiteral("ReportTable"));
        QVERIFY(table != nullptr);
        // Two stations and the line's total.
        QTRY_COMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("S1"));
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("2"));     // units
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("0.0"));   // first-pass yield
        QCOMPARE(table->item(0, 6)->text(), QStringLiteral("50.0"));  // last-pass yield

        auto* yield = window.findChild<QChartView*>(QStringLiteral("YieldChart"))->chart();
        auto* bars = qobject_cast<QBarSeries*>(yield->series().at(0));
        QVERIFY(bars != nullptr);
        QCOMPARE(bars->count(), 2);
        QCOMPARE(bars->barSets()[1]->at(0), 50.0);   // S1 last pass
        QCOMPARE(bars->barSets()[1]->at(1), 100.0);  // S2

        // The causes, most first, with their cumulative share up to all of them.
        auto* pareto = window.findChild<QChartView*>(QStringLiteral("CauseChart"))->chart();
        auto* counts = qobject_cast<QBarSeries*>(pareto->series().at(0));
        auto* share = qobject_cast<QLineSeries*>(pareto->series().at(1));
        QVERIFY(counts != nullptr && share != nullptr);
        QCOMPARE(counts->barSets()[0]->at(0), 2.0);
        QCOMPARE(counts->barSets()[0]->at(1), 1.0);
        QCOMPARE(share->at(share->count() - 1).y(), 100.0);

        // A run ends meanwhile: the next refresh shows it.
        RunRow more = test::MakeRow("D", "finished", "", "S2", now);
        QCOMPARE(QString::fromStdString(store->Add(more)), QString());
        window.Refresh();
        QTRY_COMPARE(table->item(1, 2)->text(), QStringLiteral("2"));
        // For the documentation: a line's day, rendered as the window shows it.
        if (const QByteArray shot = qgetenv("QZ_REPORT_SCREENSHOT"); !shot.isEmpty()) {
            const char* causes[] = {"erase-failed", "no-answer",       "no-answer", "id-refused",
                                    "no-answer",    "verify-mismatch", "timeout",   "erase-failed"};
            for (int i = 0; i < 400; ++i) {
                const std::string station = "Line 3 / bench " + std::to_string(1 + i % 4);
                const bool pass = (i * 7 + i / 4) % 10 >= 1 + i % 4;
                RunRow r =
                    test::MakeRow("U" + std::to_string(i % 300), pass ? "finished" : "failed",
                                  pass ? "" : causes[i % 8], station, now);
                store->Add(r);
            }
            window.resize(1100, 720);
            window.Refresh();
            QTRY_COMPARE(table->rowCount(), 7);
            QTest::qWait(500);
            window.grab().save(QString::fromLocal8Bit(shot));
        }
    }
};

QTEST_MAIN(ReportWindowTest)
#include "ReportWindowTest.moc"
