#include "StationView.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cmath>

#include "record/RunRecord.h"

namespace qz::app {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

QString SeriesText(std::uint8_t code) {
    const std::string name = SeriesName(code);
    return name.empty() ? QStringLiteral("?") : Q(name);
}

}  // namespace

StationTexts ReadStationTexts(const Language& l, std::vector<std::string>* missing) {
    const StationViewTexts texts = StationReadLanguageInitFile(l, missing);
    StationTexts t;
#define QZ_STATION_TEXT(field, key) t.field = Q(texts.field);
    QZ_STATION_TEXTS(QZ_STATION_TEXT)
#undef QZ_STATION_TEXT
    return t;
}

QString TileStateText(const StationTexts& t, const TileView& tile) {
    switch (tile.State) {
        case TileState::Idle:
            return t.Idle;
        case TileState::Waiting:
            return t.Waiting;
        case TileState::Connecting:
            return t.Connecting;
        case TileState::Erasing:
            return t.Erasing;
        case TileState::Programming:
            return QStringLiteral("%1 %2 %").arg(t.Programming).arg(tile.Percent);
        case TileState::Verifying:
            return t.Verifying;
        case TileState::Passed:
            return t.Passed;
        case TileState::Failed:
            return t.Failed;
        case TileState::Stopped:
            return t.Stopped;
        case TileState::WaitRemoval:
            // A device attached when start on connect was armed has no result of this station.
            if (!tile.Passed && !tile.Failed) return t.Remove;
            return (tile.Passed ? t.Passed : t.Failed) + QStringLiteral(": ") + t.Remove;
    }
    return {};
}

QString ElapsedText(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString JobSummary(const Session& session, const StationTexts& t) {
    const Job& job = session.job;
    if (job.DownloadFileName.empty()) return t.NoJob;
    const QString sha = Q(FileSha256(job.DownloadFileName).value_or("")).left(12);
    QString text =
        QStringLiteral("%1 · %2 · %3–%4 · %5")
            .arg(QFileInfo(Q(job.DownloadFileName)).fileName(), SeriesText(job.SeriesCode),
                 QString::number(job.FileStartAddress, 16).toUpper(),
                 QString::number(job.FileEndAddress, 16).toUpper(),
                 job.FastLink ? t.Fast : t.Classic);
    if (job.Verify) text += QStringLiteral(" · ") + t.Verify;
    text += QStringLiteral(" · SHA-256 ") + (sha.isEmpty() ? QStringLiteral("?") : sha);
    return text;
}

StationTile::StationTile(int position, QWidget* parent) : QFrame(parent), position_(position) {
    setObjectName(QStringLiteral("StationTile%1").arg(position + 1));
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::Box);
    setLineWidth(3);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("TileName"));
    device_ = new QLabel(this);
    device_->setObjectName(QStringLiteral("TileDevice"));
    device_->setWordWrap(true);
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("TileState"));
    state_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("TileProgress"));
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("TileTime"));
    identity_ = new QLabel(this);
    identity_->setObjectName(QStringLiteral("TileIdentity"));
    identity_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QLabel* label : {name_, device_, state_, time_, identity_})
        label->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(name_);
    layout->addWidget(device_);
    layout->addWidget(state_, 1);
    layout->addWidget(bar_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(time_);
    bottom->addStretch(1);
    bottom->addWidget(identity_);
    layout->addLayout(bottom);
    ShowColours();
}

QString StationTile::StateText() const {
    return state_->text();
}

void StationTile::Show(const TileView& tile, const StationTexts& texts) {
    name_->setText(Q(tile.Name));
    QString device = Q(tile.Device);
    if (!tile.Adapter.empty()) device += QStringLiteral(" — ") + Q(tile.Adapter);
    device_->setText(device);
    QString state = TileStateText(texts, tile);
    if ((tile.State == TileState::Failed ||
         (tile.State == TileState::WaitRemoval && tile.Failed)) &&
        !tile.Message.empty())
        state += QStringLiteral("\n") + Q(tile.Message);
    state_->setText(state);
    bar_->setValue(tile.Percent);
    time_->setText(tile.ElapsedMs > 0 || tile.State != TileState::Idle ? ElapsedText(tile.ElapsedMs)
                                                                       : QString());
    identity_->setText(tile.Identity.empty()
                           ? QString()
                           : texts.Identity + QStringLiteral(" ") + Q(tile.Identity));
    const bool passed =
        tile.State == TileState::Passed || (tile.State == TileState::WaitRemoval && tile.Passed);
    const bool failed =
        tile.State == TileState::Failed || (tile.State == TileState::WaitRemoval && tile.Failed);
    look_ = passed ? QStringLiteral("passed") : failed ? QStringLiteral("failed") : QString();
    setProperty("result", look_);
    ShowColours();
}

