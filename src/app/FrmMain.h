// The main window: three menu commands, the message log, the one wake-up timer of a download run
// and, in the status bar, the progress of a run.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "RunLog.h"
#include "RunProgress.h"
#include "UserDialogs.h"
#include "executor/DownloadControl.h"
#include "station/Station.h"

class QAction;
class QMenu;
class QMimeData;
class QLabel;
class QUrl;
class QProgressBar;
class QTimer;

namespace qz::app {

class ComFrm;
class ElidedLabel;
class LogView;
class WholeLogWindow;

// The log as the view shows it: line ends as the view's own, no backspaces, no line end after
// the last line, everything else as logged.
QString LogViewText(const std::string& logText);

// `pattern` with %1 .. %9 replaced by `values` in one pass; a place without a value, and any other
// "%", stays as it stands.
QString FillIn(const QString& pattern, const QStringList& values);

// One message as the whole-log window shows it: line ends as the view's own, no backspaces.
QString WholeLogText(std::string_view message);

// The device and the adapter behind it, as the status bar names them: "/dev/ttyUSB0 (FT232R USB
// UART)"; the device alone when the system tells nothing of it.
QString DeviceText(const std::string& device, const std::string& description);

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
    // A file named on the command line or chosen from the recent files: made absolute, then
    // opened by its kind (today every file is taken for a system file).
    void OpenPath(const QString& path);
    // The recent file at `index` (0 the newest); a file that is gone is dropped from the list
    // with a message.
    void OpenRecent(int index);
    const std::vector<std::string>& recentFiles() const { return recent_; }
    // The language command: stores [Language] Language and shows the texts of that language at
    // once; the log keeps what it shows. A language file that is not there is reported and the
    // language stays.
    void SetLanguage(bool chinese);
    // Called after the language changed (Qt's own texts follow it).
    void SetOnLanguageChanged(std::function<void(bool chinese)> onChanged) {
        onLanguageChanged_ = std::move(onChanged);
    }
    // Every message since the start, in a window of its own.
    void ShowWholeLog();
    WholeLogWindow* wholeLogWindow() const { return wholeLogWindow_; }
    // The folder that stands for "/" where the status bar and the log file read what the system
    // tells of a device (a fake tree in tests).
    void SetSystemRoot(std::filesystem::path root);
    // Every port is a simulated controller of `model`: the status bar says so.
    void SetSimulation(const std::string& model);
    // What opens the log folder (the desktop's file manager unless replaced); false when nothing
    // could.
    void SetUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }
    void DownSet();
    void DownLoad();
    // Serves the run: what the single-shot timer "RunWake" runs. It is armed at the run's next
    // wake-up (NextWakeMs: a classic tick, the end of a pause, a time-out look) and, in a fast
    // run, at once when the port has bytes; no timer polls the port.
    void ServeRun();

    // A command on the bar that switches to the station view; closed during a run.
    void AddStationCommand(const QString& caption, std::function<void()> open);
    // Its caption again, in the language now chosen.
    void SetStationCaption(const QString& caption);

    DownloadControl& control() { return control_; }
    // The program's one station: the window's controller is its first position, the station
    // view adds its own behind it.
    Station& station() { return station_; }
    // Arms "RunWake" for the next time the station is due (a run's wake-up, a fast port's bytes,
    // the next look for devices), or stops it when nothing is.
    void ArmWake();
    // Nothing until the first file opening created the dialog.
    ComFrm* comFrm() const { return comFrm_; }
    const RunLog& runLog() const { return runLog_; }
    // Shows the log file's folder in the desktop's file manager; without one, its path in a box
    // that lets it be copied.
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
    void ShowState();
    void ShowLog(std::string_view message);
    void ShowProgress();
    void ReleaseRun();
    // Beside the run: the status bar's port and mode, the run's step, its result, the recent
    // files and the language.
    void BuildWindowMenus();
    void BuildStatusBar();
    void ShowWindowTexts();
    // The port and mode (read from the system when the state changes), or while a connect has
    // gone unanswered for a while the hint in their place.
    void ShowPlace();
    void ShowHint();
    // The step of a running run in the status bar; false when it is programming as before.
    bool ShowRunStep();
    // The result of the run that ended last; with `band`, its last line on a band as well.
    void ShowResult(bool band);
    void RunBegins();
    void ShowRecentFiles();
    void ShowLogFolderPath();
    void RememberFile(const std::string& path);

    // The controller menu (FrmMainController.cpp): "Read controller" (what is on it, nothing
    // changed), "Check connection" (the doctor) and "Restore old firmware" (a kept backup opened
    // as the system file; its download leaves the backup as it is).
    void BuildControllerMenu();
    void ShowControllerMenu(bool downloadEnabled);
    void ReadController();
    void CheckConnection();
    void RestoreOldFirmware();
    // A run of the window's own link instead of a download; the next start is a download again.
    void StartLook(RunKind kind);
    // The file opened is a backup: its download writes the identity into the run's copy only.
    bool restoring_ = false;
    QMenu* controllerMenu_ = nullptr;
    QAction* readControllerAction_ = nullptr;
    QAction* checkConnectionAction_ = nullptr;
    QAction* restoreAction_ = nullptr;

    Session& session_;
    UserDialogs& dialogs_;
    // What the station reports to the window: the log, progress at most every 100 ms, the end,
    // and the question whether an unfinished download of the controller is continued.
    class RunPresenter : public StationPresenter {
      public:
        explicit RunPresenter(FrmMain& window) : window_(window) {}
        // From the end of the window's making on, as the log view and the status bar stand.
        void Logged(std::size_t, std::string_view message) override {
            if (window_.txtMain_ != nullptr && window_.logWriteFailLabel_ != nullptr)
                window_.ShowLog(message);
        }
        void ProgressDue(std::int64_t) override { window_.ShowProgress(); }
        void Ended(std::size_t) override {
            window_.ShowStoreProblem();
            window_.ShowProgress();
        }
        void StartDone(std::size_t, StartResult) override;
        std::string ContinueUnfinished(std::size_t,
                                       const std::vector<InterruptedRun>& runs) override;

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
    QAction* memStation_ = nullptr;
    LogView* txtMain_ = nullptr;
    QLabel* logFolderLink_;
    QProgressBar* progressBar_;
    QLabel* bytesLabel_;
    QLabel* timeLeftLabel_;
    ComFrm* comFrm_ = nullptr;
    RunProgress progress_;
    RunLog runLog_;
    // What the executor reported last: the menu shows a run from its start to its end.
    bool runInMenu_ = false;

    QMenu* recentMenu_ = nullptr;
    QMenu* languageMenu_ = nullptr;
    QAction* chineseAction_ = nullptr;
    QAction* englishAction_ = nullptr;
    QAction* wholeLogAction_ = nullptr;
    QAction* reportAction_ = nullptr;
    ElidedLabel* placeLabel_ = nullptr;
    ElidedLabel* logWriteFailLabel_ = nullptr;
    // Why the last run is not in the station's run store; hidden when it is.
    ElidedLabel* storeFailLabel_ = nullptr;
    void ShowStoreProblem();
    QLabel* resultLabel_ = nullptr;
    WholeLogWindow* wholeLogWindow_ = nullptr;
    std::vector<std::string> recent_;
    QString wholeLog_;
    std::string simulatedModel_;
    QString placeText_;
    std::filesystem::path systemRoot_ = "/";
    bool hintShown_ = false;
    std::int64_t runStartMs_ = 0;
    std::int64_t runMs_ = 0;  // how long the last run took
    RunProgress verifyProgress_;
    bool verifyStarted_ = false;
    bool logWriteFailShown_ = false;
    std::function<void(bool)> onLanguageChanged_;
    std::function<bool(const QUrl&)> urlOpener_;
};

}  // namespace qz::app
