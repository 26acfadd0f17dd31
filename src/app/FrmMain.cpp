#include "FrmMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <climits>

#include "ComFrm.h"
#include "ElidedLabel.h"
#include "LogView.h"
#include "MenuModel.h"
#include "ProgramIcon.h"
#include "RecentFiles.h"
#include "ReportWindow.h"
#include "WholeLog.h"
#include "job/OpenSystemFile.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "record/RunRecord.h"
#include "release/StationRun.h"

namespace qz::app {

namespace {

// Lines of the log view in a window of the default size: the seventeen messages of a finished
// run, with the empty line that the last few bring in front of their own.
constexpr int kLogLines = 18;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Menu captions come from the language files: an ampersand there is text, not a mnemonic.
QString ActionText(const std::string& text) {
    return Q(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

QString WindowTitleText(const std::string& text) {
    // A window title treats "[*]" as the place of the modified mark; doubled, it stands as text.
    return Q(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

namespace {

QAction* AddCommand(QMenuBar* bar, const char* name, const QString& caption,
                    const QKeySequence& shortcut) {
    QAction* action = bar->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(shortcut);
    return action;
}

// The caption from the language file and, beside it, the command's key.
void ShowCaption(QAction* action, const std::string& caption) {
    action->setText(ActionText(caption));
    action->setToolTip(Q(caption) + QStringLiteral(" (") +
                       action->shortcut().toString(QKeySequence::NativeText) + QStringLiteral(")"));
}

}  // namespace

QString LogViewText(const std::string& logText) {
    QString text = Q(logText);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // The label of the file line is followed by two backspaces, which have no glyph: a font
    // shows them as boxes.
    text.remove(QLatin1Char('\b'));
    // The line ends of the last message (a stop brings two) would show as empty lines below it.
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
}

QString DroppedSystemFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) return {};
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile()) return {};
    const QFileInfo info(url.toLocalFile());
    if (info.suffix().compare(QStringLiteral("sys"), Qt::CaseInsensitive) != 0 &&
        info.suffix().compare(QStringLiteral("qzjob"), Qt::CaseInsensitive) != 0)
        return {};
    if (!info.isFile()) return {};
    return info.absoluteFilePath();
}

FrmMain::FrmMain(Session& session, SerialPort& port, Clock& clock, DeviceProbe& probe,
                 UserDialogs& dialogs, const QString& logFolder, QWidget* parent)
    : QMainWindow(parent),
      session_(session),
      dialogs_(dialogs),
      presenter_(*this),
      station_(clock, probe, presenter_),
      control_(station_.Add(session, port).control()),
      runLog_(logFolder) {
    // The identity journal in the log folder; a download that stops before its erase over an
    // unfinished run of the controller asks whether to continue it (RunPresenter).
    PositionOptions options;
    options.JournalFile = std::filesystem::path(logFolder.toStdString()) / "identities.jsonl";
    station_.Configure(0, std::move(options));
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("QZ系列PLC系统程序下载工具(V3)"));
    setWindowIcon(ProgramIcon());

    QMenuBar* bar = menuBar();
    // A desktop's global menu shows only menus, not commands standing on the bar by themselves.
    bar->setNativeMenuBar(false);
    // A menu bar shows no tooltips of its own commands; they name the commands' keys.
    bar->installEventFilter(this);
    memFileOpen_ = AddCommand(bar, "memFileOpen", QStringLiteral("打开文件"),
                              QKeySequence(Qt::CTRL | Qt::Key_O));
    memDownSet_ = AddCommand(bar, "memDownSet", QStringLiteral("设置参数"),
                             QKeySequence(Qt::CTRL | Qt::Key_E));
    memDownLoad_ = AddCommand(bar, "memDownLoad", QStringLiteral("下载"), QKeySequence(Qt::Key_F5));
    connect(memFileOpen_, &QAction::triggered, this, &FrmMain::FileOpen);
    connect(memDownSet_, &QAction::triggered, this, &FrmMain::DownSet);
    connect(memDownLoad_, &QAction::triggered, this, &FrmMain::DownLoad);
    BuildWindowMenus();
    // The supervisor's figures of this station or the line (ReportWindow.cpp).
    reportAction_ = AddCommand(bar, "memReport", QString(), QKeySequence(Qt::CTRL | Qt::Key_Y));
    connect(reportAction_, &QAction::triggered, this, [this] { ShowReportWindow(this, session_); });
    BuildControllerMenu();

    txtMain_ = new LogView(this);
    txtMain_->setObjectName(QStringLiteral("txtMain"));
    // Nothing reads the view back and the next message replaces it, so typing would be lost.
    txtMain_->setReadOnly(true);
    txtMain_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    txtMain_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A dropped system file is for the window; the view takes no text.
    txtMain_->setAcceptDrops(false);
    txtMain_->viewport()->setAcceptDrops(false);
    setCentralWidget(txtMain_);
    setAcceptDrops(true);

    wakeTimer_ = new QTimer(this);
    wakeTimer_->setObjectName(QStringLiteral("RunWake"));
    wakeTimer_->setSingleShot(true);
    wakeTimer_->setTimerType(Qt::PreciseTimer);
    connect(wakeTimer_, &QTimer::timeout, this, &FrmMain::ServeRun);
    // A fast run judges a reply the moment it is there; a classic one takes the bytes at its
    // tick. The port may call this from inside its own calls: only the timer is armed here.
    port.SetOnReadable([this] {
        if (control_.FastRun()) wakeTimer_->start(0);
    });

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("DownloadProgress"));
    progressBar_->setRange(0, 100);
    progressBar_->setFixedWidth(160);
    bytesLabel_ = new QLabel(this);
    bytesLabel_->setObjectName(QStringLiteral("DownloadBytes"));
    timeLeftLabel_ = new QLabel(this);
    timeLeftLabel_->setObjectName(QStringLiteral("DownloadTimeLeft"));
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    logFolderLink_ = new QLabel(this);
    logFolderLink_->setObjectName(QStringLiteral("OpenLogFolder"));
    logFolderLink_->setTextFormat(Qt::RichText);
    logFolderLink_->setToolTip(runLog_.Folder());
    connect(logFolderLink_, &QLabel::linkActivated, this, [this] { OpenLogFolder(); });
    BuildStatusBar();

