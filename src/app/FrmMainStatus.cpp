// The main window's additions beside the classic window: the language and recent-file menus,
// the whole log, and the status bar's port, mode, run step and result.
#include <QAction>
#include <QActionGroup>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "ComFrm.h"
#include "ElidedLabel.h"
#include "FrmMain.h"
#include "LogView.h"
#include "RecentFiles.h"
#include "ReportWindow.h"
#include "WholeLog.h"
#include "config/Language.h"
#include "job/StartUp.h"
#include "ports/PortListing.h"
#include "record/RunRecord.h"

namespace qz::app {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Qt takes a single "&" in a menu text for the mark of a shortcut key and does not draw it;
// doubled, it shows as one. "Q&A" goes in as "Q&&A" and reads "Q&A".
QString MenuText(const std::string& text) {
    return Q(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A connect without an answer for this long brings the hint on cable, port and download mode.
constexpr std::int64_t kNoAnswerHintMs = 10000;

// ShowResult puts the background colour into %1. The text is white, so that colour has to be dark.
const QString kResultStyle =
    QStringLiteral("QLabel { padding: 0 6px; color: white; background: %1; }");
// Pale on purpose: LogView::SetBand draws black text on these, while the two dark colours below
// stand behind the white text of the result label.
const QColor kFinishedBand(0xC8, 0xEE, 0xC8);
const QColor kStoppedBand(0xF6, 0xC8, 0xC8);
const QString kFinishedColour = QStringLiteral("#2e7d32");
const QString kStoppedColour = QStringLiteral("#c62828");
const QString kHintStyle = QStringLiteral("QLabel { color: #b45309; }");

}  // namespace

// With the pattern "%1/%2" and the values "%2" and "7" the result is "%2/7": what a value brings
// in is appended to `out` and never scanned again.
QString FillIn(const QString& pattern, const QStringList& values) {
    // One pass, so that a value holding "%2" stays as it is; a language file's text may lack a
    // place, or hold a "%" of its own.
    QString out;
    out.reserve(pattern.size());
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('%') && i + 1 < pattern.size() && pattern[i + 1] >= QLatin1Char('1') &&
            pattern[i + 1] <= QLatin1Char('9')) {
            // Only one digit counts: "%1" gives index 0 and "%9" index 8, and "%10" is the first
            // value followed by a "0".
            const qsizetype n = pattern[i + 1].unicode() - '1';
            if (n < values.size()) {
                out += values[n];
                // Steps onto the digit; the loop's own step then passes it.
                ++i;
                continue;
            }
        }
        // A "%" whose number has no value lands here by itself, and its digit follows as an
        // ordinary character in the next round.
        out += c;
    }
    return out;
}

QString WholeLogText(std::string_view message) {
    QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    // The pairs go first: if the lone "\r" were replaced before them, each "\r\n" would become two
    // line ends and show an empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.remove(QLatin1Char('\b'));
    return text;
}

QString DeviceText(const std::string& device, const std::string& description) {
    if (description.empty()) return Q(device);
    return Q(device) + QStringLiteral(" (") + Q(description) + QStringLiteral(")");
}

// Makes the menus without titles; ShowWindowTexts fills them in and does so again after a language
// change. It has to run before ShowWindowTexts and ShowRecentFiles, which use these pointers
// unchecked.
void FrmMain::BuildWindowMenus() {
    QMenuBar* bar = menuBar();
    recentMenu_ = bar->addMenu(QString());
    recentMenu_->setObjectName(QStringLiteral("memRecent"));
    wholeLogAction_ = bar->addAction(QString());
    wholeLogAction_->setObjectName(QStringLiteral("memWholeLog"));
    connect(wholeLogAction_, &QAction::triggered, this, &FrmMain::ShowWholeLog);
    languageMenu_ = bar->addMenu(QString());
    languageMenu_->setObjectName(QStringLiteral("memLanguage"));
    // An action group is exclusive by default, so checking one language unchecks the other.
    auto* group = new QActionGroup(this);
    // Each language by its own name, so that it is found whichever language is shown.
    chineseAction_ = languageMenu_->addAction(QStringLiteral("中文"));
    chineseAction_->setObjectName(QStringLiteral("memChinese"));
    englishAction_ = languageMenu_->addAction(QStringLiteral("English"));
    englishAction_->setObjectName(QStringLiteral("memEnglish"));
    for (QAction* action : {chineseAction_, englishAction_}) {
        action->setCheckable(true);
        group->addAction(action);
    }
    // `triggered` comes from the user's choice and not from setChecked, so the ticks
    // ShowWindowTexts sets do not lead back into SetLanguage.
    connect(chineseAction_, &QAction::triggered, this, [this] { SetLanguage(true); });
    connect(englishAction_, &QAction::triggered, this, [this] { SetLanguage(false); });
}

