/*
 * Words the byte counts and the remaining seconds of the inherited estimate in Chinese or English.
 */
#include "RunProgress.h"

namespace qz::app {

QString RunProgress::BytesText(bool chinese) const {
    if (Total() <= 0) return chinese ? QStringLiteral("正在连接…") : QStringLiteral("Connecting…");
    const QString pattern =
        chinese ? QStringLiteral("%1 / %2 字节") : QStringLiteral("%1 / %2 bytes");
    return pattern.arg(Done()).arg(Total());
}

QString RunProgress::TimeLeftText(bool chinese) const {
    const auto seconds = SecondsLeft();
    if (!seconds) return {};
    // The seconds are padded to two digits: 65 gives 1:05. Minutes run on past 59, so 3700 gives
    // 61:40.
    const QString clock =
        QStringLiteral("%1:%2").arg(*seconds / 60).arg(*seconds % 60, 2, 10, QLatin1Char('0'));
    return chinese ? QStringLiteral("剩余约 %1").arg(clock)
                   : QStringLiteral("about %1 left").arg(clock);
}

}  // namespace qz::app
