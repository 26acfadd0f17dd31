// The supervisor's view in the window: yield and failures of today or the last seven days, per
// station, from the fleet database when the settings name one, else from this station's store;
// a yield chart per station and a Pareto chart of the causes. It refreshes while it is open.
#pragma once

#include <QWidget>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/Language.h"
#include "job/Session.h"
#include "store/RunReport.h"

class QComboBox;
class QLabel;
class QTableWidget;
class QTimer;
QT_BEGIN_NAMESPACE
class QChartView;
QT_END_NAMESPACE

namespace qz::app {

// The texts of the report window, section [REPORT] of the language files: field, key, English.
#define QZ_REPORT_TEXTS(X)                                                                   \
    X(Command, "Command", "Report")                                                          \
    X(Title, "Title", "Yield and failures")                                                  \
    X(Today, "Today", "Today")                                                               \
    X(LastWeek, "LastWeek", "Last 7 days")                                                   \
    X(YieldChart, "YieldChart", "Yield per station")                                         \
    X(CauseChart, "CauseChart", "Failures by cause")                                         \
    X(FirstPass, "FirstPass", "First-pass yield %")                                          \
    X(LastPass, "LastPass", "Last-pass yield %")                                             \
    X(Cumulative, "Cumulative", "Cumulative %")                                              \
    X(Columns, "Columns",                                                                    \
      "Station,Runs,Units,Passed,Failed,First-pass yield,Last-pass yield,Units per hour")    \
    X(LocalStore, "LocalStore", "This station's runs: ")                                     \
    X(FleetDatabase, "FleetDatabase", "The fleet database: ")                                \
    X(FleetAway, "FleetAway", "The fleet database cannot be reached; this station's runs: ") \
    X(Waiting, "Waiting", "Runs waiting to be sent: ")                                       \
    X(NoRuns, "NoRuns", "No runs in this period.")

struct ReportTexts {
#define QZ_REPORT_FIELD(field, key, english) QString field;
    QZ_REPORT_TEXTS(QZ_REPORT_FIELD)
#undef QZ_REPORT_FIELD
};
// The texts from the language file; a key it lacks reads as the English text and is named in
// `missing`.
ReportTexts ReadReportTexts(const Language& language, std::vector<std::string>* missing = nullptr);

// Where the report's runs come from.
struct ReportSource {
    std::filesystem::path Store;  // this station's store
    std::string Database;         // the fleet database's connection string; empty for none
};

// The figures of a period, fetched away from the window's thread.
struct ReportData {
    std::vector<ReportGroup> Stations;
    std::vector<ReportGroup> All;  // one group, or none without runs
    bool FromFleet = false;
    bool FleetAway = false;  // a fleet database is named but could not be read
    std::string Where;       // the store's path or the database's options (never a password)
    std::optional<std::int64_t> Waiting;
};
// The runs of the last `days` local days (1: today) from the fleet database, or from the store
// when there is none or it cannot be reached. Blocks up to the connect time limit.
ReportData FetchReportData(const ReportSource& source, int days);

class ReportWindow : public QWidget {
    Q_OBJECT

  public:
    ReportWindow(ReportTexts texts, ReportSource source, QWidget* parent = nullptr);
    ~ReportWindow() override;

    // Fetches anew in the background (unless a fetch is under way) and shows it when it is in.
    void Refresh();
    // Shows these figures (the fetch's result; tests call it directly).
    void ShowData(const ReportData& data);
    // The period chosen: 1 (today) or 7.
    int Days() const;

  private slots:
    void Deliver();

  private:
    ReportTexts texts_;
    ReportSource source_;
    QComboBox* period_ = nullptr;
    QLabel* where_ = nullptr;
    QLabel* waiting_ = nullptr;
    QTableWidget* table_ = nullptr;
    QChartView* yieldView_ = nullptr;
    QChartView* causeView_ = nullptr;
    QTimer* timer_ = nullptr;
    std::thread worker_;
    std::mutex mutex_;
    std::optional<ReportData> fetched_;
    bool fetching_ = false;
};

// Opens the report window of the session's settings and language as a window of `parent`, or
// raises the one that is open, and refreshes it.
void ShowReportWindow(QWidget* parent, const Session& session);

}  // namespace qz::app
