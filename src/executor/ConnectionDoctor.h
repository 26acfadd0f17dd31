// The line checks of the connection doctor, without I/O: on an open port it knocks as the job's
// series does (sync bytes and the connect code, or the connect request), then as the other
// protocol does, and judges what comes back: the controller's answer, an echo of what was sent,
// bytes that mean nothing, the other protocol's answer, or nothing. It sends no ID code and no
// command that changes the controller. Bytes and time go in, frames, line changes, log lines and
// a verdict come out.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/LinkEngine.h"

namespace qz {

class ConnectionDoctor : public LinkEngine {
  public:
    enum class Stage { OwnProtocol, OtherProtocol };
    // Ticks of 100 ms that each stage knocks: two cycles of sixteen sync bytes and a connect
    // code for boot mode, as long for the connect request.
    static constexpr int kStageTicks = 36;
    // Echoed frames that make an echo.
    static constexpr int kEchoesNeeded = 3;

    ConnectionDoctor(RunPlan plan, LinkTexts texts, ImageSource& image)
        : LinkEngine(std::move(plan), std::move(texts), image) {}

    std::int64_t ProgressDone() const override { return 0; }
    std::int64_t ProgressTotal() const override { return 0; }
    std::size_t ExpectedReplyLength() const override { return 0; }
    RunPhase Phase() const override { return RunPhase::Connecting; }

    // The verdict once the run ended.
    DoctorCause Cause() const { return cause_; }
    std::optional<DoctorCause> Verdict() const override { return cause_; }
    Stage stage() const { return stage_; }

  protected:
    void OnBegin() override;
    void OnTick(bool bytesArrived) override;

  private:
    // The protocol knocked in this stage: the job's, or the other one.
    bool BootModeStage() const;
    void Knock();
    void Judge();
    void NextStage();
    void Conclude(DoctorCause cause, const std::string& text);

    Stage stage_ = Stage::OwnProtocol;
    int ticks_ = 0;
    int syncCount_ = 0;
    int echoes_ = 0;
    std::int64_t noiseBytes_ = 0;
    Bytes lastFrame_;
    DoctorCause cause_ = DoctorCause::NoAnswer;
};

}  // namespace qz