void FrmMain::BuildStatusBar() {
    // One row of its own in the bar: the port and mode give up width first, with the whole text
    // in their tooltip, so nothing is drawn over anything at any width.
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("StatusPanel"));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    placeLabel_ = new ElidedLabel(panel);
    placeLabel_->setObjectName(QStringLiteral("RunPlace"));
    logWriteFailLabel_ = new ElidedLabel(panel);
    logWriteFailLabel_->setObjectName(QStringLiteral("LogWriteFail"));
    logWriteFailLabel_->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    logWriteFailLabel_->hide();
    storeFailLabel_ = new ElidedLabel(panel);
    storeFailLabel_->setObjectName(QStringLiteral("RunStoreFail"));
    storeFailLabel_->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    storeFailLabel_->hide();
    resultLabel_ = new QLabel(panel);
    resultLabel_->setObjectName(QStringLiteral("RunResult"));
    resultLabel_->setTextFormat(Qt::PlainText);
    resultLabel_->hide();
    bytesLabel_->setParent(panel);
    progressBar_->setParent(panel);
    timeLeftLabel_->setParent(panel);
    logFolderLink_->setParent(panel);
    progressBar_->setFixedWidth(140);
    row->addWidget(placeLabel_, 2);
    row->addWidget(logWriteFailLabel_, 1);
    row->addWidget(storeFailLabel_, 1);
    row->addWidget(bytesLabel_);
    row->addWidget(progressBar_);
    row->addWidget(timeLeftLabel_);
    row->addWidget(resultLabel_);
    row->addWidget(logFolderLink_);
    statusBar()->addWidget(panel, 1);
    for (QWidget* w : std::initializer_list<QWidget*>{progressBar_, bytesLabel_, timeLeftLabel_})
        w->hide();
}

void FrmMain::ShowWindowTexts() {
    const FrmMainTexts& t = session_.frmMain;
    // What the menu shows: the executor reports a run's end before it has quite let go.
    const bool running = runInMenu_;
    if (!t.RecentFilesMenu.empty()) recentMenu_->setTitle(MenuText(t.RecentFilesMenu));
    if (!t.WholeLogCommand.empty()) wholeLogAction_->setText(MenuText(t.WholeLogCommand));
    if (!t.LanguageMenu.empty()) languageMenu_->setTitle(MenuText(t.LanguageMenu));
    reportAction_->setText(MenuText(ReadReportTexts(session_.language).Command.toStdString()));
    const bool chinese = session_.language.IsChinese();
    chineseAction_->setChecked(chinese);
    englishAction_->setChecked(!chinese);
    // A run keeps the texts it started with; the language waits for its end.
    languageMenu_->setEnabled(!running);
    ShowRecentFiles();
    if (wholeLogWindow_ != nullptr)
        wholeLogWindow_->SetTexts(Q(t.WholeLogTitle), Q(t.WholeLogFind));
    ShowPlace();
}

