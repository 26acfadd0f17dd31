#include "HandshakeLink.h"

#include <algorithm>
#include <limits>

#include "HandshakeConstants.h"
#include "HandshakeFrames.h"
#include "config/Text.h"

namespace qz {

namespace {
using handshake::ProtocolByte;

const std::string kCrLfText(kCrLf);
// The literal texts of the write phase and of the end of a run.
constexpr std::string_view kWritingAddress = "Writing Address :0x";
constexpr std::string_view kEndAddress = "End Address:0x";
constexpr std::string_view kEllipsis = "……";
constexpr std::string_view kFullwidthColon = "：";
constexpr std::string_view kVersionRangeDash = " ～ V";

std::string HexOf(std::int64_t v) {
    return Hex(static_cast<std::uint32_t>(v));
}

bool IsRefusal(std::uint8_t b) {
    return b == +ProtocolByte::Can || b == +ProtocolByte::Esc;
}

bool ContainsMarker(const Bytes& rx) {
    const auto& marker = handshake::kReplyMarker;
    return std::search(rx.begin(), rx.end(), marker.begin(), marker.end()) != rx.end();
}
}  // namespace

void HandshakeLink::OnBegin() {
    state_ = State::Connect;
    dataAckPending_ = false;
    acknowledged_ = 0;
    vars().TxBuffer = handshake::ConnectRequestFrame();
    WriteTxBufferDirect();
    connectAttempts_ = 1;
}

void HandshakeLink::OnTick(bool bytesArrived) {
    replyAccepted_ = true;
    if (state_ == State::Connect) {
        ConnectStep();
        return;
    }
    FollowCopyAnswers();
    if (!run().RxText.empty() && AwaitingCopyAnswers()) {
        // The frame went out more than once: the answers to every copy are collected until the
        // line falls quiet before the first is judged, so none of them is taken for the answer to
        // the next frame.
        copyAnswersWaited_ = true;
        return;
    }
    if (bytesArrived || copyAnswersWaited_) {
        copyAnswersWaited_ = false;
        if (HandleReply()) return;
    }
    if (!replyAccepted_ || ClassicSchedule::Expired(run().TickCount, kTimeoutTicks)) ResendStep();
}

bool HandshakeLink::JudgeOnArrival() const {
    // The connect step looks for the marker anywhere in what came, behind stray bytes too: it is
    // judged at once when the marker is there, else at the next look, as on the classic
    // schedule.
    if (state_ == State::Connect) return ContainsMarker(vars().RxText);
    // After a re-send the answers of all copies are collected tick by tick, as on the classic
    // schedule, instead of the first one alone.
    return vars().ResendCount == 0 && LinkEngine::JudgeOnArrival();
}

LinkEngine::BytesBehind HandshakeLink::BytesBehindReply() const {
    // A one-byte answer with more behind it: a refusal among them is never dropped, as on the
    // classic schedule. The connect step takes everything that came.
    if (state_ == State::Connect) return BytesBehind::JudgedWithReply;
    return ExpectedReplyLength() == 1 ? BytesBehind::JudgedWithReply : BytesBehind::Dropped;
}

std::int16_t HandshakeLink::StepTicks() const {
    const int ticks = ticksBeforeResend_ + vars().TickCount;
    return static_cast<std::int16_t>(
        std::min(ticks, int{std::numeric_limits<std::int16_t>::max()}));
}

void HandshakeLink::FollowCopyAnswers() {
    const RunVariables& r = vars();
    if (r.ResendCount < 1) {
        // The first copy of a frame: nothing to follow yet.
        ticksBeforeResend_ = 0;
        firstAnswerTick_ = -1;
        rxSeen_ = 0;
        return;
    }
    if (r.RxText.size() < rxSeen_) rxSeen_ = 0;
    if (r.RxText.size() == rxSeen_) return;
    rxSeen_ = r.RxText.size();
    lastAnswerTick_ = StepTicks();
    if (firstAnswerTick_ < 0) firstAnswerTick_ = lastAnswerTick_;
}

bool HandshakeLink::AwaitingCopyAnswers() const {
    if (vars().ResendCount < 1 || firstAnswerTick_ < 0) return false;
    // A controller that never falls silent is judged at last.
    if (StepTicks() >= kMaxCopyWaitTicks) return false;
    // The first answer came this many ticks after the first copy went out. The answers to the
    // later copies follow each other no further apart than that (the copies went out one time-out
    // apart, and a controller busy with each copy in turn needs less than the whole turnaround for
    // one), so the line stays quiet that long, and two ticks more, only once no more are coming.
    // Their number says nothing: an answer may be lost, or come twice.
    const int quiet = StepTicks() - lastAnswerTick_;
    return quiet <= firstAnswerTick_ + kCopyAnswerMarginTicks;
}

std::uint8_t HandshakeLink::JudgedByte() const {
    // A refusal is never outweighed by other answers that came with it.
    const Bytes& rx = vars().RxText;
    const auto refusal = std::find_if(rx.begin(), rx.end(), IsRefusal);
    return refusal != rx.end() ? *refusal : rx.front();
}

bool HandshakeLink::HandleReply() {
    switch (state_) {
        case State::ReadVersion:
            return HandleVersionReply();
        case State::PollBeforeClear:
            return HandlePollBeforeClearReply();
        case State::Clear:
            return HandleClearReply();
        case State::Transfer:
            return HandleTransferReply();
        case State::End:
            return HandleEndReply();
        case State::Connect:
            break;
    }
    return false;
}

void HandshakeLink::ConnectStep() {
    RunVariables& r = vars();
    Bytes& rx = r.RxText;
    const Bytes marker(handshake::kReplyMarker.begin(), handshake::kReplyMarker.end());

    // Whatever came before the marker's first byte cannot belong to the answer.
    rx.erase(rx.begin(), std::find(rx.begin(), rx.end(), marker.front()));
    if (rx.size() < marker.size()) {
        // Knock again; a reply arriving in pieces is completed in a later tick.
        WriteTxBufferDirect();
        ++connectAttempts_;
        return;
    }
    if (ContainsMarker(rx)) {
        AddMessage(texts().ConnectPLCSucess + kCrLfText);
        SendFrame(handshake::ReadVersionFrame());
        state_ = State::ReadVersion;
    } else {
        Stop(Outcome::Failed, texts().RespondError + kCrLfText);
    }
}

bool HandshakeLink::HandleVersionReply() {
    RunVariables& r = vars();
    const Bytes& rx = r.RxText;
    if (rx.size() < handshake::kVersionReplyLength) return false;

    std::uint32_t sum = 0;
    // After a re-send the reply is the first kVersionReplyLength bytes; what follows is the
    // answer to another copy.
    const std::size_t judged = r.ResendCount > 0 ? handshake::kVersionReplyLength : rx.size();
    for (std::size_t i = 1; i + 1 < judged; ++i) sum += rx[i];
    if ((sum & 0xFF) != rx[handshake::kVersionReplyLength - 1] || rx[0] != +ProtocolByte::Soh) {
        replyAccepted_ = false;
        return false;
    }

    const std::uint8_t PlcVerHigh = rx[1];
    const std::uint8_t PlcVerLow = rx[2];
    const RunPlan& j = plan();
    const FrmMainTexts& t = texts();
    if (PlcVerHigh < j.FileLowVer || PlcVerLow > j.FileHighVer) {
        Stop(Outcome::Refused, t.HWVer + Dec(PlcVerLow) + std::string(kVersionRangeDash) +
                                   Dec(PlcVerHigh) + " " + t.AndFileVersion + Dec(j.FileLowVer) +
                                   std::string(kVersionRangeDash) + Dec(j.FileHighVer) + " " +
                                   t.NotMatch + kCrLfText);
        return true;
    }
    AddMessage(t.HWVer + Dec(PlcVerHigh) + kCrLfText);
    SendFrame(handshake::PollFrame());
    state_ = State::PollBeforeClear;
    return true;
}

// A refusal of the clear, or of the poll before it, ends the run with the clear's texts.
bool HandshakeLink::StoppedByClearRefusal(std::uint8_t reply) {
    if (reply == +ProtocolByte::Can) {
        Stop(Outcome::Failed, texts().ClearSysAreaFail + kCrLfText);
        return true;
    }
    if (reply == +ProtocolByte::Esc) {
        Stop(Outcome::Failed, texts().CannotFreshFlsh + kCrLfText);
        return true;
    }
    return false;
}

bool HandshakeLink::HandlePollBeforeClearReply() {
    // Any other answer to the poll means "go on".
    if (!StoppedByClearRefusal(JudgedByte())) SendClearFrame();
    return true;
}

void HandshakeLink::SendClearFrame() {
    RunVariables& r = vars();
    const RunPlan& j = plan();
    // The controller's system area is about to be wiped: make sure the file can fill it first.
    const std::int64_t fileLength = image().Length();
    if (r.DownloadLength < 1 || j.FileStartAddress < 0 ||
        static_cast<std::int64_t>(j.FileStartAddress) + r.DownloadLength > fileLength) {
        StopBeyondFile(j.FileStartAddress, r.DownloadLength);
        return;
    }
    SendFrame(handshake::ClearFrame(r.DownloadAddress, r.DownloadLength));
    state_ = State::Clear;
}

bool HandshakeLink::HandleClearReply() {
    RunVariables& r = vars();
    const FrmMainTexts& t = texts();
    const std::uint8_t reply = JudgedByte();
    if (StoppedByClearRefusal(reply)) return true;
    switch (static_cast<ProtocolByte>(reply)) {
        case ProtocolByte::Ack:
            AddMessage(t.ClearPLCsysProgramme + std::string(kFullwidthColon) + "StartAddress:0x" +
                       HexOf(r.DownloadAddress) + "--Length:0x" + HexOf(r.DownloadLength) +
                       kCrLfText);
            if (!image().Seek(plan().FileStartAddress)) {
                StopBeyondFile(plan().FileStartAddress, r.DownloadLength);
                return true;
            }
            r.AreaDone = false;
            r.AreaBytesSent = 0;
            SendFrame(handshake::PollFrame());
            dataAckPending_ = false;
            state_ = State::Transfer;
            return true;
        default:
            replyAccepted_ = false;
            return false;
    }
}

// A refusal of a write frame, or of a poll or the end byte behind it, names the last write.
//
// When an earlier frame's answer has stood in for a later one's (an answer held back and let go
// by a re-send, with the re-send's own answer coming after the wait for the answers to the
// copies), the controller's answers come one frame behind, and a refusal comes while a later frame
// is outstanding. So before the first write frame a refusal is the clear's, as one of the poll
// before the clear is: no write has gone out to be refused. And while a write frame waits, its
// own answers are the last ones collected, one per copy: a refusal ahead of them answers an
// earlier frame, which is not known, and the stop names no write.
bool HandshakeLink::StoppedByWriteRefusal(std::uint8_t reply) {
    if (!IsRefusal(reply)) return false;
    const RunVariables& r = vars();
    if (r.AreaBytesSent == 0) return StoppedByClearRefusal(reply);
    const std::string& stopText =
        reply == +ProtocolByte::Can ? texts().AreaWrongStop : texts().WrongStop;
    if (state_ == State::Transfer && dataAckPending_) {
        const Bytes& rx = r.RxText;
        const auto copies = static_cast<std::size_t>(std::max<int>(r.ResendCount, 0)) + 1;
        if (rx.size() > copies &&
            std::none_of(rx.end() - static_cast<std::ptrdiff_t>(copies), rx.end(), IsRefusal)) {
            Stop(Outcome::Failed, stopText + kCrLfText);
            return true;
        }
    }
    Stop(Outcome::Failed, std::string(kWritingAddress) + HexOf(r.LastPageAddress) + kCrLfText +
                              stopText + kCrLfText);
    return true;
}

bool HandshakeLink::HandleTransferReply() {
    RunVariables& r = vars();
    const std::uint8_t reply = JudgedByte();
    if (StoppedByWriteRefusal(reply)) return true;
    if (!dataAckPending_) {
        // The answer to a poll: unless it is a refusal, its arrival means "go on".
        dataAckPending_ = true;
        if (r.AreaDone) {
            SendFrame(handshake::EndFrame());
            state_ = State::End;
        } else {
            QZ68SendSystemData();
        }
        return true;
    }
    if (reply != +ProtocolByte::Ack) {
        replyAccepted_ = false;
        return false;
    }
    // One frame is outstanding at a time: every frame built so far is acknowledged now.
    acknowledged_ = r.AreaBytesSent;
    dataAckPending_ = false;
    SendFrame(handshake::PollFrame());
    return true;
}

bool HandshakeLink::HandleEndReply() {
    RunVariables& r = vars();
    const std::uint8_t reply = JudgedByte();
    // A refusal of the last frame that comes behind an earlier answer.
    if (StoppedByWriteRefusal(reply)) return true;
    if (reply != +ProtocolByte::Eot) {
        replyAccepted_ = false;
        return false;
    }
    Stop(Outcome::Finished, std::string(kEndAddress) + HexOf(r.DownloadAddress) + kCrLfText +
                                texts().SendFinish + kCrLfText);
    return true;
}

std::string HandshakeLink::TimeoutText() const {
    const RunVariables& r = vars();
    const FrmMainTexts& t = texts();
    switch (state_) {
        case State::ReadVersion:
            return t.ReadHWVersion;
        case State::Clear:
            return t.ClearsysProgramme;
        case State::Transfer:
            return std::string(kWritingAddress) + HexOf(r.LastPageAddress);
        case State::End:
            return t.DownLoadFinish;
        case State::Connect:
        case State::PollBeforeClear:
            break;
    }
    return {};
}

void HandshakeLink::ResendStep() {
    RunVariables& r = vars();
    const FrmMainTexts& t = texts();
    const std::string text = TimeoutText();
    if (r.ResendCount < std::numeric_limits<std::int16_t>::max()) ++r.ResendCount;
    ticksBeforeResend_ = StepTicks();
    if (r.ResendCount > kMaxResends) {
        Stop(Outcome::TimedOut, t.ReSend + text + t.OverTimesStop + kCrLfText);
        return;
    }
    AddMessage(t.ReSend + text + t.Requist + kCrLfText);
    TransmitData();
}

void HandshakeLink::QZ68SendSystemData() {
    RunVariables& r = vars();
    AddMessage(std::string(kWritingAddress) + HexOf(r.DownloadAddress) + std::string(kEllipsis) +
               kCrLfText);
    r.LastPageAddress = r.DownloadAddress;

    const std::int64_t remaining = static_cast<std::int64_t>(r.DownloadLength) - r.AreaBytesSent;
    const bool lastFrame = static_cast<std::int64_t>(r.AreaBytesSent) +
                               static_cast<std::int64_t>(handshake::kWriteDataLength) >=
                           r.DownloadLength;
    const std::int64_t n =
        lastFrame ? remaining : static_cast<std::int64_t>(handshake::kWriteDataLength);
    const std::int64_t fileOffset =
        static_cast<std::int64_t>(plan().FileStartAddress) + r.AreaBytesSent;
    if (n < 1) {
        StopBeyondFile(fileOffset, 1);
        return;
    }
    const Bytes data = image().Read(static_cast<std::size_t>(n));
    if (data.size() != static_cast<std::size_t>(n)) {
        // The file ended (or shrank) under the range: no invented bytes go into the flash.
        StopBeyondFile(fileOffset, n);
        return;
    }

    r.AreaBytesSent = static_cast<std::int32_t>(r.AreaBytesSent + n);
    if (lastFrame) r.AreaDone = true;
    r.TxBuffer = handshake::WriteFrame(r.DownloadAddress, data);
    r.DownloadAddress = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.DownloadAddress) +
                                                  static_cast<std::uint32_t>(n));
    SendData();
}

