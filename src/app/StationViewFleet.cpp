// The station view's operator command and its line of the operator and the runs waiting for the
// fleet database.
#include <QAction>
#include <QInputDialog>
#include <QTimer>

#include "ElidedLabel.h"
#include "StationView.h"
#include "store/StationStore.h"

namespace qz::app {

namespace {

// How often the waiting runs are counted again while the uploader sends them.
constexpr int kFleetCountMs = 1000;

}  // namespace

QString FleetLineText(const StationTexts& t, const QString& operatorName,
                      std::optional<std::int64_t> waiting) {
    QStringList parts;
    if (!operatorName.isEmpty()) parts << t.OperatorLabel + operatorName;
    if (waiting) parts << t.FleetWaiting + QString::number(*waiting);
    return parts.join(QStringLiteral("    "));
}

void StationWindow::BuildFleetLine(QWidget* parent) {
    fleet_ = new ElidedLabel(parent);
    fleet_->setObjectName(QStringLiteral("StationFleet"));
    fleet_->hide();
    QAction* operatorCommand =
        AddCommand("stationOperator", texts_.OperatorCommand, QKeySequence(Qt::CTRL | Qt::Key_U));
    connect(operatorCommand, &QAction::triggered, this, &StationWindow::AskOperator);
    // The store opens now: the uploader sends the runs left from before, and a store that does
    // not open is said before the first run.
    storeProblem_ = OpenStationStore(session_.settings);
    fleetTimer_ = new QTimer(this);
    fleetTimer_->setInterval(kFleetCountMs);
    connect(fleetTimer_, &QTimer::timeout, this, &StationWindow::ShowFleet);
    connect(&model_, &StationModel::countsChanged, this, &StationWindow::ShowFleet);
    fleetTimer_->start();
    ShowFleet();
}

void StationWindow::AskOperator() {
    WithdrawStopQuestion();
    const QString current = QString::fromStdString(model_.station().Operator());
    std::optional<QString> name;
    if (askOperator_) {
        name = askOperator_(current);
    } else {
        bool ok = false;
        const QString text = QInputDialog::getText(
            this, texts_.OperatorCommand, texts_.OperatorPrompt, QLineEdit::Normal, current, &ok);
        if (ok) name = text;
    }
    if (!name) return;
    model_.station().SetOperator(name->simplified().toStdString());
    ShowFleet();
}

QString StationWindow::FleetText() const {
    return fleet_ ? fleet_->FullText() : QString();
}

void StationWindow::ShowFleet() {
    if (fleet_ == nullptr) return;
    QString text = FleetLineText(texts_, QString::fromStdString(model_.station().Operator()),
                                 FleetRunsWaiting());
    if (!storeProblem_.empty()) {
        if (!text.isEmpty()) text += QStringLiteral("    ");
        text += QString::fromStdString(session_.frmMain.RunStoreFail + storeProblem_);
    }
    fleet_->SetFullText(text);
    fleet_->setVisible(!text.isEmpty());
}

}  // namespace qz::app
