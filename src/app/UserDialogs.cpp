#include "UserDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace qz::app {

void QtUserDialogs::ShowMessage(const std::string& text) {
    QWidget* parent = QApplication::activeModalWidget();
    if (parent == nullptr) parent = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Information, kProgramTitle, QString::fromStdString(text),
                    QMessageBox::Ok, parent);
    // A message may hold a path, which may hold anything; it is never markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<std::string> QtUserDialogs::ChooseFile(QWidget* parent,
                                                     const FileDialogRequest& request) {
    QFileDialog dialog(parent, request.Title, request.InitialFolder, request.Filter);
    dialog.setObjectName(QStringLiteral("CDFileOpen"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.FileName.isEmpty()) dialog.selectFile(request.FileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

QString InitialFolderOf(const std::string& initPath) {
    // The settings reader answers "1" for a missing key, which is no folder.
    if (initPath.empty() || initPath == "1") return {};
    const QFileInfo info(QString::fromStdString(initPath));
    if (info.isDir()) return info.absoluteFilePath();
    if (info.absoluteDir().exists()) return info.absolutePath();
    return {};
}

}  // namespace qz::app