    session_.OnStateChanged = [this] { ShowState(); };
    control().SetOnStopped([this] {
        ShowProgress();
        ShowResult(true);
    });
    control().SetOnRunChanged([this](bool running) {
        runInMenu_ = running;
        if (running) RunBegins();
        ShowState();
    });
    recent_ = ReadRecentFiles(session_.settings);

    // root's station.ini: its keys win over the user's settings.
    release::UseStationSettings(session_,
                                release::LoadStationPolicy(release::DefaultStationPaths()));
    StartUp(session_, dialogs_);
    ShowState();

    // Room for the whole log, with the status bar's texts of the language read.
    resize(txtMain_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 90,
           menuBar()->sizeHint().height() + txtMain_->HeightForLines(kLogLines) +
               statusBar()->sizeHint().height());
}

FrmMain::~FrmMain() {
    ReleaseRun();
    session_.OnStateChanged = nullptr;
    session_.log.SetOnMessage(nullptr);
    control().SetOnStopped(nullptr);
    control().SetOnRunChanged(nullptr);
}

void FrmMain::ShowState() {
    const MenuState menu = MenuStateOf(session_, runInMenu_);
    if (!menu.WindowTitle.empty()) setWindowTitle(WindowTitleText(menu.WindowTitle));
    const FrmMainTexts& texts = session_.frmMain;
    if (!texts.memFileOpenCaption.empty()) ShowCaption(memFileOpen_, texts.memFileOpenCaption);
    if (!texts.memDownSetCaption.empty()) ShowCaption(memDownSet_, texts.memDownSetCaption);
    if (!menu.DownLoadCaption.empty()) ShowCaption(memDownLoad_, menu.DownLoadCaption);
    if (!texts.OpenLogFolder.empty()) {
        logFolderLink_->setText(
            QStringLiteral("<a href=\"#\">%1</a>").arg(Q(texts.OpenLogFolder).toHtmlEscaped()));
    }
    memFileOpen_->setEnabled(menu.FileOpenEnabled);
    memDownSet_->setEnabled(menu.DownSetEnabled);
    memDownLoad_->setEnabled(menu.DownLoadEnabled);
    if (memStation_ != nullptr) memStation_->setEnabled(!runInMenu_);
    ShowControllerMenu(menu.DownLoadEnabled && !runInMenu_);

    if (session_.dialog.Created && comFrm_ == nullptr) {
        comFrm_ = new ComFrm(session_, control(), dialogs_, this);
    }
    if (comFrm_ != nullptr) comFrm_->ShowState();
    ShowWindowTexts();
}

void FrmMain::SetStationCaption(const QString& caption) {
    if (memStation_ != nullptr) ShowCaption(memStation_, caption.toStdString());
}

void FrmMain::AddStationCommand(const QString& caption, std::function<void()> open) {
    memStation_ = AddCommand(menuBar(), "memStation", caption, QKeySequence(Qt::CTRL | Qt::Key_T));
    ShowCaption(memStation_, caption.toStdString());
    connect(memStation_, &QAction::triggered, this, [this, open = std::move(open)] {
        if (!control().Running()) open();
    });
    ShowState();
}

void FrmMain::ShowLog(std::string_view message) {
    const bool written = runLog_.Append(message);
    txtMain_->ShowText(LogViewText(session_.log.Text()));
    const QString text = WholeLogText(message);
    wholeLog_ += text;
    if (wholeLogWindow_ != nullptr) wholeLogWindow_->AddText(text);
    if (!written && !logWriteFailShown_) {
        // Once: a folder that cannot be written fails every message after this one too.
        logWriteFailShown_ = true;
        logWriteFailLabel_->SetFullText(Q(session_.frmMain.RunLogWriteFail) +
                                        runLog_.LastProblem());
        logWriteFailLabel_->show();
    }
}

void FrmMain::OpenLogFolder() {
    QDir().mkpath(runLog_.Folder());
    const QUrl url = QUrl::fromLocalFile(runLog_.Folder());
    if (urlOpener_) {
        if (!urlOpener_(url)) ShowLogFolderPath();
        return;
    }
    // xdg-open starts the desktop's file manager and fails when there is none; Qt would only
    // see that it started.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(url)) ShowLogFolderPath();
        return;
    }
    auto* process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus status) {
                process->deleteLater();
                if (status != QProcess::NormalExit || code != 0) ShowLogFolderPath();
            });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        ShowLogFolderPath();
    });
    process->start(opener, {url.toString()});
}

