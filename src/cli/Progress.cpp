#include "Progress.h"

#include <cstdio>

namespace qz::cli {

void Progress::Update(std::int64_t done, std::int64_t total, std::int64_t nowMs) {
    done_ = done;
    total_ = total;
    nowMs_ = nowMs;
    if (!firstMs_ && done > 0) {
        firstMs_ = nowMs;
        firstDone_ = done;
    }
}

std::optional<std::int64_t> Progress::SecondsLeft() const {
    if (!firstMs_ || total_ <= 0) return std::nullopt;
    const std::int64_t elapsed = nowMs_ - *firstMs_;
    const std::int64_t gained = done_ - firstDone_;
    if (elapsed < 1000 || gained <= 0) return std::nullopt;
    const std::int64_t left = total_ - done_;
    return (left * elapsed / gained + 999) / 1000;
}

std::string Progress::Line() const {
    if (total_ <= 0) return {};
    char text[96];
    const int percent = static_cast<int>(done_ * 100 / total_);
    int n = std::snprintf(text, sizeof text, "%4d%%  %lld/%lld bytes", percent,
                          static_cast<long long>(done_), static_cast<long long>(total_));
    if (const auto left = SecondsLeft(); left && n > 0 && n < static_cast<int>(sizeof text)) {
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %lld:%02lld left",
                      static_cast<long long>(*left / 60), static_cast<long long>(*left % 60));
    }
    return text;
}

}  // namespace qz::cli
