/*
 * Turns each message into stamped lines and appends them to the file of the current day. Append
 * reads the clock once per message, so the stamps and the file's date agree even at midnight. The
 * file is opened anew for each message, so no handle is kept between calls.
 */
#include "RunLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace qz::app {

QString RunLog::DefaultFolder() {
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = !state.isEmpty() && QDir::isAbsolutePath(state)
                             ? state
                             : QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/qzdownsys"));
}

RunLog::RunLog(QString folder, std::function<QDateTime()> now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

QString RunLog::FileOf(const QDate& day) const {
    return folder_ + QStringLiteral("/qzdownsys-") + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".log");
}

bool RunLog::Append(std::string_view message) {
    QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    text.remove(QLatin1Char('\b'));
    static const QRegularExpression kLineEnd(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = text.split(kLineEnd, Qt::SkipEmptyParts);
    // A message of line ends and backspaces alone counts as success and makes neither folder nor
    // file.
    if (lines.isEmpty()) return true;

    const QDateTime now = now_();
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "));
    QByteArray out;
    for (const QString& line : lines) out += (stamp + line + QLatin1Char('\n')).toUtf8();
    if (!QDir().mkpath(folder_)) {
        problem_ = folder_;
        return false;
    }
    QFile file(FileOf(now.date()));
    // A short write fails like a failed open. A later success does not clear problem_, so it tells
    // something only after a false.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(out) != out.size()) {
        problem_ =
            file.fileName() + QStringLiteral(" (") + file.errorString() + QStringLiteral(")");
        return false;
    }
    return true;
}

}  // namespace qz::app
