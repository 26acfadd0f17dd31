#include "FrmMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>

#include "ComFrm.h"
#include "job/OpenSystemFile.h"
#include "job/RunMenu.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"

namespace qz::app {

namespace {

constexpr int kTickMs = 100;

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

QAction* AddCommand(QMenuBar* bar, const char* name, const QString& caption) {
    QAction* action = bar->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

QTimer* MakeTimer(QObject* parent, const char* name) {
    auto* timer = new QTimer(parent);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(kTickMs);
    timer->setTimerType(Qt::PreciseTimer);
    return timer;
}

}  // namespace

QString LogViewText(const std::string& logText) {
    QString text = Q(logText);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // The label of the file line is followed by two backspaces, which have no glyph: a font
    // shows them as boxes.
    text.remove(QLatin1Char('\b'));
    return text;
}

void FrmMain::WindowTimers::WakeAt(std::optional<std::int64_t> atMs) {
    if (wake == nullptr) return;
    if (!atMs) {
        wake->stop();
        return;
    }
    wake->start(static_cast<int>(std::max<std::int64_t>(*atMs - clock_.NowMs(), 0)));
}

void FrmMain::WindowTimers::SetTimerEnabled(Timer timer, bool enabled) {
    QTimer* t = timer == Timer::QZ124CommTime ? qz124 : qz68;
    if (t == nullptr) return;
    if (enabled) {
        if (!t->isActive()) t->start();
    } else {
        t->stop();
    }
}

FrmMain::FrmMain(Session& session, SerialPort& port, Clock& clock, DeviceProbe& probe,
                 UserDialogs& dialogs, QWidget* parent)
    : QMainWindow(parent),
      session_(session),
      dialogs_(dialogs),
      timers_(clock),
      control_(session, port, clock, timers_, probe) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("QZ系列PLC系统程序下载工具(V3)"));

    QMenuBar* bar = menuBar();
    // A desktop's global menu shows only menus, not commands standing on the bar by themselves.
    bar->setNativeMenuBar(false);
    memFileOpen_ = AddCommand(bar, "memFileOpen", QStringLiteral("打开文件"));
    memDownSet_ = AddCommand(bar, "memDownSet", QStringLiteral("设置参数"));
    memDownLoad_ = AddCommand(bar, "memDownLoad", QStringLiteral("下载"));
    connect(memFileOpen_, &QAction::triggered, this, &FrmMain::FileOpen);
    connect(memDownSet_, &QAction::triggered, this, &FrmMain::DownSet);
    connect(memDownLoad_, &QAction::triggered, this, &FrmMain::DownLoad);

    txtMain_ = new QPlainTextEdit(this);
    txtMain_->setObjectName(QStringLiteral("txtMain"));
    // Nothing reads the view back and the next message replaces it, so typing would be lost.
    txtMain_->setReadOnly(true);
    txtMain_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    txtMain_->setLineWrapMode(QPlainTextEdit::NoWrap);
    setCentralWidget(txtMain_);

    uvNo_ = new QLineEdit(this);
    uvNo_->setObjectName(QStringLiteral("UvNo"));
    uvNo_->hide();