// Builds the text in `placeText_` and leaves it to ShowHint whether that or the hint is shown, so
// the place is ready when the hint goes. A simulated model wins over the port, and port 0 counts
// as no port chosen.
void FrmMain::ShowPlace() {
    const FrmMainTexts& t = session_.frmMain;
    const Job& job = session_.job;
    QString where;
    if (!simulatedModel_.empty()) {
        where = FillIn(Q(t.SimulationLabel), {Q(simulatedModel_)});
    } else if (job.ComPort == 0) {
        where = Q(t.StatusNoPort);
    } else {
        const std::string device = control().DeviceForPort(job.ComPort);
        // Asks the system on every call, so the repeated looks during a run go through ShowHint,
        // which uses the stored text. With no description found, the device stands alone.
        const auto info = DescribeSerialDevice(systemRoot_, device);
        where = QStringLiteral("COM%1: ").arg(job.ComPort) +
                DeviceText(device, info ? info->Description : std::string());
    }
    where += QStringLiteral(" \u00B7 ") + Q(job.FastLink ? t.ModeFast : t.ModeClassic);
    // The handshake series has no read-back.
    if (job.Verify && job.SeriesCode != 3) where += QStringLiteral(" \u00B7 ") + Q(t.ModeVerify);
    placeText_ = where;
    ShowHint();
}

// The hint needs a running engine that is still connecting 10000 ms after `runStartMs_`: a run
// begun at 5000 gets it from 15000 on. Once the phase moves on, the next call brings the place
// back.
void FrmMain::ShowHint() {
    const bool hint = control().Running() && control().engine() != nullptr &&
                      control().engine()->Phase() == RunPhase::Connecting &&
                      control().clock().NowMs() - runStartMs_ >= kNoAnswerHintMs;
    // ShowRunStep calls this each time, so an unchanged label is left alone. The text is compared
    // as well as the flag, because a new language or port changes the words while the flag stays
    // the same.
    if (hint == hintShown_ &&
        placeLabel_->FullText() == (hint ? Q(session_.frmMain.NoAnswerHint) : placeText_))
        return;
    hintShown_ = hint;
    placeLabel_->setStyleSheet(hint ? kHintStyle : QString());
    placeLabel_->SetFullText(hint ? Q(session_.frmMain.NoAnswerHint) : placeText_);
}

// True means the labels and the bar are already set for this step. False, with no engine, in
// another phase or with nothing to verify yet, leaves them to the caller.
bool FrmMain::ShowRunStep() {
    const LinkEngine* engine = control().engine();
    if (engine == nullptr) return false;
    const FrmMainTexts& t = session_.frmMain;
    const std::int64_t now = control().clock().NowMs();
    const RunPhase phase = engine->Phase();
    ShowHint();
    if (phase == RunPhase::Connecting) {
        // Whole seconds, rounded down: 3999 ms shows as 3. The attempts shown start at 1, even
        // before the engine has counted one.
        const std::int64_t seconds = (now - runStartMs_) / 1000;
        bytesLabel_->setText(FillIn(
            Q(t.ConnectingStatus),
            {QString::number(seconds), QString::number(std::max(engine->ConnectAttempts(), 1))}));
        // Nothing is done yet: the room of the bar goes to the hint.
        progressBar_->setValue(0);
        progressBar_->hide();
        bytesLabel_->show();
        timeLeftLabel_->hide();
        return true;
    }
    if (phase == RunPhase::Verifying && engine->VerifyTotal() > 0) {
        // The read-back has a rate of its own: its estimate starts with it.
        if (!verifyStarted_) {
            // Started once per run, at the first look that has a total; starting it at each look
            // would throw away the time the estimate rests on. RunBegins clears the flag for the
            // next run.
            verifyProgress_.Start(now);
            verifyStarted_ = true;
        }
        verifyProgress_.Update(engine->VerifyDone(), engine->VerifyTotal(), now);
        const bool chinese = session_.language.IsChinese();
        progressBar_->setValue(verifyProgress_.Percent());
        bytesLabel_->setText(
            FillIn(Q(t.VerifyingStatus), {QString::number(verifyProgress_.Percent())}));
        timeLeftLabel_->setText(verifyProgress_.TimeLeftText(chinese));
        progressBar_->show();
        bytesLabel_->show();
        timeLeftLabel_->setVisible(!timeLeftLabel_->text().isEmpty());
        return true;
    }
    return false;
}

