// The series-3 link (QZ6, QZ8): connect request and reply marker, version check, clear of the
// system area, the image in acknowledged write frames each preceded by a poll, and the end byte.
// One step per tick of the schedule, keyed by its state; bytes and time go in, frames and log
// lines come out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "protocol/LinkEngine.h"

namespace qz {

class HandshakeLink : public LinkEngine {
  public:
    // The states of the link, in the order of a run.
    enum class State : std::int16_t {
        Connect = 1,          // connect request out, every tick, until the marker arrives
        ReadVersion = 2,      // read-version frame out
        PollBeforeClear = 3,  // poll out; any answer but a refusal brings the clear frame
        Clear = 4,            // clear frame out
        Transfer = 5,         // poll or write frame out, one pair per 128 bytes of the image
        End = 6,              // end byte out
    };

    // Time-outs come after this many ticks without a judged reply (about 1.1 s).
    static constexpr std::int16_t kTimeoutTicks = 10;
    // Re-sends of one frame before the run gives up.
    static constexpr std::int16_t kMaxResends = 3;

    HandshakeLink(RunPlan plan, LinkTexts texts, ImageSource& image)
        : LinkEngine(std::move(plan), std::move(texts), image) {}

    std::int64_t ProgressDone() const override;
    std::int64_t ProgressTotal() const override;
    std::size_t ExpectedReplyLength() const override;
    RunPhase Phase() const override;
    int ConnectAttempts() const override { return connectAttempts_; }
    State state() const { return state_; }

    // Builds the next write frame from the image and sends it. Ends the run with the
    // AreaBeyondFile text (and the file bytes concerned) instead when the image holds fewer bytes
    // than the frame needs.
    void QZ68SendSystemData();

  protected:
    // The connect request in TxBuffer, written straight to the line.
    void OnBegin() override;
    void OnTick(bool bytesArrived) override;
    bool JudgeOnArrival() const override;
    BytesBehind BytesBehindReply() const override;

  private:
    // The handler of the current state for the bytes collected so far. True when it
    // sent a frame or ended the run, which ends the tick.
    bool HandleReply();
    bool HandleVersionReply();
    bool HandlePollBeforeClearReply();
    bool StoppedByClearRefusal(std::uint8_t reply);
    bool HandleClearReply();
    bool StoppedByWriteRefusal(std::uint8_t reply);
    bool HandleTransferReply();
    bool HandleEndReply();
    void SendClearFrame();
    // True while answers to earlier copies of a re-sent frame may still come.
    bool AwaitingCopyAnswers() const;
    // Notes when the answers to the copies of a re-sent frame arrive.
    void FollowCopyAnswers();
    // Ticks since the first copy of the outstanding frame went out.
    std::int16_t StepTicks() const;
    // The byte a one-byte step judges: the first refusal (CAN, ESC) among the bytes collected,
    // otherwise the first byte.
    std::uint8_t JudgedByte() const;
    void ConnectStep();
    void ResendStep();
    std::string TimeoutText() const;
    void Stop(Outcome outcome, const std::string& text);
    // The range from file offset `offset`, `count` bytes long, is not all in the system file.
    void StopBeyondFile(std::int64_t offset, std::int64_t count);

    State state_ = State::Connect;
    int connectAttempts_ = 0;  // connect requests sent in this run
    // True while a write frame or the end byte waits for its answer, false while the answer to a
    // poll is awaited. Kept between ticks.
    bool dataAckPending_ = false;
    // False once a handler has judged a complete reply wrong in this tick; forces a re-send.
    bool replyAccepted_ = true;
    // Ticks of quiet line, beyond the turnaround of the first answer, after which no answer to
    // another copy of a re-sent frame is expected.
    static constexpr int kCopyAnswerMarginTicks = 2;
    // The longest wait, from the first copy on, for the line to fall quiet after a re-send.
    static constexpr int kMaxCopyWaitTicks = 300;
    // While a re-sent frame is outstanding: the ticks from its first copy to the last re-send,
    // to the first answer and to the latest answer (-1: none yet), and the bytes seen.
    std::int16_t ticksBeforeResend_ = 0;
    std::int16_t firstAnswerTick_ = -1;
    std::int16_t lastAnswerTick_ = 0;
    std::size_t rxSeen_ = 0;
    // The last tick waited for the answers to copies; they are judged in the next.
    bool copyAnswersWaited_ = false;
};

}  // namespace qz
