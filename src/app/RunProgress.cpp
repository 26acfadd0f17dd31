#include "RunProgress.h"

#include <algorithm>

namespace qz::app {

void RunProgress::Start(std::int64_t nowMs) {
    done_ = 0;
    total_ = 0;
    now_ = nowMs;
    firstMs_.reset();
    firstDone_ = 0;
}

void RunProgress::Update(std::int64_t done, std::int64_t total, std::int64_t nowMs) {
    total_ = std::max<std::int64_t>(total, 0);
    done_ = std::clamp<std::int64_t>(done, 0, total_);
    now_ = nowMs;
    if (!firstMs_ && done_ > 0) {
        firstMs_ = nowMs;
        firstDone_ = done_;
    }
}

int RunProgress::Percent() const {
    if (total_ <= 0) return 0;
    return static_cast<int>(done_ * 100 / total_);
}

std::optional<std::int64_t> RunProgress::SecondsLeft() const {
    if (!firstMs_) return std::nullopt;
    const std::int64_t elapsedMs = now_ - *firstMs_;
    const std::int64_t bytes = done_ - firstDone_;
    if (elapsedMs < 1000 || bytes <= 0) return std::nullopt;
    const std::int64_t left = total_ - done_;
    // Rounded up: "0:00 left" while bytes remain would look stuck.
    return (left * elapsedMs + bytes * 1000 - 1) / (bytes * 1000);
}

QString RunProgress::BytesText(bool chinese) const {
    if (total_ <= 0) return chinese ? QStringLiteral("正在连接…") : QStringLiteral("Connecting…");
    const QString pattern =
        chinese ? QStringLiteral("%1 / %2 字节") : QStringLiteral("%1 / %2 bytes");
    return pattern.arg(done_).arg(total_);
}

QString RunProgress::TimeLeftText(bool chinese) const {
    const auto seconds = SecondsLeft();
    if (!seconds) return {};
    const QString clock =
        QStringLiteral("%1:%2").arg(*seconds / 60).arg(*seconds % 60, 2, 10, QLatin1Char('0'));
    return chinese ? QStringLiteral("剩余约 %1").arg(clock)
                   : QStringLiteral("about %1 left").arg(clock);
}

}  // namespace qz::app
