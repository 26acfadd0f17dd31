// The controller menu of the main window: looks at the controller that change nothing, and the
// restore of a kept firmware.
#include <QMenuBar>

#include "FrmMain.h"
#include "QtTranslations.h"
#include "config/Text.h"
#include "record/IdentityJournal.h"

namespace qz::app {

namespace {

// A language text as a menu shows it: an ampersand is text, not a mnemonic.
QString MenuText(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

void FrmMain::BuildControllerMenu() {
    controllerMenu_ = menuBar()->addMenu(QString());
    controllerMenu_->setObjectName(QStringLiteral("memController"));
    readControllerAction_ = controllerMenu_->addAction(QString());
    readControllerAction_->setObjectName(QStringLiteral("memReadController"));
    checkConnectionAction_ = controllerMenu_->addAction(QString());
    checkConnectionAction_->setObjectName(QStringLiteral("memCheckConnection"));
    restoreAction_ = controllerMenu_->addAction(QString());
    restoreAction_->setObjectName(QStringLiteral("memRestoreFirmware"));
    connect(readControllerAction_, &QAction::triggered, this, &FrmMain::ReadController);
    connect(checkConnectionAction_, &QAction::triggered, this, &FrmMain::CheckConnection);
    connect(restoreAction_, &QAction::triggered, this, &FrmMain::RestoreOldFirmware);
}

void FrmMain::ShowControllerMenu(bool downloadEnabled) {
    const FrmMainTexts& t = session_.frmMain;
    // The menu's title: the first command's words in the language read.
    controllerMenu_->setTitle(MenuText(t.ReadControllerCommand));
    readControllerAction_->setText(MenuText(t.ReadControllerCommand));
    checkConnectionAction_->setText(MenuText(t.CheckConnectionCommand));
    restoreAction_->setText(MenuText(t.RestoreCommand));
    // The looks need an accepted job, as a download does; the restore opens a file.
    readControllerAction_->setEnabled(downloadEnabled);
    checkConnectionAction_->setEnabled(downloadEnabled);
    restoreAction_->setEnabled(!runInMenu_);
}

void FrmMain::ReadController() {
    StartLook(RunKind::Inspect);
}

void FrmMain::CheckConnection() {
    StartLook(RunKind::Doctor);
}

void FrmMain::StartLook(RunKind kind) {
    if (control().Running()) return;
    RunRequest request;
    request.Kind = kind;
    request.SystemRoot = systemRoot_;
    station_.StartKind(0, request);
    if (control().Running()) progress_.Start(control().clock().NowMs());
    ArmWake();
    ShowProgress();
}

void FrmMain::RestoreOldFirmware() {
    if (control().Running()) return;
    const std::filesystem::path folder = DefaultIdentityJournalPath().parent_path() / "backups";
    FileDialogRequest request{kFileDialogTitle, kFileDialogFilter,
                              QString::fromStdString(folder.string()), QString()};
    const std::optional<std::string> chosen = dialogs_.ChooseFile(this, request);
    if (!chosen) return;
    OpenFile(*chosen);
    restoring_ = session_.status.FileUsable;
}

}  // namespace qz::app
