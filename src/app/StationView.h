// The station view: the job at the top, one tile per position, the day's counters and the record
// file at the bottom. F5 starts every position that is not running, Esc asks and a second Esc (or
// Enter) stops them all, a click or Enter on a tile starts or retries that one, Ctrl+D shows the
// focused tile's whole story, Ctrl+K (or the tile's context menu) checks its connection, Ctrl+U
// asks for the operator's name; the window command goes back to the main window.
#pragma once

#include <QFrame>
#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StationModel.h"
#include "UserDialogs.h"
#include "station/ShortReason.h"

class QAction;
class QCheckBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QTimer;

namespace qz::app {

class ElidedLabel;

// The view's texts, from the [STATION] section of the language file; English where a key is
// missing (its key then goes into `missing`, when given).
struct StationTexts {
    QString Title, OpenFile, Settings, WindowCommand, StationCommand, StartAll, StopAll,
        RetryFailed, StartOnConnect;
    QString Idle, Waiting, Connecting, Erasing, Programming, Verifying, Passed, Failed, Stopped,
        Remove;
    QString Today, SinceStart, PassedCount, FailedCount, Yield, Record, NoJob, Fast, Classic,
        Verify, Identity;
    // The tile's and the counters' words beside the verdict.
    QString NoDevice, Knocking, NotStartedCount, FirstPassYield, NeedFile, NeedConfirm, AskStop,
        Details, DetailsCommand, Signed, Unsigned, UntrustedKey, StationDevices, Took;
    // The word beside a tile's identity that says where it came from, and the job's identity
    // source: its next value and how many are left.
    QString OriginKept, OriginDrawn, OriginResumed, OriginGiven, OriginFile, IdentityNext,
        IdentityLeft, IdentityUsedUp, IdentityAway;
    // The operator entered at the station and the runs waiting for the fleet database.
    QString FleetWaiting, OperatorCommand, OperatorPrompt, OperatorLabel;
    // A run that stopped before its erase over unfinished runs of its device.
    QString UnfinishedWaits, UnfinishedSeveral;
    ShortReasonTexts Reasons;
    StationCheckTexts Check;
};
StationTexts ReadStationTexts(const Language& language,
                              std::vector<std::string>* missing = nullptr);

// The verdict of a tile, its largest text: the state in words, the percent while it programs or
// reads back.
QString TileStateText(const StationTexts& texts, const TileView& tile);
// The line under the verdict: why the run stopped, what the position waits for, or after a
// connection check what to do.
QString TileReasonText(const StationTexts& texts, const TileView& tile);

// The line beside the record: the operator entered at the station and the runs waiting for the
// fleet database (nothing without one); empty when there is neither.
QString FleetLineText(const StationTexts& texts, const QString& operatorName,
                      std::optional<std::int64_t> waiting);

// "1:05" for 65 s.
QString ElapsedText(std::int64_t ms);

// The job line: file name, series, range, fast or classic, verify, the first 12 hexadecimal
// digits of the file's SHA-256; a released job by its name and version first.
QString JobSummary(const Session& session, const StationTexts& texts);
// A released job's signature: the trusted key id and comment, or "unsigned"; empty without one.
QString SignatureText(const Session& session, const StationTexts& texts);

// What the job still lacks before a position may start, with the key that mends it; empty when
// the job is ready.
QString MissingText(const Session& session, const StationTexts& texts);

class StationTile : public QFrame {
    Q_OBJECT
  public:
    StationTile(int position, QWidget* parent = nullptr);
    // `blocked`: what the job lacks, shown on a tile that would otherwise wait.
    void Show(const TileView& tile, const StationTexts& texts, const QString& blocked = {});
    // Text sizes for a tile of this size: the verdict the largest, fitted to the widest verdict.
    void ScaleTo(int width, int height, const StationTexts& texts);
    int position() const { return position_; }
    QString StateText() const;
    QString ReasonText() const;
    // The whole message of the last run and its last lines: the tooltip and the details.
    QString DetailsText() const { return details_; }
    int VerdictPixelSize() const;

  signals:
    void activated(int position);
    void detailsAsked(int position);
    // The tile's context menu is asked for at `globalPos`.
    void menuAsked(int position, const QPoint& globalPos);
    void focused(int position);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void ShowColours();
    int position_;
    QLabel* name_;
    QLabel* time_;
    QLabel* icon_;
    ElidedLabel* device_;
    ElidedLabel* state_;
    ElidedLabel* reason_;
    QProgressBar* bar_;
    ElidedLabel* identity_;
    QString look_;
    QString details_;
};

class StationWindow : public QMainWindow {
    Q_OBJECT
  public:
    StationWindow(Session& session, StationModel& model, QWidget* parent = nullptr);