void StationTile::ShowColours() {
    // Green and red with white text; every other state in the desktop's own colours. A focused
    // tile shows a thick dark frame, so the keyboard's place is seen from afar.
    QPalette p = palette();
    const QPalette base = QPalette();
    if (look_ == QLatin1String("passed")) {
        p.setColor(QPalette::Window, QColor(0x1b, 0x7f, 0x2a));
        p.setColor(QPalette::WindowText, Qt::white);
    } else if (look_ == QLatin1String("failed")) {
        p.setColor(QPalette::Window, QColor(0xb7, 0x1c, 0x1c));
        p.setColor(QPalette::WindowText, Qt::white);
    } else {
        p.setColor(QPalette::Window, base.color(QPalette::Base));
        p.setColor(QPalette::WindowText, base.color(QPalette::WindowText));
    }
    p.setColor(QPalette::Light, hasFocus() ? QColor(0x15, 0x65, 0xc0) : base.color(QPalette::Mid));
    p.setColor(QPalette::Dark, hasFocus() ? QColor(0x15, 0x65, 0xc0) : base.color(QPalette::Mid));
    setPalette(p);
    setLineWidth(hasFocus() ? 6 : 2);
}

void StationTile::ScaleTo(int height) {
    const int big = std::max(10, height / 9);
    const int small = std::max(8, height / 18);
    QFont nameFont = font();
    nameFont.setPixelSize(big);
    nameFont.setBold(true);
    name_->setFont(nameFont);
    QFont stateFont = nameFont;
    state_->setFont(stateFont);
    QFont smallFont = font();
    smallFont.setPixelSize(small);
    device_->setFont(smallFont);
    time_->setFont(smallFont);
    identity_->setFont(smallFont);
    bar_->setFixedHeight(std::max(8, height / 14));
}

void StationTile::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    setFocus();
    emit activated(position_);
}

void StationTile::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space) {
        emit activated(position_);
        return;
    }
    QFrame::keyPressEvent(event);
}

void StationTile::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    ShowColours();
}

void StationTile::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    ShowColours();
}

StationWindow::StationWindow(Session& session, StationModel& model, QWidget* parent)
    : QMainWindow(parent),
      session_(session),
      model_(model),
      texts_(ReadStationTexts(session.language)) {
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(texts_.Title);
    QMenuBar* bar = menuBar();
    bar->setNativeMenuBar(false);
    AddCommand("stationStartAll", texts_.StartAll, QKeySequence(Qt::Key_F5));
    AddCommand("stationStopAll", texts_.StopAll, QKeySequence(Qt::Key_Escape));
    AddCommand("stationRetryFailed", texts_.RetryFailed, QKeySequence(Qt::CTRL | Qt::Key_R));
    openFile_ = AddCommand("stationOpenFile", texts_.OpenFile, QKeySequence(Qt::CTRL | Qt::Key_O));
    settings_ = AddCommand("stationSettings", texts_.Settings, QKeySequence(Qt::CTRL | Qt::Key_E));
    windowCommand_ =
        AddCommand("stationWindow", texts_.WindowCommand, QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(openFile_, &QAction::triggered, this, [this] {
        if (!model_.Running() && onOpenFile_) onOpenFile_();
        Refresh();
    });
    connect(settings_, &QAction::triggered, this, [this] {
        if (!model_.Running() && onSettings_) onSettings_();
    });
    connect(findChild<QAction*>(QStringLiteral("stationStartAll")), &QAction::triggered, this,
            [this] { model_.StartAll(); });
    connect(findChild<QAction*>(QStringLiteral("stationStopAll")), &QAction::triggered, this,
            [this] { model_.StopAll(); });
    connect(findChild<QAction*>(QStringLiteral("stationRetryFailed")), &QAction::triggered, this,
            [this] { model_.RetryFailed(); });
    connect(windowCommand_, &QAction::triggered, this, [this] {
        if (!model_.Running() && onWindow_) onWindow_();
    });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    job_ = new QLabel(central);
    job_->setObjectName(QStringLiteral("StationJob"));
    job_->setWordWrap(true);
    QFont jobFont = job_->font();
    jobFont.setBold(true);
    jobFont.setPointSizeF(jobFont.pointSizeF() * 1.5);
    job_->setFont(jobFont);
    layout->addWidget(job_);
    startOnConnect_ = new QCheckBox(texts_.StartOnConnect, central);
    startOnConnect_->setObjectName(QStringLiteral("StationStartOnConnect"));
    startOnConnect_->setChecked(ReadSwitch(session_.settings, "Station", "StartOnConnect"));
    model_.SetStartOnConnect(startOnConnect_->isChecked());
    connect(startOnConnect_, &QCheckBox::toggled, this, [this](bool on) {
        model_.SetStartOnConnect(on);
        StoreSwitch(session_.settings, "Station", "StartOnConnect", on);
    });
    layout->addWidget(startOnConnect_);
    grid_ = new QGridLayout;
    grid_->setSpacing(8);
    const int count = static_cast<int>(model_.Size());
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(count))));
    for (int i = 0; i < count; ++i) {
        auto* tile = new StationTile(i, central);
        connect(tile, &StationTile::activated, this,
                [this](int position) { model_.Activate(static_cast<std::size_t>(position)); });
        grid_->addWidget(tile, i / columns, i % columns);
        tiles_.push_back(tile);
    }
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    for (int r = 0; r < (count + columns - 1) / columns; ++r) grid_->setRowStretch(r, 1);
    layout->addLayout(grid_, 1);
    counts_ = new QLabel(central);
    counts_->setObjectName(QStringLiteral("StationCounts"));
    QFont countsFont = counts_->font();
    countsFont.setPointSizeF(countsFont.pointSizeF() * 1.5);
    counts_->setFont(countsFont);
    layout->addWidget(counts_);
    record_ = new QLabel(central);
    record_->setObjectName(QStringLiteral("StationRecord"));
    record_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(record_);
    setCentralWidget(central);

    connect(&model_, &StationModel::tileChanged, this, &StationWindow::ShowTile);
    connect(&model_, &StationModel::countsChanged, this, &StationWindow::ShowCounts);
    connect(&model_, &StationModel::runningChanged, this, &StationWindow::ShowRunning);
    for (int i = 0; i < count; ++i) ShowTile(i);
    job_->setText(JobSummary(session_, texts_));
    ShowCounts();
    ShowRunning(model_.Running());
    if (!tiles_.empty()) tiles_.front()->setFocus();
    resize(std::max(640, columns * 360), 200 + ((count + columns - 1) / columns) * 240);
}