    timers_.qz124 = MakeTimer(this, "QZ124CommTime");
    timers_.qz68 = MakeTimer(this, "QZ68CommTime");
    connect(timers_.qz124, &QTimer::timeout, this, [this] { TimerTick(Timer::QZ124CommTime); });
    connect(timers_.qz68, &QTimer::timeout, this, [this] { TimerTick(Timer::QZ68CommTime); });
    timers_.wake = new QTimer(this);
    timers_.wake->setObjectName(QStringLiteral("PauseEnd"));
    timers_.wake->setSingleShot(true);
    timers_.wake->setTimerType(Qt::PreciseTimer);
    connect(timers_.wake, &QTimer::timeout, this, &FrmMain::PauseEnded);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("DownloadProgress"));
    progressBar_->setRange(0, 100);
    progressBar_->setFixedWidth(160);
    bytesLabel_ = new QLabel(this);
    bytesLabel_->setObjectName(QStringLiteral("DownloadBytes"));
    timeLeftLabel_ = new QLabel(this);
    timeLeftLabel_->setObjectName(QStringLiteral("DownloadTimeLeft"));
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->addPermanentWidget(bytesLabel_);
    statusBar()->addPermanentWidget(progressBar_);
    statusBar()->addPermanentWidget(timeLeftLabel_);
    for (QWidget* w : std::initializer_list<QWidget*>{progressBar_, bytesLabel_, timeLeftLabel_})
        w->hide();

    // Room for the whole log: seventeen messages, a few of which bring an empty line.
    const int logHeight = txtMain_->fontMetrics().lineSpacing() * 21 + 2 * txtMain_->frameWidth();
    resize(txtMain_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 90,
           menuBar()->sizeHint().height() + logHeight + statusBar()->sizeHint().height());

    session_.OnStateChanged = [this] { ShowState(); };
    session_.log.SetOnMessage([this](std::string_view) { ShowLog(); });
    control().SetOnStopped([this] { ShowProgress(); });
    control().SetOnRunChanged([this](bool running) { ShowRunInMenu(session_, running); });

    StartUp(session_, dialogs_);
    uvNo_->setText(QStringLiteral("Valdrin(V7)"));
    ShowState();
}

FrmMain::~FrmMain() {
    ReleaseRun();
    session_.OnStateChanged = nullptr;
    session_.log.SetOnMessage(nullptr);
    control().SetOnStopped(nullptr);
    control().SetOnRunChanged(nullptr);
}

QTimer* FrmMain::timer(Timer timer) const {
    return timer == Timer::QZ124CommTime ? timers_.qz124 : timers_.qz68;
}

void FrmMain::ShowState() {
    const MenuState& menu = session_.menu;
    if (!menu.WindowTitle.empty()) setWindowTitle(WindowTitleText(menu.WindowTitle));
    if (!session_.frmMain.memFileOpenCaption.empty())
        memFileOpen_->setText(ActionText(session_.frmMain.memFileOpenCaption));
    if (!session_.frmMain.memDownSetCaption.empty())
        memDownSet_->setText(ActionText(session_.frmMain.memDownSetCaption));
    if (!menu.DownLoadCaption.empty()) memDownLoad_->setText(ActionText(menu.DownLoadCaption));
    memFileOpen_->setEnabled(menu.FileOpenEnabled);
    memDownSet_->setEnabled(menu.DownSetEnabled);
    memDownLoad_->setEnabled(menu.DownLoadEnabled);

    if (session_.dialog.Created && comFrm_ == nullptr) {
        comFrm_ = new ComFrm(session_, control(), dialogs_, this);
    }
    if (comFrm_ != nullptr) comFrm_->ShowState();
}

void FrmMain::ShowLog() {
    txtMain_->setPlainText(LogViewText(session_.log.Text()));
    txtMain_->moveCursor(QTextCursor::End);
    txtMain_->horizontalScrollBar()->setValue(0);
    txtMain_->verticalScrollBar()->setValue(txtMain_->verticalScrollBar()->maximum());
}

void FrmMain::FileOpen() {
    FileDialogRequest request{kFileDialogTitle, kFileDialogFilter,
                              InitialFolderOf(session_.InitPath), Q(session_.LastFileName)};
    // Cancel returns the name chosen last, as the dialog keeps it between uses.
    const std::optional<std::string> chosen = dialogs_.ChooseFile(this, request);
    OpenSystemFile(session_, chosen ? *chosen : session_.LastFileName, dialogs_);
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
}

void FrmMain::DownLoad() {
    const bool wasRunning = control().Running();
    control().DownloadCommand();
    if (!wasRunning && control().Running()) progress_.Start(control().clock().NowMs());
    ShowProgress();
}

void FrmMain::TimerTick(Timer timer) {
    control().Tick(timer);
    if (control().Running()) ShowProgress();
}

void FrmMain::PauseEnded() {
    control().WakeUp();
    if (control().Running()) ShowProgress();
}

void FrmMain::ShowProgress() {
    if (!control().Running()) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{progressBar_, bytesLabel_, timeLeftLabel_})
            w->hide();
        return;
    }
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
    control().Release();
}

void FrmMain::closeEvent(QCloseEvent* event) {
    ReleaseRun();
    event->accept();
}

}  // namespace qz::app
