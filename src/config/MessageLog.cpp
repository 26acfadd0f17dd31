#include "MessageLog.h"

namespace qz {

void MessageLog::AddMessage(std::string_view text) {
    // Copy first: the text may be a view into one of the slots that are about to move.
    std::string message(text);
    if (count_ < kSlots) {
        lines_[count_++] = message;
    } else {
        for (int i = 0; i + 1 < kSlots; ++i) lines_[i] = std::move(lines_[i + 1]);
        lines_[kSlots - 1] = message;
    }
    if (onMessage_) onMessage_(message);
}

std::string MessageLog::Text() const {
    std::string joined;
    for (const auto& line : lines_) joined += line;
    return joined;
}

}  // namespace qz