void FrmMain::RunBegins() {
    runStartMs_ = control().clock().NowMs();
    verifyStarted_ = false;
    resultLabel_->hide();
    txtMain_->ClearBand();
    // The log file records where and how the run goes, and which file it writes.
    const FrmMainTexts& t = session_.frmMain;
    const Job& job = session_.job;
    const std::string device = control().DeviceForPort(job.ComPort);
    const auto info = DescribeSerialDevice(systemRoot_, device);
    const QString where = QStringLiteral("COM%1 ").arg(job.ComPort) +
                          DeviceText(device, info ? SerialDeviceSummary(*info) : std::string());
    const auto sha = FileSha256(job.DownloadFileName);
    const bool verify = job.Verify && job.SeriesCode != 3;
    const QString line =
        FillIn(Q(t.RunLogStart),
               {where, Q(job.FastLink ? t.SwitchOn : t.SwitchOff),
                Q(verify ? t.SwitchOn : t.SwitchOff), sha ? Q(*sha) : QStringLiteral("-")});
    runLog_.Append(line.toStdString());
    // The whole log names the device knocked on as well; the message log stays the classic one.
    const QString named = line + QLatin1Char('\n');
    wholeLog_ += named;
    if (wholeLogWindow_ != nullptr) wholeLogWindow_->AddText(named);
}

