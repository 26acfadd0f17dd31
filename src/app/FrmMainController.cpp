// The controller menu of the main window: looks at the controller that change nothing, and the
// restore of a kept firmware.
#include <QMenuBar>

#include "FrmMain.h"
#include "QtTranslations.h"
#include "bootmode/BootModeLink.h"
#include "bootmode/FlashReadLink.h"
#include "config/Text.h"
#include "executor/ConnectionDoctor.h"
#include "executor/RunPlanning.h"
#include "handshake/HandshakeLink.h"
#include "handshake/HandshakeVersionLink.h"
#include "ports/DeviceCheck.h"
#include "record/IdentityJournal.h"

namespace qz::app {

namespace {

const std::string kNewLine(kCrLf);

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
    // The run the window starts next: a download, unless a look was asked for this once.
    control().SetEngineFactory([this](const RunPlan& plan, LinkTexts texts,
                                      ImageSource& image) -> std::unique_ptr<LinkEngine> {
        const NextRun kind = std::exchange(nextRun_, NextRun::Download);
        if (kind == NextRun::Doctor)
            return std::make_unique<ConnectionDoctor>(plan, std::move(texts), image);
        if (kind == NextRun::Inspect && IsBootMode(plan.series))
            return std::make_unique<FlashReadLink>(plan, std::move(texts), image,
                                                   FlashReadRequest{});
        if (kind == NextRun::Inspect)
            return std::make_unique<HandshakeVersionLink>(plan, std::move(texts), image);
        if (IsBootMode(plan.series))
            return std::make_unique<BootModeLink>(plan, std::move(texts), image);
        return std::make_unique<HandshakeLink>(plan, std::move(texts), image);
    });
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
    StartLook(NextRun::Inspect);
}

void FrmMain::CheckConnection() {
    StartLook(NextRun::Doctor);
}

void FrmMain::StartLook(NextRun kind) {
    if (control().Running()) return;
    const FrmMainTexts& t = session_.frmMain;
    const std::string device = control().DeviceForPort(session_.job.ComPort);
    std::optional<RunPlan> plan = station_.LookPlan(0);
    if (!plan) return;
    if (kind == NextRun::Doctor) {
        // The system's checks first: the device is opened only when they pass.
        session_.log.AddMessage(t.DoctorStart + kNewLine);
        const DeviceCheck check = CheckDevice(systemRoot_, device, AccessIdentity::OfThisProcess());
        std::string found;
        DoctorCause cause = DoctorCause::Answers;
        switch (check.result) {
            case DeviceCheck::Result::Missing:
                found = t.DoctorDeviceMissing + device;
                cause = DoctorCause::DeviceMissing;
                break;
            case DeviceCheck::Result::NoPermission:
                found = t.DoctorPermissionDenied + check.Node + kNewLine +
                        (check.GroupNeedsNewLogin ? t.DoctorNewLogin + check.Group
                                                  : t.DoctorJoinGroup + check.Group + " $USER") +
                        kNewLine + t.DoctorUdevRule + UdevRuleFor(check.Group);
                cause = DoctorCause::NoPermission;
                break;
            case DeviceCheck::Result::Held:
                found = t.DoctorBusy + check.HeldBy + kNewLine + t.DoctorBusyWhat;
                cause = DoctorCause::DeviceBusy;
                break;
            case DeviceCheck::Result::Ready:
                break;
        }
        if (cause != DoctorCause::Answers) {
            session_.log.AddMessage(found + kNewLine + t.DoctorVerdict + DoctorCauseCode(cause) +
                                    kNewLine);
            return;
        }
        plan->FastLink = false;
    }
    nextRun_ = kind;
    station_.Start(0, *plan);
    nextRun_ = NextRun::Download;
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