namespace {

// A command's caption as it stands (no mnemonic), with its key in the tooltip.
void ShowCommandCaption(QAction* action, const QString& caption) {
    action->setText(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")));
    action->setToolTip(caption + QStringLiteral(" (") +
                       action->shortcut().toString(QKeySequence::NativeText) + QStringLiteral(")"));
}

}  // namespace

QAction* StationWindow::AddCommand(const char* name, const QString& caption,
                                   const QKeySequence& key) {
    QAction* action = menuBar()->addAction(QString());
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    ShowCommandCaption(action, caption);
    // The bar hides with the window's menu; the keys stay the window's.
    addAction(action);
    return action;
}

void StationWindow::ShowTexts() {
    texts_ = ReadStationTexts(session_.language);
    setWindowTitle(texts_.Title);
    const std::pair<const char*, const QString*> captions[] = {
        {"stationStartAll", &texts_.StartAll},       {"stationStopAll", &texts_.StopAll},
        {"stationRetryFailed", &texts_.RetryFailed}, {"stationOpenFile", &texts_.OpenFile},
        {"stationSettings", &texts_.Settings},       {"stationWindow", &texts_.WindowCommand}};
    for (const auto& [name, caption] : captions) {
        if (auto* action = findChild<QAction*>(QString::fromLatin1(name)))
            ShowCommandCaption(action, *caption);
    }
    startOnConnect_->setText(texts_.StartOnConnect);
    for (int i = 0; i < static_cast<int>(tiles_.size()); ++i) ShowTile(i);
    job_->setText(JobSummary(session_, texts_));
    ShowCounts();
}

void StationWindow::Refresh() {
    if (model_.Running()) return;
    model_.Rebuild();
    job_->setText(JobSummary(session_, texts_));
    ShowCounts();
}

void StationWindow::ShowTile(int position) {
    if (position < 0 || position >= static_cast<int>(tiles_.size())) return;
    tiles_[static_cast<std::size_t>(position)]->Show(
        model_.Tile(static_cast<std::size_t>(position)), texts_);
}

QString StationWindow::CountsText() const {
    const auto line = [this](const QString& label, const StationCounts& c) {
        const auto yield = c.Yield();
        return QStringLiteral("%1: %2 %3 · %4 %5 · %6 %7")
            .arg(label)
            .arg(c.Passed)
            .arg(texts_.PassedCount)
            .arg(c.Failed)
            .arg(texts_.FailedCount)
            .arg(texts_.Yield)
            .arg(yield ? QStringLiteral("%1 %").arg(*yield) : QStringLiteral("–"));
    };
    return line(texts_.Today, model_.Today()) + QStringLiteral("    ") +
           line(texts_.SinceStart, model_.SinceStart());
}

void StationWindow::ShowCounts() {
    counts_->setText(CountsText());
    QString record = texts_.Record + QStringLiteral(" ") + model_.RecordPath();
    if (!model_.RecordError().empty()) record += QStringLiteral(" — ") + Q(model_.RecordError());
    record_->setText(record);
}

void StationWindow::ShowRunning(bool running) {
    // The job stays as it is while a position runs: the main window, where it changes, waits.
    windowCommand_->setEnabled(!running);
    openFile_->setEnabled(!running);
    settings_->setEnabled(!running);
}

void StationWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Back from the settings dialog: the job may have been confirmed or changed.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) Refresh();
}

void StationWindow::ScaleTiles() {
    for (StationTile* tile : tiles_) tile->ScaleTo(std::min(tile->height(), tile->width()));
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The tiles have their new size once the layout has run.
    QMetaObject::invokeMethod(
        this, [this] { ScaleTiles(); }, Qt::QueuedConnection);
}

void StationWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    Refresh();
    ScaleTiles();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    // Closing stops every run as Esc does, once the operator has said so.
    if (model_.Running() && askClose_ && !askClose_()) {
        event->ignore();
        return;
    }
    if (model_.Running()) model_.StopAll();
    event->accept();
}

}  // namespace qz::app