void FrmMain::ShowResult(bool band) {
    const auto outcome = control().LastOutcome();
    if (!outcome || (!band && resultLabel_->isHidden())) return;
    const FrmMainTexts& t = session_.frmMain;
    const bool finished = *outcome == Outcome::Finished;
    const std::string* text = &t.ResultFailed;
    switch (*outcome) {
        case Outcome::Finished:
            text = &t.ResultFinished;
            break;
        case Outcome::StoppedByUser:
            text = &t.ResultStopped;
            break;
        case Outcome::Refused:
            text = &t.ResultRefused;
            break;
        case Outcome::TimedOut:
            text = &t.ResultTimedOut;
            break;
        case Outcome::PortLost:
            text = &t.ResultPortLost;
            break;
        case Outcome::Failed:
            break;
    }
    // How long the run took, beside its result: the log's end line stays the classic one.
    if (band) runMs_ = control().clock().NowMs() - runStartMs_;
    const std::int64_t seconds = std::max<std::int64_t>(0, runMs_) / 1000;
    resultLabel_->setText(
        Q(*text) +
        QStringLiteral(" · %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0')));
    resultLabel_->setToolTip(Q(control().LastStopMessage()));
    resultLabel_->setStyleSheet(kResultStyle.arg(finished ? kFinishedColour : kStoppedColour));
    resultLabel_->show();
    // The band marks the stop message, the reason, not a note logged behind it.
    if (band) {
        const std::string& stop = control().LastStopMessage();
        const auto first = stop.find_first_not_of("\r\n");
        const auto end = first == std::string::npos ? first : stop.find_first_of("\r\n", first);
        txtMain_->SetBand(
            finished ? kFinishedBand : kStoppedBand,
            first == std::string::npos ? QString() : Q(stop.substr(first, end - first)));
    }
    ShowHint();
}

// The window is made and filled on first use and only brought forward later, not filled again
// here. It must survive being closed, since the pointer is used again as it is.
void FrmMain::ShowWholeLog() {
    if (wholeLogWindow_ == nullptr) {
        wholeLogWindow_ = new WholeLogWindow(this);
        const FrmMainTexts& t = session_.frmMain;
        wholeLogWindow_->SetTexts(Q(t.WholeLogTitle), Q(t.WholeLogFind));
        wholeLogWindow_->ShowText(wholeLog_);
    }
    wholeLogWindow_->show();
    wholeLogWindow_->raise();
    wholeLogWindow_->activateWindow();
}

void FrmMain::SetSystemRoot(std::filesystem::path root) {
    systemRoot_ = std::move(root);
    ShowPlace();
}

// An empty `model` brings the port's own text back.
void FrmMain::SetSimulation(const std::string& model) {
    simulatedModel_ = model;
    ShowPlace();
}

// Everything that can fail comes first, so a refused file leaves the session and the settings
// untouched. After that the order matters: the texts are read from the new language, and the
// window is redrawn from those texts.
void FrmMain::SetLanguage(bool chinese) {
    if (control().Running()) return;
    const std::string file(chinese ? kChineseLanguageFile : kEnglishLanguageFile);
    // A file that cannot be used is said as the start-up says it, and the language stays.
    const std::vector<std::filesystem::path>& folders = session_.Paths.LanguageFolders;
    const LanguageFileCheck check = CheckLanguageFile(folders, file);
    if (check.Result != LanguageFileCheck::Kind::Usable) {
        dialogs_.ShowMessage(LanguageFileWarning(check, folders, file, session_.frmMain));
        ShowWindowTexts();
        return;
    }
    Language language(session_.Paths.LanguageFolderFor(file), file);
    session_.settings.WriteSetting("Language", "Language", chinese ? "chinese" : "english");
    session_.job.LanguageFile = file;
    session_.language = language;
    session_.frmMain = FrmMainReadLanguageInitFile(session_.language);
    if (session_.dialog.Created) session_.comFrm = ComFrmReadLanguageInitFile(session_.language);
    if (onLanguageChanged_) onLanguageChanged_(chinese);
    ShowState();
    // Rewords the last result without putting a band on the log again.
    ShowResult(false);
}

// The menu is built anew each time because its actions hold positions, not paths. Whoever changes
// `recent_` must call this afterwards, or an entry would open another file than it names.
void FrmMain::ShowRecentFiles() {
    recentMenu_->clear();
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const QString path = Q(recent_[i]);
        // The digit after "&" is the entry's shortcut key. The path goes in last, so a "%1" or
        // "%2" within a file's name is not taken for a place.
        QAction* action = recentMenu_->addAction(QStringLiteral("&%1  %2").arg(i + 1).arg(
            QString(path).replace(QLatin1Char('&'), QStringLiteral("&&"))));
        action->setObjectName(QStringLiteral("memRecent%1").arg(i + 1));
        action->setToolTip(path);
        connect(action, &QAction::triggered, this, [this, i] { OpenRecent(static_cast<int>(i)); });
    }
    recentMenu_->setEnabled(!recent_.empty() && !runInMenu_);
}

void FrmMain::RememberFile(const std::string& path) {
    recent_ = WithRecentFile(recent_, path);
    StoreRecentFiles(session_.settings, recent_);
    ShowRecentFiles();
}

void FrmMain::OpenPath(const QString& path) {
    // Other kinds of document get their own opening here, chosen by the suffix.
    OpenFile(QFileInfo(path).absoluteFilePath().toStdString());
}

void FrmMain::OpenRecent(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= recent_.size() || control().Running())
        return;
    // A copy, not a reference: `recent_` is replaced below while the path is still needed for the
    // message.
    const std::string path = recent_[static_cast<std::size_t>(index)];
    std::error_code ec;
    // With `ec` a failing look-up does not throw; it counts as missing, and so does a path that is
    // now a folder.
    if (!std::filesystem::is_regular_file(path, ec)) {
        recent_ = WithoutRecentFile(recent_, path);
        StoreRecentFiles(session_.settings, recent_);
        ShowRecentFiles();
        dialogs_.ShowMessage(session_.frmMain.RecentFileMissing + path);
        return;
    }
    OpenPath(Q(path));
}

void FrmMain::ShowStoreProblem() {
    // The window's run has no record file: what went wrong is its store row's.
    const std::string& problem = station_.at(0).RecordError();
    if (problem.empty()) {
        storeFailLabel_->hide();
        return;
    }
    if (storeFailLabel_->FullText().isEmpty() || storeFailLabel_->isHidden())
        std::cerr << "qzdownsys: " << problem << std::endl;
    storeFailLabel_->SetFullText(Q(session_.frmMain.RunStoreFail) + Q(problem));
    storeFailLabel_->setToolTip(storeFailLabel_->FullText());
    storeFailLabel_->show();
}

}  // namespace qz::app
