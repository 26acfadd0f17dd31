// The log file of the desktop program: every message of the message log, of every run, appended
// with a time stamp to one file per day. The window itself keeps only the last seventeen.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <string_view>

namespace qz::app {

class RunLog {
  public:
    // $XDG_STATE_HOME/qzdownsys, or ~/.local/state/qzdownsys when the variable is unset, empty
    // or not an absolute path.
    static QString DefaultFolder();

    explicit RunLog(
        QString folder,
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); });

    const QString& Folder() const { return folder_; }
    // The file of `day`: qzdownsys-YYYY-MM-DD.log in the folder.
    QString FileOf(const QDate& day) const;

    // Appends each non-empty line of `message` (any line ends, backspaces dropped) behind the
    // local time "YYYY-MM-DD hh:mm:ss.zzz"; the folder is made when missing. False when the file
    // could not be written; the next message tries again.
    bool Append(std::string_view message);
    // Why the last Append failed: the file and the system's words.
    const QString& LastProblem() const { return problem_; }

  private:
    QString folder_;
    std::function<QDateTime()> now_;
    QString problem_;
};

}  // namespace qz::app