void FrmMain::ShowLogFolderPath() {
    // Without a file manager the path is the help: in a box that lets it be copied.
    dialogs_.ShowCopyableMessage(session_.frmMain.LogFolderIs + "\n" +
                                 runLog_.Folder().toStdString());
}

void FrmMain::FileOpen() {
    FileDialogRequest request{kFileDialogTitle, kFileDialogFilter,
                              InitialFolderOf(session_.InitPath), Q(session_.LastFileName)};
    // Cancel returns the name chosen last, as the dialog keeps it between uses.
    const std::optional<std::string> chosen = dialogs_.ChooseFile(this, request);
    OpenFile(chosen ? *chosen : session_.LastFileName);
}

void FrmMain::OpenFile(const std::string& path) {
    // A *.qzjob opens as a released job; a locked station opens nothing else.
    restoring_ = false;
    release::OpenForStation(session_, path,
                            release::LoadStationPolicy(release::DefaultStationPaths()), dialogs_);
    if (session_.status.FileUsable && session_.status.OpenedFileName == path) RememberFile(path);
}

void FrmMain::DownSet() {
    ShowSettingsDialog(session_);
    if (comFrm_ == nullptr) comFrm_ = new ComFrm(session_, control(), dialogs_, this);
    comFrm_->ShowState();
    comFrm_->ShowPortDevices();
    // Modal for the whole program, without a nested event loop: the timers are idle while the
    // command is available, and the window gets no input until the dialog hides.
    comFrm_->show();
    comFrm_->activateWindow();
    comFrm_->FocusFirstField();
}

