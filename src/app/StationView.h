// The station view: the job at the top, one tile per position, the day's counters and the record
// file at the bottom. F5 starts every position that is not running, Esc stops them all, a click
// or Enter on a tile starts or retries that one; the window command goes back to the main window.
#pragma once

#include <QFrame>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "StationModel.h"

class QAction;
class QCheckBox;
class QGridLayout;
class QLabel;
class QProgressBar;

namespace qz::app {

// The view's texts, from the [STATION] section of the language file; English where a key is
// missing (its key then goes into `missing`, when given).
struct StationTexts {
    QString Title, OpenFile, Settings, WindowCommand, StationCommand, StartAll, StopAll,
        RetryFailed, StartOnConnect;
    QString Idle, Waiting, Connecting, Erasing, Programming, Verifying, Passed, Failed, Stopped,
        Remove;
    QString Today, SinceStart, PassedCount, FailedCount, Yield, Record, NoJob, Fast, Classic,
        Verify, Identity;
};
StationTexts ReadStationTexts(const Language& language,
                              std::vector<std::string>* missing = nullptr);

// The state of a tile in words, with the percent while programming.
QString TileStateText(const StationTexts& texts, const TileView& tile);

// "1:05" for 65 s.
QString ElapsedText(std::int64_t ms);

// The job line: file name, series, range, fast or classic, verify, the first 12 hexadecimal
// digits of the file's SHA-256.
QString JobSummary(const Session& session, const StationTexts& texts);

class StationTile : public QFrame {
    Q_OBJECT
  public:
    StationTile(int position, QWidget* parent = nullptr);
    void Show(const TileView& tile, const StationTexts& texts);
    // Text sizes for a tile of this height.
    void ScaleTo(int height);
    int position() const { return position_; }
    QString StateText() const;

  signals:
    void activated(int position);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void ShowColours();
    int position_;
    QLabel* name_;
    QLabel* device_;
    QLabel* state_;
    QProgressBar* bar_;
    QLabel* time_;
    QLabel* identity_;
    QString look_;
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
    // The job may have changed: new copies for the positions and the job line.
    void Refresh();
    // The language changed: every text read again and shown at once.
    void ShowTexts();
    QString CountsText() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QAction* AddCommand(const char* name, const QString& caption, const QKeySequence& key);
    void ShowTile(int position);
    void ShowCounts();
    void ShowRunning(bool running);
    void ScaleTiles();

    Session& session_;
    StationModel& model_;
    StationTexts texts_;
    QLabel* job_;
    QLabel* counts_;
    QLabel* record_;
    QCheckBox* startOnConnect_;
    QAction* windowCommand_;
    QAction* openFile_;
    QAction* settings_;
    QGridLayout* grid_;
    std::vector<StationTile*> tiles_;
    std::function<void()> onWindow_;
    std::function<bool()> askClose_;
    std::function<void()> onOpenFile_;
    std::function<void()> onSettings_;
};

}  // namespace qz::app
