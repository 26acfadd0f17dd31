// The main window: three menu commands, the message log, the two 100 ms timers of a download run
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
// case) or one job (*.qzjob); empty otherwise.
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
    // What the timeout of either timer runs.
    void TimerTick(Timer timer);
    // What the end of a pause of the link runs (the single-shot timer "PauseEnd").
    void PauseEnded();
    // What the fast schedule's service timer ("FastService", every millisecond while a fast run
    // goes) runs: the bytes that arrived go to the link at once.
    void ServiceFastRun();

    DownloadControl& control() { return control_; }
    // Nothing until the first file opening created the dialog.
    ComFrm* comFrm() const { return comFrm_; }
    QTimer* timer(Timer timer) const;
    const RunLog& runLog() const { return runLog_; }
    // Shows the log file's folder in the desktop's file manager.
    void OpenLogFolder();
    QTimer* pauseTimer() const { return timers_.wake; }
    QTimer* fastTimer() const { return fastTimer_; }

  protected:
    // During a run: asks, and a confirmed close stops the run as the stop command does.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // The window's timers for the download control: the two tick timers and a single-shot
    // timer for the end of a pause, during which the window goes on handling its events.
    class WindowTimers : public TimerControl {
      public:
        explicit WindowTimers(Clock& clock) : clock_(clock) {}
        void SetTimerEnabled(Timer timer, bool enabled) override;
        void WakeAt(std::optional<std::int64_t> atMs) override;
        QTimer* qz124 = nullptr;
        QTimer* qz68 = nullptr;
        QTimer* wake = nullptr;

      private:
        Clock& clock_;
    };

    void ShowState();
    void ShowLog(std::string_view message);
    void ShowProgress();
    void ReleaseRun();
    // The start of a run: an interrupted download of the port's controller in the identity
    // journal is offered for resuming first.
    void StartRun(const std::string& device);

    Session& session_;
    UserDialogs& dialogs_;
    WindowTimers timers_;
    QTimer* fastTimer_ = nullptr;
    std::int64_t progressShownMs_ = 0;
    DownloadControl control_;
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