std::size_t HandshakeLink::ExpectedReplyLength() const {
    switch (state_) {
        case State::Connect:
            return handshake::kReplyMarker.size();  // at least: the marker
        case State::ReadVersion:
            return handshake::kVersionReplyLength;
        case State::PollBeforeClear:
        case State::Clear:
        case State::Transfer:
        case State::End:
            return 1;
    }
    return 0;
}

std::int64_t HandshakeLink::ProgressDone() const {
    const RunVariables& r = vars();
    if (state_ != State::Transfer && state_ != State::End) return 0;
    return std::clamp<std::int64_t>(r.AreaBytesSent, 0, ProgressTotal());
}

std::int64_t HandshakeLink::ProgressTotal() const {
    return std::max<std::int64_t>(vars().DownloadLength, 0);
}

void HandshakeLink::Stop(Outcome outcome, const std::string& text) {
    End(outcome, text);
}

void HandshakeLink::StopBeyondFile(std::int64_t offset, std::int64_t count) {
    Stop(Outcome::Failed, texts().AreaBeyondFile + "file bytes 0x" + HexOf(offset) +
                              std::string(kEllipsis) + "0x" +
                              HexOf(offset + std::max<std::int64_t>(count, 1) - 1) +
                              ", file length 0x" + HexOf(image().Length()) + kCrLfText);
}

RunPhase HandshakeLink::Phase() const {
    switch (state_) {
        case State::Connect:
            return RunPhase::Connecting;
        case State::ReadVersion:
        case State::PollBeforeClear:
            return RunPhase::Preparing;
        case State::Clear:
            return RunPhase::Erasing;
        case State::Transfer:
        case State::End:
            return RunPhase::Programming;
    }
    return RunPhase::Programming;
}

}  // namespace qz
