/*
 * Formats one controller's progress as text and redraws a block of such lines in place on standard
 * error. Each redraw leaves the cursor on the row below the block, so the size of shown_ is how
 * far Show and Wipe must move up before they write.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace qz::cli {

std::string Progress::Line() const {
    if (Total() <= 0) return {};
    char text[96];
    int n = std::snprintf(text, sizeof text, "%4d%%  %lld/%lld bytes", Percent(),
                          static_cast<long long>(Done()), static_cast<long long>(Total()));
    // With 95 seconds left this appends 1:35. The bounds on n keep the remaining size from
    // wrapping around after a failed or cut first part.
    if (const auto left = SecondsLeft(); left && n > 0 && n < static_cast<int>(sizeof text)) {
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %lld:%02lld left",
                      static_cast<long long>(*left / 60), static_cast<long long>(*left % 60));
    }
    return text;
}

}  // namespace qz::cli

namespace qz::cli {

ProgressBlock::ProgressBlock()
    : enabled_(::isatty(STDERR_FILENO) == 1),
      sharesTerminal_(enabled_ && ::isatty(STDOUT_FILENO) == 1) {}

void ProgressBlock::Show(const std::vector<std::string>& lines) {
    if (!enabled_ || lines == shown_) return;
    std::string out;
    // Back to the first line of the block, then every line anew.
    if (!shown_.empty()) out += "\033[" + std::to_string(shown_.size()) + "F";
    for (const std::string& line : lines) out += "\r\033[K" + line + "\n";
    // Clears the rows left over when the earlier block had more lines.
    out += "\033[J";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_ = lines;
}

void ProgressBlock::Wipe() {
    if (!enabled_ || shown_.empty()) return;
    const std::string out = "\033[" + std::to_string(shown_.size()) + "F\033[J";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_.clear();
}

}  // namespace qz::cli
