#include "BootModeEngine.h"

#include "config/Text.h"

namespace qz {

namespace {

const std::string kNewLine(kCrLf);

}  // namespace

void BootModeEngine::SyncStep() {
    if (syncCount_ == kConnectCodeTick) {
        Send(bootmode::ProtocolByte::ConnectCode);
        ++connectAttempts_;
        syncCount_ = 0;
    } else {
        Send(bootmode::ProtocolByte::SyncByte);
    }
    ++syncCount_;
}

void BootModeEngine::ResendOrEnd(const std::string& step) {
    RunVariables& run = vars();
    const FrmMainTexts& t = texts();
    ++run.ResendCount;
    run.RxText.clear();
    TransmitData();
    if (run.ResendCount > kMaxResends) {
        End(Outcome::TimedOut, t.Waite + step + t.TimeoutStop + kNewLine);
    } else {
        Log(t.ReWaite + step + " ");
    }
}

void BootModeEngine::Send(bootmode::ProtocolByte command) {
    SendFrame(bootmode::OneByteFrame(command));
}

void BootModeEngine::Log(const std::string& text) {
    AddMessage(text + kNewLine);
}

std::uint8_t BootModeEngine::ReplyByte(std::size_t i) const {
    const Bytes& rx = run().RxBytes;
    return i < rx.size() ? rx[i] : 0x00;
}

}  // namespace qz
