/*
 * Connects the serial port interface to a simulated controller without real hardware. Write hands
 * bytes, the current settings and the clock's time straight to the controller, while the reading
 * calls first use Pull to fetch what it has sent by now into rx_. While the port is closed or
 * unplugged nothing is fetched.
 */
#include "InMemoryPort.h"

namespace qz::sim {

void InMemoryPort::SetSettings(const LineSettings& settings) {
    settings_ = settings;
    settingsHistory_.push_back(settings);
}

bool InMemoryPort::Open() {
    if (unplugged_) return false;
    // A scripted failure is used up by one attempt, so the next Open can succeed.
    if (!openFailure_.empty()) {
        error_ = openFailure_;
        openFailure_.clear();
        return false;
    }
    error_.clear();
    open_ = true;
    ++openCount_;
    rx_.clear();
    return true;
}

void InMemoryPort::Close() {
    open_ = false;
    lowLatency_ = false;
    rx_.clear();
}

bool InMemoryPort::SetLowLatency(bool on) {
    if (!open_ || unplugged_) return false;
    lowLatency_ = on;
    return true;
}

void InMemoryPort::Pull() {
    if (!open_ || unplugged_ || controller_ == nullptr) return;
    Bytes incoming = controller_->Transmit(clock_.NowMs());
    // The receive buffer holds kBufferSize bytes; what arrives beyond that is lost.
    for (std::uint8_t b : incoming) {
        if (rx_.size() < kBufferSize) rx_.push_back(b);
    }
}

std::size_t InMemoryPort::BytesWaiting() {
    Pull();
    return rx_.size();
}

Bytes InMemoryPort::Read() {
    Pull();
    Bytes out;
    out.swap(rx_);
    return out;
}

void InMemoryPort::DiscardInput() {
    // Pulling first also discards replies already due, which the next Read would otherwise return.
    Pull();
    rx_.clear();
}

bool InMemoryPort::Write(const Bytes& data) {
    if (!open_ || unplugged_) return false;
    written_.insert(written_.end(), data.begin(), data.end());
    writes_.push_back(data);
    if (controller_ != nullptr) controller_->Receive(data, settings_, clock_.NowMs());
    return true;
}

}  // namespace qz::sim
