// The choice among several unfinished downloads of a port: the operator picks the one whose
// identity belongs to the controller on it, or discards one (after a confirmation). Nothing is
// chosen until the operator chooses.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "config/Texts.h"
#include "protocol/RunPlan.h"

class QListWidget;
class QPushButton;

namespace qz::app {

class UserDialogs;

// What a shell hands its dialogs: the runs (newest first) and how one of them is discarded.
struct UnfinishedRunRequest {
    std::vector<InterruptedRun> Runs;
    // Discards the run with this id after the operator confirmed it; true when it is gone.
    std::function<bool(const InterruptedRun& run)> Discard;
};

// One run as the choice lists it: time, identity and how it ended.
std::string UnfinishedRunLine(const InterruptedRun& run);

// The shells' answer to a run that stopped before its erase over `runs`: the only one by a
// question naming it, several by the choice, whose discard asks for a confirmation and then calls
// `discard` (empty on success, else why not, which is shown). The id of the run to continue, or
// empty.
std::string AskUnfinishedRun(UserDialogs& dialogs, const FrmMainTexts& texts,
                             const ComFrmTexts& buttons, const std::vector<InterruptedRun>& runs,
                             const std::function<std::string(const std::string& runId)>& discard);
// The choice alone, for any number of runs.
std::string ChooseUnfinishedRun(
    UserDialogs& dialogs, const FrmMainTexts& texts, const ComFrmTexts& buttons,
    const std::vector<InterruptedRun>& runs,
    const std::function<std::string(const std::string& runId)>& discard);

class UnfinishedRunDialog : public QDialog {
    Q_OBJECT
  public:
    UnfinishedRunDialog(const FrmMainTexts& texts, const ComFrmTexts& buttons,
                        UnfinishedRunRequest request, QWidget* parent = nullptr);
    // The run chosen with Continue; empty when the dialog was cancelled.
    const std::string& Chosen() const { return chosen_; }
    QListWidget* list() const { return list_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* discardButton() const { return discard_; }

  private:
    void ShowButtons();
    void DiscardSelected();

    UnfinishedRunRequest request_;
    std::string chosen_;
    QListWidget* list_;
    QPushButton* continue_;
    QPushButton* discard_;
};

}  // namespace qz::app
