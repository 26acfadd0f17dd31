#include "MessageLog.h"

namespace qz {

void MessageLog::AddMessage(std::string_view text) {
    if (count_ < kSlots) {
        lines_[count_++] = std::string(text);
    } else {
        for (int i = 0; i + 1 < kSlots; ++i) lines_[i] = std::move(lines_[i + 1]);
        lines_[kSlots - 1] = std::string(text);
    }
    if (onMessage_) onMessage_(text);
}

std::string MessageLog::Text() const {
    std::string joined;
    for (const auto& line : lines_) joined += line;
    return joined;
}

}  // namespace qz
