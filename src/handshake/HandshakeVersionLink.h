// A look at a QZ6 or QZ8 that changes nothing: the connect request until the reply marker, then
// the read-version frame, and the end. No poll, no clear frame, no write frame is sent.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/LinkEngine.h"

namespace qz {

class HandshakeVersionLink : public LinkEngine {
  public:
    enum class State : std::int16_t { Connect = 1, ReadVersion = 2 };
    static constexpr std::int16_t kTimeoutTicks = 10;
    static constexpr std::int16_t kMaxResends = 3;

    HandshakeVersionLink(RunPlan plan, LinkTexts texts, ImageSource& image)
        : LinkEngine(std::move(plan), std::move(texts), image) {}

    std::int64_t ProgressDone() const override { return 0; }
    std::int64_t ProgressTotal() const override { return 0; }
    std::size_t ExpectedReplyLength() const override;
    RunPhase Phase() const override {
        return state_ == State::Connect ? RunPhase::Connecting : RunPhase::Preparing;
    }
    int ConnectAttempts() const override { return connectAttempts_; }

    std::optional<std::uint8_t> PlcVerLow() const { return verLow_; }
    std::optional<std::uint8_t> PlcVerHigh() const { return verHigh_; }
    bool Answered() const { return state_ != State::Connect; }
    std::optional<ControllerLook> Look() const override {
        ControllerLook look;
        look.Answered = Answered();
        look.PlcVerLow = verLow_;
        look.PlcVerHigh = verHigh_;
        return look;
    }

  protected:
    void OnBegin() override;
    void OnTick(bool bytesArrived) override;
    bool JudgeOnArrival() const override;
    BytesBehind BytesBehindReply() const override { return BytesBehind::JudgedWithReply; }

  private:
    void ConnectStep();
    // False when the reply is not a version reply.
    bool TakeVersions();
    void Resend();

    State state_ = State::Connect;
    int connectAttempts_ = 0;
    std::optional<std::uint8_t> verLow_;
    std::optional<std::uint8_t> verHigh_;
};

}  // namespace qz
