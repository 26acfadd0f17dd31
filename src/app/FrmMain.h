// The main window: three menu commands, the message log, the one wake-up timer of a download run
// and, in the status bar, the progress of a run.
#pragma once

#include <QMainWindow>
#include <QString>
#include <memory>
#include <optional>

#include "RunLog.h"
#include "RunProgress.h"
#include "UserDialogs.h"
#include "engine/DownloadControl.h"
#include "engine/IdentityJournaling.h"
#include "station/Station.h"

class QAction;
class QMimeData;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTimer;

namespace qz::app {

class ComFrm;
class LogView;

// The log as the view shows it: line ends as the view's own, no backspaces, no line end after
// the last line, everything else as logged.
QString LogViewText(const std::string& logText);

// The local file a drop onto the window names, when it is one system file (*.sys, any letter
// case); empty otherwise.
QString DroppedSystemFile(const QMimeData* data);

// A text for a window's title: shown as it stands (the path of a system file may hold "[*]").
QString WindowTitleText(const std::string& text);

class FrmMain : public QMainWindow {
    Q_OBJECT
  public:
    // Runs the start-up; message boxes and the file dialog go through `dialogs`. Every message
    // also goes to the log file of the day in `logFolder`.
    FrmMain(Session& session, SerialPort& port, Clock& clock, DeviceProbe& probe,
            UserDialogs& dialogs, const QString& logFolder, QWidget* parent = nullptr);
    ~FrmMain() override;

    // The three menu commands.
    void FileOpen();
    // Opens `path` as the file dialog's choice would.
    void OpenFile(const std::string& path);
    void DownSet();
    void DownLoad();
    // Serves the run: what the single-shot timer "RunWake" runs. It is armed at the run's next
    // wake-up (NextWakeMs: a classic tick, the end of a pause, a time-out look) and, in a fast
    // run, at once when the port has bytes; no timer polls the port.
    void ServeRun();

    DownloadControl& control() { return control_; }
    // Nothing until the first file opening created the dialog.
    ComFrm* comFrm() const { return comFrm_; }
    const RunLog& runLog() const { return runLog_; }
    // Shows the log file's folder in the desktop's file manager.
    void OpenLogFolder();
    QTimer* wakeTimer() const { return wakeTimer_; }
    // How often ServeRun ran since the window was made.
    std::int64_t RunServices() const { return runServices_; }

  protected:
    // During a run: asks, and a confirmed close stops the run as the stop command does.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // Arms "RunWake" for the next time the run is due, or stops it after the run.
    void ArmWake();
    void ShowState();
    void ShowLog(std::string_view message);
    void ShowProgress();
    void ReleaseRun();
    // The start of a run: an interrupted download of the port's controller in the identity
    // journal is offered for resuming first.
    void StartRun(const std::string& device);

    Session& session_;
    UserDialogs& dialogs_;
    // What the station reports to the window: progress at most every 100 ms, and the end.
    class RunPresenter : public StationPresenter {
      public:
        explicit RunPresenter(FrmMain& window) : window_(window) {}
        void ProgressDue(std::int64_t) override { window_.ShowProgress(); }
        void Ended(std::size_t) override { window_.ShowProgress(); }

      private:
        FrmMain& window_;
    };

    QTimer* wakeTimer_ = nullptr;
    std::int64_t runServices_ = 0;
    RunPresenter presenter_;
    // The window's one controller is position 0 of its station.
    Station station_;
    DownloadControl& control_;
    QAction* memFileOpen_;
    QAction* memDownSet_;
    QAction* memDownLoad_;
    LogView* txtMain_;
    QLabel* logFolderLink_;
    QLineEdit* uvNo_;
    QProgressBar* progressBar_;
    QLabel* bytesLabel_;
    QLabel* timeLeftLabel_;
    ComFrm* comFrm_ = nullptr;
    RunProgress progress_;
    RunLog runLog_;
    // The identity journal, in the log folder.
    IdentityJournalKeeper journal_;
    // What the executor reported last: the menu shows a run from its start to its end.
    bool runInMenu_ = false;
};

}  // namespace qz::app