    StationModel& model() { return model_; }
    StationTile* tile(int position) const { return tiles_.at(static_cast<std::size_t>(position)); }
    QCheckBox* startOnConnectBox() const { return startOnConnect_; }
    // Goes back to the main window: while no position runs.
    void SetOnWindowCommand(std::function<void()> command) { onWindow_ = std::move(command); }
    // The main window's file and settings commands, offered here while no position runs.
    void SetJobCommands(std::function<void()> openFile, std::function<void()> settings) {
        onOpenFile_ = std::move(openFile);
        onSettings_ = std::move(settings);
    }
    // Asked before the window closes during a run: true stops every run and closes. Without it
    // a close during a run stops them all.
    void SetCloseQuestion(std::function<bool()> ask) { askClose_ = std::move(ask); }
    // The dialogs that answer a tile's unfinished runs (the choice, the discard's confirmation);
    // the real windows without it.
    void SetDialogs(UserDialogs& dialogs) { dialogs_ = &dialogs; }
    // The job may have changed: new copies for the positions and the job line.
    void Refresh();
    // The language changed: every text read again and shown at once.
    void ShowTexts();
    QString CountsText() const;
    // What the notice above the tiles says (what the job lacks, the stop question); empty when
    // it is hidden.
    QString NoticeText() const;
    // What the job line says of the identity source; empty when it is hidden.
    QString SupplyText() const;
    bool StopAsked() const { return stopAsked_; }
    // The positions and their devices, one a line, as the settings dialog shows them.
    QString PositionDevicesText() const;
    // Asks for the operator's name (the operator command, Ctrl+U), given the current one;
    // nothing when the question was cancelled. A line edit dialog by default.
    void SetOperatorQuestion(std::function<std::optional<QString>(const QString&)> ask) {
        askOperator_ = std::move(ask);
    }
    // The operator line and the runs waiting, as shown now (ShowFleet).
    QString FleetText() const;
    // The waiting runs counted again and shown (also every second while the view is open).
    void ShowFleet();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QAction* AddCommand(const char* name, const QString& caption, const QKeySequence& key);
    void ShowTile(int position);
    void ShowAllTiles();
    void ShowCounts();
    void ShowRunning(bool running);
    void ShowJob();
    void ShowSupply();
    void ShowNotice();
    void ScaleTiles();
    void FitCounts();
    void StartAll();
    void Escape();
    void TileActivated(int position);
    // Enter on a tile whose run stopped over unfinished runs: the only one continues, several
    // are a choice.
    void ContinueUnfinished(int position);
    void WithdrawStopQuestion();
    void ShowDetails(int position);
    // The tile's commands: check its connection.
    void ShowTileMenu(int position, const QPoint& globalPos);
    void CheckFocusedConnection();
    void ShowFocused(int position);
    void OpenSettings();
    void FitScreen();
    void BuildFleetLine(QWidget* parent);
    void AskOperator();

    Session& session_;
    StationModel& model_;
    StationTexts texts_;
    ElidedLabel* job_;
    ElidedLabel* signature_;
    ElidedLabel* identitySupply_;
    QLabel* notice_;
    QLabel* counts_;
    ElidedLabel* sinceStart_;
    ElidedLabel* focusLine_;
    ElidedLabel* record_;
    ElidedLabel* fleet_ = nullptr;
    QTimer* fleetTimer_ = nullptr;
    std::string storeProblem_;
    std::function<std::optional<QString>(const QString&)> askOperator_;
    QCheckBox* startOnConnect_;
    QAction* windowCommand_;
    QAction* openFile_;
    QAction* settings_;
    QAction* checkConnection_;
    QGridLayout* grid_;
    QTimer* stopQuestion_;
    QAction* confirmStop_;
    std::vector<StationTile*> tiles_;
    std::function<void()> onWindow_;
    std::function<bool()> askClose_;
    std::function<void()> onOpenFile_;
    std::function<void()> onSettings_;
    UserDialogs* dialogs_ = nullptr;
    std::unique_ptr<UserDialogs> ownDialogs_;
    bool stopAsked_ = false;
    // F5 or a tile pressed before the job was ready: the notice says what is missing, louder.
    bool missingAsked_ = false;
};

}  // namespace qz::app
