#include "UserDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <algorithm>

namespace qz::app {

namespace {

QWidget* BoxParent() {
    QWidget* parent = QApplication::activeModalWidget();
    return parent != nullptr ? parent : QApplication::activeWindow();
}

// A message box sizes itself to its text: a short text would cut the title in the frame.
void KeepTitleWhole(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    grid->addItem(new QSpacerItem(MessageBoxMinimumWidth(box, box.windowTitle()), 0,
                                  QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

int MessageBoxMinimumWidth(const QWidget& box, const QString& title) {
    // Frames draw titles in a bold face, often larger than the box's; the buttons and the icon
    // take about a title bar's height each.
    QFont font = box.font();
    font.setBold(true);
    const int titleWidth = QFontMetrics(font).horizontalAdvance(title) * 5 / 4;
    const int bar = std::max(box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box),
                             QFontMetrics(font).height() + 8);
    return titleWidth + 5 * bar;
}

void QtUserDialogs::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::Information, kProgramTitle, QString::fromStdString(text),
                    QMessageBox::Ok, BoxParent());
    // A message may hold a path, which may hold anything; it is never markup.
    box.setTextFormat(Qt::PlainText);
    KeepTitleWhole(box);
    box.exec();
}

void QtUserDialogs::ShowCopyableMessage(const std::string& text) {
    QMessageBox box(QMessageBox::Information, kProgramTitle, QString::fromStdString(text),
                    QMessageBox::Ok, BoxParent());
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    KeepTitleWhole(box);
    box.exec();
}

std::string QtUserDialogs::ChooseUnfinishedRun(const FrmMainTexts& texts,
                                               const ComFrmTexts& buttons,
                                               const UnfinishedRunRequest& request) {
    UnfinishedRunDialog dialog(texts, buttons, request, BoxParent());
    dialog.exec();
    return dialog.Chosen();
}

bool QtUserDialogs::Ask(const std::string& text, const std::string& yes, const std::string& no) {
    QMessageBox box(QMessageBox::Question, kProgramTitle, QString::fromStdString(text),
                    QMessageBox::NoButton, BoxParent());
    box.setTextFormat(Qt::PlainText);
    // Button texts come from the language files: an ampersand there is text.
    auto caption = [](const std::string& t) {
        return QString::fromStdString(t).replace(QLatin1Char('&'), QStringLiteral("&&"));
    };
    QPushButton* yesButton = box.addButton(caption(yes), QMessageBox::AcceptRole);
    yesButton->setObjectName(QStringLiteral("AskYes"));
    QPushButton* noButton = box.addButton(caption(no), QMessageBox::RejectRole);
    noButton->setObjectName(QStringLiteral("AskNo"));
    box.setDefaultButton(noButton);
    box.setEscapeButton(noButton);
    KeepTitleWhole(box);
    box.exec();
    return box.clickedButton() == yesButton;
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
