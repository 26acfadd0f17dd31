#include "Progress.h"

#include <cstdio>

namespace qz::cli {

std::string Progress::Line() const {
    if (Total() <= 0) return {};
    char text[96];
    int n = std::snprintf(text, sizeof text, "%4d%%  %lld/%lld bytes", Percent(),
                          static_cast<long long>(Done()), static_cast<long long>(Total()));
    if (const auto left = SecondsLeft(); left && n > 0 && n < static_cast<int>(sizeof text)) {
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %lld:%02lld left",
                      static_cast<long long>(*left / 60), static_cast<long long>(*left % 60));
    }
    return text;
}

}  // namespace qz::cli
