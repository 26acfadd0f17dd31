/*
 * Shows the yield and the failure causes of a period's runs as a table and two charts, refreshed
 * by a timer while the window is visible. Refresh starts a worker thread that reads the runs, from
 * the fleet database if that answers and otherwise from the local store, and computes the groups.
 * The worker leaves its result in fetched_ and queues Deliver, which draws it on the window's
 * thread. mutex_ guards fetched_ and fetching_, the two members both threads use, and fetching_
 * keeps it to one fetch at a time.
 */
#include "ReportWindow.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <chrono>

#include "store/FleetDatabase.h"
#include "store/RunStore.h"
#include "store/StationStore.h"

namespace qz::app {

namespace {

constexpr int kRefreshMs = 10000;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Takes a share, not a percentage: 0.9734 gives "97.3".
QString Percent(double share) {
    return QString::number(share * 100.0, 'f', 1);
}

}  // namespace

ReportTexts ReadReportTexts(const Language& language, std::vector<std::string>* missing) {
    ReportTexts t;
    auto read = [&](const char* key, const char* english) {
        // A reading of "1" counts as missing, just like an empty one: the key is noted for the
        // caller and the English text stands in.
        const std::string text = language.ReadLanguage("REPORT", key);
        if (text == "1" || text.empty()) {
            if (missing != nullptr) missing->push_back(key);
            return QString::fromUtf8(english);
        }
        return Q(text);
    };
// QZ_REPORT_TEXTS applies this macro to its entries, so each becomes an assignment of one field of
// t; an entry added to that list is read here without further code.
#define QZ_REPORT_READ(field, key, english) t.field = read(key, english);
    QZ_REPORT_TEXTS(QZ_REPORT_READ)
#undef QZ_REPORT_READ
    return t;
}

// Runs on the worker thread, so it takes all it needs as arguments, opens its own connections and
// touches no widget.
ReportData FetchReportData(const ReportSource& source, int days) {
    ReportData data;
    const auto period = LocalDaysPeriod(LocalToday(), days);
    if (!period) return data;
    std::vector<RunRow> rows;
    bool read = false;
    if (!source.Database.empty()) {
        const FleetConnection connection = ParseFleetConnection(source.Database);
        std::string error;
        if (auto db = FleetDatabase::Connect(connection, std::chrono::milliseconds(3000), error)) {
            rows = db->RunsBetween(period->first, period->second, error);
            // Rows count only if the query left no error; otherwise the local store's rows replace
            // them below.
            read = error.empty();
        }
        data.FromFleet = read;
        // With a database configured exactly one of the two flags is set; without one both stay
        // false, which ShowData words as the local store.
        data.FleetAway = !read;
        data.Where = connection.Display;
    }
    std::string error;
    std::unique_ptr<RunStore> store;
    // Without a store file the pointer stays null, and a report that needs the local rows comes
    // out empty.
    if (std::filesystem::exists(source.Store)) store = RunStore::Open(source.Store, error);
    if (!read) {
        data.Where = source.Store.string();
        if (store) rows = store->RunsBetween(period->first, period->second);
    }
    // The store is opened even when the fleet database answered, for the sake of this count.
    // Without a database or a store Waiting stays unset and ShowData hides its label.
    if (store && !source.Database.empty()) data.Waiting = store->UnsentCount();
    data.Stations = ComputeReport(rows, ReportGrouping::Station);
    data.All = ComputeReport(rows, ReportGrouping::All);
    return data;
}

ReportWindow::ReportWindow(ReportTexts texts, ReportSource source, QWidget* parent)
    : QWidget(parent, Qt::Window), texts_(std::move(texts)), source_(std::move(source)) {
    setObjectName(QStringLiteral("ReportWindow"));
    setWindowTitle(texts_.Title);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    period_ = new QComboBox(this);
    period_->setObjectName(QStringLiteral("ReportPeriod"));
    // The item's data is the number of days, which Days() hands to the fetch.
    period_->addItem(texts_.Today, 1);
    period_->addItem(texts_.LastWeek, 7);
    where_ = new QLabel(this);
    where_->setObjectName(QStringLiteral("ReportSource"));
    waiting_ = new QLabel(this);
    waiting_->setObjectName(QStringLiteral("ReportWaiting"));
    top->addWidget(period_);
    top->addWidget(where_, 1);
    top->addWidget(waiting_);
    layout->addLayout(top);

    auto* charts = new QHBoxLayout;
    yieldView_ = new QChartView(this);
    yieldView_->setObjectName(QStringLiteral("YieldChart"));
    causeView_ = new QChartView(this);
    causeView_->setObjectName(QStringLiteral("CauseChart"));
    for (QChartView* view : {yieldView_, causeView_}) {
        view->setRenderHint(QPainter::Antialiasing);
        view->setMinimumSize(420, 300);
        charts->addWidget(view);
    }
    layout->addLayout(charts, 1);

    table_ = new QTableWidget(this);
    table_->setObjectName(QStringLiteral("ReportTable"));
    // One comma-separated text names the columns, so the language file also decides how many there
    // are; ShowData fills no more cells than that.
    const QStringList columns = texts_.Columns.split(QLatin1Char(','));
    table_->setColumnCount(static_cast<int>(columns.size()));
    table_->setHorizontalHeaderLabels(columns);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->setMinimumHeight(140);
    layout->addWidget(table_);

    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    connect(timer_, &QTimer::timeout, this, &ReportWindow::Refresh);
    // Connected only after the items are in, since adding the first one already changes the
    // current index.
    connect(period_, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    timer_->start();
    resize(960, 640);
    // Empty data draws the charts with their "no runs" titles until the first fetch is delivered.
    ShowData({});
}

ReportWindow::~ReportWindow() {
    // The worker uses this window's members, and destroying a joinable std::thread ends the
    // program, so closing down waits for a fetch under way. A Deliver still queued is dropped with
    // the object.
    if (worker_.joinable()) worker_.join();
}

int ReportWindow::Days() const {
    return period_->currentData().toInt();
}

void ReportWindow::Refresh() {
    // A closed window asks nothing of the database.
    if (!isVisible()) return;
    {
        std::lock_guard lock(mutex_);
        // A call during a fetch is dropped, not queued; the next timer tick fetches with the
        // period chosen by then.
        if (fetching_) return;
        fetching_ = true;
    }
    // With fetching_ false the last worker has already stored its result, so this join is short.
    // It is still needed: assigning to a joinable std::thread ends the program.
    if (worker_.joinable()) worker_.join();
    // The fleet database may be slow or away: the window's thread, which serves the runs, never
    // waits for it.
    worker_ = std::thread([this, source = source_, days = Days()] {
        ReportData data = FetchReportData(source, days);
        {
            std::lock_guard lock(mutex_);
            fetched_ = std::move(data);
            fetching_ = false;
        }
        // Widgets belong to the window's thread, hence the queued call. It comes after the result
        // is stored, so Deliver finds it.
        QMetaObject::invokeMethod(this, "Deliver", Qt::QueuedConnection);
    });
}

void ReportWindow::Deliver() {
    std::optional<ReportData> data;
    {
        std::lock_guard lock(mutex_);
        // The swap empties fetched_, so a result is shown once, and the drawing happens outside
        // the lock.
        data.swap(fetched_);
    }
    if (data) ShowData(*data);
}

void ReportWindow::ShowData(const ReportData& data) {
    const QString where = data.FleetAway   ? texts_.FleetAway
                          : data.FromFleet ? texts_.FleetDatabase
                                           : texts_.LocalStore;
    where_->setText(where + Q(data.Where));
    waiting_->setVisible(data.Waiting.has_value());
    if (data.Waiting) waiting_->setText(texts_.Waiting + QString::number(*data.Waiting));

    // The table: one row per station and the line's total.
    std::vector<ReportGroup> rows = data.Stations;
    // With a single station the total would only repeat its row.
    if (data.Stations.size() > 1)
        for (const ReportGroup& g : data.All) rows.push_back(g);
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ReportGroup& g = rows[static_cast<std::size_t>(r)];
        const QStringList cells = {Q(g.Key == "all" ? std::string("∑") : g.Key),
                                   QString::number(g.Runs),
                                   QString::number(g.Units),
                                   QString::number(g.Passed),
                                   QString::number(g.Failed),
                                   Percent(g.FirstPassYield),
                                   Percent(g.LastPassYield),
                                   QString::number(g.UnitsPerHour, 'f', 1)};
        for (int c = 0; c < cells.size() && c < table_->columnCount(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // The table owns the item and deletes the one it replaces, so a refresh can refill the
            // same cells.
            table_->setItem(r, c, item);
        }
    }

    // Yield per station: first pass beside last pass.
    auto* yield = new QChart;
    yield->setTitle(data.Stations.empty() ? texts_.YieldChart + QStringLiteral(": ") + texts_.NoRuns
                                          : texts_.YieldChart);
    auto* first = new QBarSet(texts_.FirstPass);
    auto* last = new QBarSet(texts_.LastPass);
    first->setColor(QColor(0x42, 0x85, 0xf4));
    last->setColor(QColor(0x2e, 0x7d, 0x32));
    QStringList stations;
    for (const ReportGroup& g : data.Stations) {
        stations << Q(g.Key);
        *first << g.FirstPassYield * 100.0;
        *last << g.LastPassYield * 100.0;
    }
    auto* bars = new QBarSeries;
    bars->append(first);
    bars->append(last);
    bars->setLabelsVisible(true);
    bars->setLabelsFormat(QStringLiteral("@value"));
    // Three significant digits: 97.34 reads 97.3 and 100 stays 100.
    bars->setLabelsPrecision(3);
    // Upright inside the bar's top: narrow bars side by side keep their figures apart.
    bars->setLabelsPosition(QAbstractBarSeries::LabelsInsideEnd);
    bars->setLabelsAngle(-90);
    yield->addSeries(bars);
    auto* stationAxis = new QBarCategoryAxis;
    stationAxis->append(stations);
    stationAxis->setLabelsAngle(stations.size() > 4 ? -90 : 0);
    auto* percentAxis = new QValueAxis;
    percentAxis->setRange(0, 100);
    percentAxis->setLabelFormat(QStringLiteral("%d"));
    yield->addAxis(stationAxis, Qt::AlignBottom);
    yield->addAxis(percentAxis, Qt::AlignLeft);
    // An axis can be attached only once both it and the series are in the chart, which then owns
    // them.
    bars->attachAxis(stationAxis);
    bars->attachAxis(percentAxis);
    yield->legend()->setAlignment(Qt::AlignBottom);
    // setChart hands the previous chart back to the caller, so it is deleted here; otherwise each
    // refresh would leave one behind.
    QChart* oldYield = yieldView_->chart();
    yieldView_->setChart(yield);
    delete oldYield;

    // Pareto of the causes: the counts, most first, and their cumulative share.
    std::vector<std::pair<std::string, std::int64_t>> causes;
    if (!data.All.empty()) causes.assign(data.All[0].Causes.begin(), data.All[0].Causes.end());
    // Causes with equal counts keep the order they had in Causes, so the bars do not swap places
    // between refreshes of the same data.
    std::stable_sort(causes.begin(), causes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::int64_t total = 0;
    for (const auto& c : causes) total += c.second;
    auto* pareto = new QChart;
    pareto->setTitle(causes.empty() ? texts_.CauseChart + QStringLiteral(": ") + texts_.NoRuns
                                    : texts_.CauseChart);
    auto* counts = new QBarSet(texts_.CauseChart);
    counts->setColor(QColor(0xc6, 0x28, 0x28));
    auto* cumulative = new QLineSeries;
    cumulative->setName(texts_.Cumulative);
    QStringList names;
    std::int64_t running = 0;
    // Starts at 1 so that the count axis has a height even without causes.
    std::int64_t most = 1;
    for (std::size_t i = 0; i < causes.size(); ++i) {
        names << Q(causes[i].first);
        *counts << static_cast<double>(causes[i].second);
        running += causes[i].second;
        most = std::max(most, causes[i].second);
        // Counts of 5, 3 and 2 give a total of 10 and points at 50, 80 and 100 percent. The index
        // as x puts each point over the middle of its bar, as a category axis centres its
        // categories on whole numbers.
        cumulative->append(static_cast<double>(i),
                           100.0 * static_cast<double>(running) / static_cast<double>(total));
    }
    auto* countSeries = new QBarSeries;
    countSeries->append(counts);
    countSeries->setLabelsVisible(true);
    pareto->addSeries(countSeries);
    pareto->addSeries(cumulative);
    auto* causeAxis = new QBarCategoryAxis;
    causeAxis->append(names);
    causeAxis->setLabelsAngle(names.size() > 4 ? -90 : 0);
    auto* countAxis = new QValueAxis;
    // Leaves 15 percent of room above the tallest bar: 20 failures give an axis up to 23.
    countAxis->setRange(0, static_cast<double>(most) * 1.15);
    countAxis->setLabelFormat(QStringLiteral("%d"));
    auto* shareAxis = new QValueAxis;
    shareAxis->setRange(0, 100);
    shareAxis->setLabelFormat(QStringLiteral("%d%%"));
    pareto->addAxis(causeAxis, Qt::AlignBottom);
    pareto->addAxis(countAxis, Qt::AlignLeft);
    pareto->addAxis(shareAxis, Qt::AlignRight);
    countSeries->attachAxis(causeAxis);
    countSeries->attachAxis(countAxis);
    // The line shares the causes' axis with the bars but is measured on the right-hand percent
    // axis, so counts and shares each keep their own scale.
    cumulative->attachAxis(causeAxis);
    cumulative->attachAxis(shareAxis);
    pareto->legend()->setVisible(false);
    QChart* oldPareto = causeView_->chart();
    causeView_->setChart(pareto);
    delete oldPareto;
}

void ShowReportWindow(QWidget* parent, const Session& session) {
    // The object name set in the constructor finds a window opened earlier under this parent. It
    // is used again with the texts and source it was created with; the session is read only for a
    // new one.
    auto* window = parent->findChild<ReportWindow*>(QStringLiteral("ReportWindow"));
    if (window == nullptr) {
        window = new ReportWindow(
            ReadReportTexts(session.language),
            {DefaultRunStorePath(), ReadFleetSettings(session.settings).Database}, parent);
    }
    window->show();
    window->raise();
    window->activateWindow();
    // Has to follow show(), since Refresh does nothing while the window is hidden; this way the
    // figures do not wait for the first timer tick.
    window->Refresh();
}

}  // namespace qz::app
