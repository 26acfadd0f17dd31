// A scripted far end and a stand-in link protocol for the download control's tests, and a
// pseudo-terminal pair for the tests of real devices.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "executor/DownloadControl.h"
#include "sim/SimController.h"

namespace qz::test {

// A controller that records what reaches it and puts scripted bytes on the line at given times.
class ScriptedController : public sim::SimController {
  public:
    struct Received {
        Bytes Data;
        LineSettings Line;
        std::int64_t AtMs;
    };

    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override {
        received.push_back({data, line, nowMs});
        if (onReceive) onReceive(data);
    }

    Bytes Transmit(std::int64_t nowMs) override {
        Bytes out;
        while (!script_.empty() && script_.front().AtMs <= nowMs) {
            out.insert(out.end(), script_.front().Data.begin(), script_.front().Data.end());
            script_.pop_front();
        }
        return out;
    }

    // `data` is on the line from `atMs` on (calls in order of time).
    void SendAt(std::int64_t atMs, Bytes data) { script_.push_back({std::move(data), {}, atMs}); }

    std::vector<Received> received;
    std::function<void(const Bytes&)> onReceive;

  private:
    std::deque<Received> script_;
};

// The ten bytes the stand-in handshake link opens with.
inline const Bytes kConnectRequest{0x51, 0x5A, 0x36, 0x38, 0x43, 0x4F, 0x4E, 0x4E, 0x0D, 0x0A};

// What a stand-in link saw over the runs of a test.
struct FakeLinkRecord {
    struct TickSeen {
        bool BytesArrived;
        Bytes RxText;
        Bytes RxBytes;
        std::int16_t TickCount;
    };
    int begins = 0;
    std::vector<TickSeen> ticks;
    // Runs inside a tick, with the link, after the tick was recorded.
    std::function<void(class FakeLink&)> onTick;
};

// Stands in for a link protocol: its Begin sends the first frame the way the real links do, and
// its Tick records what the prologue left for it.
class FakeLink : public LinkEngine {
  public:
    FakeLink(const RunPlan& plan, LinkTexts texts, ImageSource& image, FakeLinkRecord& record)
        : LinkEngine(plan, std::move(texts), image), record_(record) {}

    std::int64_t ProgressDone() const override { return 0; }
    std::int64_t ProgressTotal() const override { return 0; }
    std::size_t ExpectedReplyLength() const override { return 0; }

    // The link's own operations, for onTick.
    void Resend() { TransmitData(); }
    void Send(Bytes frame) { SendFrame(std::move(frame)); }
    void Silence(int ms) { Pause(ms); }
    void Finish(Outcome outcome, const std::string& message) { End(outcome, message); }
    RunVariables& variables() { return vars(); }

  protected:
    void OnBegin() override {
        ++record_.begins;
        if (IsBootMode(plan().series)) {
            SendFrame({0x00});
        } else {
            vars().TxBuffer = kConnectRequest;
            WriteTxBufferDirect();
        }
    }
    void OnTick(bool bytesArrived) override {
        const RunVariables& r = run();
        record_.ticks.push_back(
            {bytesArrived, r.RxText, bytesArrived ? r.RxBytes : Bytes{}, r.TickCount});
        if (record_.onTick) record_.onTick(*this);
    }

  private:
    FakeLinkRecord& record_;
};

// Puts stand-in links into `control`: `boot` records the boot-mode runs, `handshake` the others.
inline void UseFakeLinks(DownloadControl& control, FakeLinkRecord& boot,
                         FakeLinkRecord& handshake) {
    control.SetEngineFactory(
        [&boot, &handshake](const RunPlan& plan, LinkTexts texts, ImageSource& image) {
            return std::make_unique<FakeLink>(plan, std::move(texts), image,
                                              IsBootMode(plan.series) ? boot : handshake);
        });
}

// A pseudo-terminal: the master end stays here, the slave is the device under test.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char* name = ::ptsname(master_)) slave_ = name;
        }
    }
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Ready() const { return master_ >= 0 && !slave_.empty(); }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slave_; }
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string slave_;
};

}  // namespace qz::test
