/*
 * Turns a list of interrupted runs into the id of the one to continue, with an empty string
 * standing for no choice. A single run is settled by a yes/no question; several go through a
 * request, holding a copy of the runs and a discard callback, to the modal list dialog. That
 * dialog keeps its rows and its copy of the runs in step, so a row number serves as an index into
 * both. Accepting stores the chosen id, which is read after the dialog closes.
 */
#include "UnfinishedRunDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "UserDialogs.h"
#include "config/HexNumber.h"

namespace qz::app {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Button texts come from the language files: an ampersand there is text.
QString Caption(const std::string& text) {
    // "Save & go" becomes "Save && go", which Qt draws with one ampersand; a single one would
    // vanish and mark a shortcut key.
    return Q(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

std::string UnfinishedRunLine(const InterruptedRun& run) {
    // An empty outcome means that no ending was recorded, so the run is listed as "cut off".
    return run.TimeUtc + "  " + HexBytes(run.Identity.data(), run.Identity.size()) + "  " +
           (run.Outcome.empty() ? std::string("cut off") : run.Outcome) + "  (" + run.RunId + ")";
}

std::string AskUnfinishedRun(UserDialogs& dialogs, const FrmMainTexts& texts,
                             const ComFrmTexts& buttons, const std::vector<InterruptedRun>& runs,
                             const std::function<std::string(const std::string& runId)>& discard) {
    if (runs.empty()) return {};
    if (runs.size() == 1) {
        const InterruptedRun& run = runs.front();
        const std::string details = "run " + run.TimeUtc + ", identity " +
                                    HexBytes(run.Identity.data(), run.Identity.size()) + ", " +
                                    (run.Outcome.empty() ? std::string("cut off") : run.Outcome);
        // Declining gives the same empty result as having no runs; discarding is not offered on
        // this path.
        return dialogs.Ask(texts.ResumeQuestion + details, buttons.OKButton, buttons.CancelButton)
                   ? run.RunId
                   : std::string();
    }
    return ChooseUnfinishedRun(dialogs, texts, buttons, runs, discard);
}

std::string ChooseUnfinishedRun(
    UserDialogs& dialogs, const FrmMainTexts& texts, const ComFrmTexts& buttons,
    const std::vector<InterruptedRun>& runs,
    const std::function<std::string(const std::string& runId)>& discard) {
    UnfinishedRunRequest request;
    request.Runs = runs;
    // The callback captures the parameters by reference, so the request must not be used after
    // this call returns.
    request.Discard = [&](const InterruptedRun& run) {
        if (!dialogs.Ask(texts.UnfinishedDiscardQuestion + DescribeInterruptedRun(run),
                         buttons.OKButton, buttons.CancelButton))
            return false;
        const std::string error = discard(run.RunId);
        if (!error.empty()) dialogs.ShowMessage(texts.UnfinishedDiscardFail + error);
        // False, after a refusal or a failed discard, tells the dialog to keep the row.
        return error.empty();
    };
    return dialogs.ChooseUnfinishedRun(texts, buttons, request);
}

UnfinishedRunDialog::UnfinishedRunDialog(const FrmMainTexts& texts, const ComFrmTexts& buttons,
                                         UnfinishedRunRequest request, QWidget* parent)
    : QDialog(parent), request_(std::move(request)) {
    setObjectName(QStringLiteral("UnfinishedRunDialog"));
    setWindowTitle(kProgramTitle + QStringLiteral(" - ") + Q(texts.UnfinishedChoiceTitle));
    auto* layout = new QVBoxLayout(this);
    auto* question = new QLabel(Q(texts.UnfinishedChoice), this);
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    layout->addWidget(question);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("UnfinishedRuns"));
    for (const InterruptedRun& run : request_.Runs) list_->addItem(Q(UnfinishedRunLine(run)));
    // No run is taken for the operator: none is selected at first.
    list_->setCurrentRow(-1);
    list_->clearSelection();
    layout->addWidget(list_);
    auto* box = new QDialogButtonBox(this);
    continue_ = box->addButton(Caption(texts.UnfinishedContinue), QDialogButtonBox::AcceptRole);
    continue_->setObjectName(QStringLiteral("UnfinishedContinue"));
    discard_ = box->addButton(Caption(texts.UnfinishedDiscard), QDialogButtonBox::ActionRole);
    discard_->setObjectName(QStringLiteral("UnfinishedDiscard"));
    QPushButton* cancel =
        box->addButton(Caption(buttons.CancelButton), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("UnfinishedCancel"));
    // Without an explicit default, the button box would make its first accept button, Continue,
    // the default when shown.
    cancel->setDefault(true);
    layout->addWidget(box);
    connect(list_, &QListWidget::itemSelectionChanged, this, &UnfinishedRunDialog::ShowButtons);
    // Activating a row goes through the Continue button, so it obeys the same enabled state and
    // row check.
    connect(list_, &QListWidget::itemActivated, this, [this] {
        if (continue_->isEnabled()) continue_->click();
    });
    connect(continue_, &QPushButton::clicked, this, [this] {
        const int row = list_->currentRow();
        if (row < 0 || static_cast<std::size_t>(row) >= request_.Runs.size()) return;
        // The id is set nowhere else, so cancelling leaves it empty.
        chosen_ = request_.Runs[static_cast<std::size_t>(row)].RunId;
        accept();
    });
    connect(discard_, &QPushButton::clicked, this, &UnfinishedRunDialog::DiscardSelected);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ShowButtons();
}

void UnfinishedRunDialog::ShowButtons() {
    const bool selected = !list_->selectedItems().isEmpty();
    continue_->setEnabled(selected);
    discard_->setEnabled(selected && request_.Discard != nullptr);
}

void UnfinishedRunDialog::DiscardSelected() {
    const int row = list_->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= request_.Runs.size() || !request_.Discard)
        return;
    // The row must index the same run in the vector and the list: after discarding row 1 of A, B,
    // C, row 1 is C in both.
    const auto at = request_.Runs.begin() + row;
    if (!request_.Discard(*at)) return;
    request_.Runs.erase(at);
    // takeItem hands ownership to the caller, hence the delete.
    delete list_->takeItem(row);
    // Removing a row can make a neighbour current; clearing both selection and current row makes
    // the operator pick again.
    list_->clearSelection();
    list_->setCurrentRow(-1);
    ShowButtons();
    // Nothing left to choose from.
    if (request_.Runs.empty()) reject();
}

}  // namespace qz::app
