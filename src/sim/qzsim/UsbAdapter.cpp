/*
 * Bytes gather in held_ and move to sent_ when the packet fills or its latency ends; ToHostBy then
 * empties sent_.
 */
#include "UsbAdapter.h"

#include <algorithm>

namespace qz::sim {

UsbAdapter::UsbAdapter(std::int64_t latencyUs, std::size_t packetBytes)
    : latencyUs_(std::max<std::int64_t>(latencyUs, 0)),
      packetBytes_(std::max<std::size_t>(packetBytes, 1)) {}

void UsbAdapter::FromLine(const Bytes& data, std::int64_t nowUs) {
    for (std::uint8_t b : data) {
        // The latency runs from a packet's first byte. With 62-byte packets, 130 bytes fill two
        // and leave 6 waiting.
        if (held_.empty()) heldSinceUs_ = nowUs;
        held_.push_back(b);
        if (held_.size() >= packetBytes_) {
            sent_.insert(sent_.end(), held_.begin(), held_.end());
            held_.clear();
        }
    }
}

Bytes UsbAdapter::ToHostBy(std::int64_t nowUs) {
    if (!held_.empty() && nowUs >= heldSinceUs_ + latencyUs_) {
        sent_.insert(sent_.end(), held_.begin(), held_.end());
        held_.clear();
    }
    Bytes out;
    out.swap(sent_);
    return out;
}

std::optional<std::int64_t> UsbAdapter::NextEventUs() const {
    // This time has already passed, so the main loop does not wait.
    if (!sent_.empty()) return heldSinceUs_;
    if (!held_.empty()) return heldSinceUs_ + latencyUs_;
    return std::nullopt;
}

}  // namespace qz::sim
