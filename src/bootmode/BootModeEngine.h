// What every boot-mode link does alike, whatever it then does with the controller: the connect
// phase (sync bytes, every 17th tick the connect code), the one-byte commands, the reply bytes,
// and the re-send of the outstanding frame after a time-out up to the run's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "BootModeFrames.h"
#include "protocol/LinkEngine.h"

namespace qz {

class BootModeEngine : public LinkEngine {
  public:
    // A frame is re-sent after this many ticks without a reply (the 41st tick, about 4.1 s) ...
    static constexpr std::int16_t kTimeoutTicks = 40;
    // ... and the run gives up when a time-out brings the re-sends above this.
    static constexpr std::int16_t kMaxResends = 5;
    // With the start value of SyncCount, sixteen 0x00 bytes go out before each connect code.
    static constexpr std::int16_t kConnectCodeTick = 17;

    int ConnectAttempts() const override { return connectAttempts_; }
    std::int16_t SyncCount() const { return syncCount_; }

  protected:
    using LinkEngine::LinkEngine;

    // The connect phase from its start: sixteen sync bytes before the first connect code.
    void BeginSync() {
        syncCount_ = 2;
        connectAttempts_ = 0;
    }
    // One tick of the connect phase: a sync byte, or the connect code when its tick has come.
    void SyncStep();
    // After a time-out: the outstanding frame again with a note naming `step`, or the run's end
    // once the re-sends go above kMaxResends.
    void ResendOrEnd(const std::string& step);
    void Send(bootmode::ProtocolByte command);
    // `text` and CR LF into the log.
    void Log(const std::string& text);
    // Byte `i` of the reply, 0x00 beyond it.
    std::uint8_t ReplyByte(std::size_t i) const;

  private:
    std::int16_t syncCount_ = 0;
    int connectAttempts_ = 0;
};

}  // namespace qz
