// The modal windows of the program (message boxes and the file dialog) behind one interface, so
// that tests can answer them without a window standing open.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "UnfinishedRunDialog.h"
#include "job/Session.h"

class QWidget;

namespace qz::app {

// The program's title: the title of every message box. (Not the application's display name, which
// the platform would append to every window title.)
inline const QString kProgramTitle = QStringLiteral("QZDownSys");

// Title and file type of the dialog that opens a system file.
inline const QString kFileDialogTitle = QStringLiteral("打开文件");
inline const QString kFileDialogFilter = QStringLiteral("系统文件(*.sys *.qzjob)");

struct FileDialogRequest {
    QString Title;
    QString Filter;
    QString InitialFolder;  // where the dialog starts when it has no file name yet
    QString FileName;       // the name chosen last; empty on first use
};

class UserDialogs : public Prompter {
  public:
    // A question with two answers; true for `yes`. Escape and the frame's close button answer
    // `no`, which is also the default button.
    virtual bool Ask(const std::string& text, const std::string& yes, const std::string& no) = 0;
    // A message whose text the user may select and copy (a path to paste elsewhere).
    virtual void ShowCopyableMessage(const std::string& text) { ShowMessage(text); }
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> ChooseFile(QWidget* parent,
                                                  const FileDialogRequest& request) = 0;
    // The choice among several unfinished downloads (UnfinishedRunDialog): the id of the run to
    // continue, empty when none is chosen (without a window to ask in, none is).
    virtual std::string ChooseUnfinishedRun(const FrmMainTexts& /*texts*/,
                                            const ComFrmTexts& /*buttons*/,
                                            const UnfinishedRunRequest& /*request*/) {
        return {};
    }
};

// The real windows: QMessageBox with an OK button only and QFileDialog.
class QtUserDialogs : public UserDialogs {
  public:
    void ShowMessage(const std::string& text) override;
    void ShowCopyableMessage(const std::string& text) override;
    bool Ask(const std::string& text, const std::string& yes, const std::string& no) override;
    std::optional<std::string> ChooseFile(QWidget* parent,
                                          const FileDialogRequest& request) override;
    std::string ChooseUnfinishedRun(const FrmMainTexts& texts, const ComFrmTexts& buttons,
                                    const UnfinishedRunRequest& request) override;
};

// The least width of a message box whose frame shows `title` whole, with the window buttons and
// the icon beside it, in the box's font.
int MessageBoxMinimumWidth(const QWidget& box, const QString& title);

// The folder a stored [PATH] InitPath stands for: the folder itself, or the folder of a file.
QString InitialFolderOf(const std::string& initPath);

}  // namespace qz::app