void FrmMain::DownLoad() {
    const bool wasRunning = control().Running();
    if (!wasRunning) {
        // The station core plans the run (a released job's file checked before the port
        // opens, the controller's unfinished runs) and starts it; a backup
        // downloaded again keeps its bytes.
        station_.StartKind(0, RequestOf(restoring_ ? RunKind::Restore : RunKind::Download));
        if (const std::string& refusal = station_.at(0).LastRefusal(); !refusal.empty())
            dialogs_.ShowMessage(refusal);
    } else {
        station_.Stop(0);
    }
    if (!wasRunning && control().Running()) progress_.Start(control().clock().NowMs());
    ArmWake();
    ShowProgress();
}

std::string FrmMain::RunPresenter::ContinueUnfinished(std::size_t index,
                                                      const std::vector<InterruptedRun>& runs) {
    // The run stopped before its erase: the operator says which unfinished run this controller's
    // is, or none; a discard goes into the journal at once.
    return AskUnfinishedRun(window_.dialogs_, window_.session_.frmMain, window_.session_.comFrm,
                            runs, [this, index](const std::string& runId) {
                                return window_.station_.DiscardRun(index, runId);
                            });
}

void FrmMain::RunPresenter::StartDone(std::size_t, StartResult) {
    // A continued run starts from the core's answer, not from the download command.
    if (window_.control().Running() && window_.progressBar_ != nullptr)
        window_.progress_.Start(window_.control().clock().NowMs());
}

void FrmMain::ServeRun() {
    ++runServices_;
    // The progress line at most every 100 ms, and at the end: through the presenter.
    station_.Serve();
    ArmWake();
}

void FrmMain::ArmWake() {
    const std::int64_t now = control().clock().NowMs();
    const std::optional<std::int64_t> due = station_.DueMs(now);
    if (!due) {
        wakeTimer_->stop();
        return;
    }
    wakeTimer_->start(static_cast<int>(std::clamp<std::int64_t>(*due - now, 0, INT_MAX)));
}

void FrmMain::ShowProgress() {
    if (!control().Running()) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{progressBar_, bytesLabel_, timeLeftLabel_})
            w->hide();
        return;
    }
    if (ShowRunStep()) return;
    progress_.Update(control().ProgressDone(), control().ProgressTotal(),
                     control().clock().NowMs());
    const bool chinese = session_.language.IsChinese();
    progressBar_->setValue(progress_.Percent());
    bytesLabel_->setText(progress_.BytesText(chinese));
    timeLeftLabel_->setText(progress_.TimeLeftText(chinese));
    progressBar_->show();
    bytesLabel_->show();
    timeLeftLabel_->setVisible(!timeLeftLabel_->text().isEmpty());
}

void FrmMain::ReleaseRun() {
    // The program ends: the port and the file are let go as they are, nothing is logged.
    if (wakeTimer_ != nullptr) wakeTimer_->stop();
    control().Release();
}

void FrmMain::closeEvent(QCloseEvent* event) {
    if (control().Running()) {
        const FrmMainTexts& t = session_.frmMain;
        if (!dialogs_.Ask(t.CloseDuringRun, t.StopAndQuit, t.GoOn)) {
            event->ignore();
            return;
        }
        // The run goes on while the question stands, and may have ended meanwhile: the command
        // would then start a new one.
        if (control().Running()) DownLoad();
    }
    ReleaseRun();
    event->accept();
}

bool FrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menuBar() && event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (QAction* action = menuBar()->actionAt(help->pos())) {
            QToolTip::showText(help->globalPos(), action->toolTip(), menuBar(),
                               menuBar()->actionGeometry(action));
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void FrmMain::dragEnterEvent(QDragEnterEvent* event) {
    // Only while the file command is available: not during a run.
    if (memFileOpen_->isEnabled() && !DroppedSystemFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void FrmMain::dropEvent(QDropEvent* event) {
    const QString path = DroppedSystemFile(event->mimeData());
    if (!memFileOpen_->isEnabled() || path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    OpenFile(path.toStdString());
}

}  // namespace qz::app
