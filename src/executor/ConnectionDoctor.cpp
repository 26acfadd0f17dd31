/*
 * Finds out what is at the far end of a serial line by knocking in the protocol of the planned
 * series and, if that settles nothing, in the other one. Each tick first judges the bytes that
 * came back, then either knocks again or moves on to the next stage. An answer or enough echoes
 * end the run at once through Conclude; otherwise the end of the second stage decides between
 * noise and silence.
 */
#include "ConnectionDoctor.h"

#include <algorithm>

#include "bootmode/BootModeFrames.h"
#include "config/Text.h"
#include "handshake/HandshakeConstants.h"
#include "handshake/HandshakeFrames.h"

namespace qz {

namespace {

const std::string kNewLine(kCrLf);
const LineSettings kBootStartLine{9600, 'N', 8, 1};
const LineSettings kHandshakeLine{57600, 'E', 8, 1};

// An empty needle is refused because std::search finds it in any text, which would count as an
// echo.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

}  // namespace

// A boot-mode plan gives true in the first stage and false in the second; a handshake plan the
// reverse.
bool ConnectionDoctor::BootModeStage() const {
    const bool own = IsBootMode(plan().series);
    return stage_ == Stage::OwnProtocol ? own : !own;
}

void ConnectionDoctor::OnBegin() {
    stage_ = Stage::OwnProtocol;
    ticks_ = 0;
    syncCount_ = 2;
    echoes_ = 0;
    noiseBytes_ = 0;
    Knock();
}

// One knock of the stage's protocol: a sync byte (a connect code on every seventeenth), or the
// connect request.
void ConnectionDoctor::Knock() {
    if (BootModeStage()) {
        const auto code = syncCount_ == 17 ? bootmode::ProtocolByte::ConnectCode
                                           : bootmode::ProtocolByte::SyncByte;
        // The count starts at 2, so the first connect code is the 16th knock, after 15 sync bytes;
        // from then on 16 sync bytes lie between two connect codes.
        syncCount_ = syncCount_ == 17 ? 1 : syncCount_ + 1;
        lastFrame_ = bootmode::OneByteFrame(code);
        SendFrame(lastFrame_);
    } else {
        lastFrame_ = handshake::ConnectRequestFrame();
        vars().TxBuffer = lastFrame_;
        vars().RxText.clear();
        WriteTxBufferDirect();
    }
}

void ConnectionDoctor::OnTick(bool bytesArrived) {
    // Judged before the next knock, because Judge compares the bytes with lastFrame_, which Knock
    // overwrites.
    if (bytesArrived) Judge();
    if (Ended()) return;
    // The knock that opens the stage makes up for this last tick, which only judges: a stage sends
    // kStageTicks knocks.
    if (++ticks_ >= kStageTicks) {
        NextStage();
        return;
    }
    Knock();
}

void ConnectionDoctor::Judge() {
    const Bytes& rx = run().RxText;
    const FrmMainTexts& t = texts();
    if (BootModeStage()) {
        // A boot firmware answers the connect code alone with the same byte, and a sync byte
        // never; a line that gives the sync bytes back echoes.
        const bool connect = lastFrame_.front() == Byte(bootmode::ProtocolByte::ConnectCode);
        // Once a single echo has been seen, a returned connect code proves nothing and counts
        // neither as an answer nor as noise.
        if (rx == lastFrame_ && !connect) {
            ++echoes_;
        } else if (connect && rx == lastFrame_ && echoes_ == 0) {
            Conclude(stage_ == Stage::OwnProtocol ? DoctorCause::Answers : DoctorCause::WrongSeries,
                     stage_ == Stage::OwnProtocol ? t.DoctorAnswers
                                                  : t.DoctorWrongSeries + "QZ1, QZ2, QZ4");
            return;
        } else if (rx != lastFrame_) {
            noiseBytes_ += static_cast<std::int64_t>(rx.size());
        }
    } else {
        // Looked for before the echo, so a controller that replies on an echoing line still counts
        // as answering.
        if (handshake::ContainsReplyMarker(rx)) {
            Conclude(
                stage_ == Stage::OwnProtocol ? DoctorCause::Answers : DoctorCause::WrongSeries,
                stage_ == Stage::OwnProtocol ? t.DoctorAnswers : t.DoctorWrongSeries + "QZ6, QZ8");
            return;
        }
        if (Contains(rx, lastFrame_)) {
            ++echoes_;
            // Only the surplus is noise: an echoed request with 3 more bytes adds 3.
            noiseBytes_ += static_cast<std::int64_t>(rx.size() - lastFrame_.size());
        } else {
            noiseBytes_ += static_cast<std::int64_t>(rx.size());
        }
        vars().RxText.clear();
    }
    if (echoes_ >= kEchoesNeeded)
        Conclude(DoctorCause::Echo, t.DoctorEcho + kNewLine + t.DoctorEchoWhat);
}

void ConnectionDoctor::NextStage() {
    const FrmMainTexts& t = texts();
    if (stage_ == Stage::OtherProtocol) {
        if (noiseBytes_ > 0) {
            Conclude(DoctorCause::Noise,
                     t.DoctorNoise + Dec(noiseBytes_) + kNewLine + t.DoctorNoiseWhat);
        } else {
            Conclude(DoctorCause::NoAnswer, t.DoctorSilent + kNewLine + t.DoctorSilentWhat);
        }
        return;
    }
    // echoes_ and noiseBytes_ are not reset, so the verdict rests on both stages together.
    stage_ = Stage::OtherProtocol;
    ticks_ = 0;
    syncCount_ = 2;
    SetLine(BootModeStage() ? kBootStartLine : kHandshakeLine);
    Knock();
}

void ConnectionDoctor::Conclude(DoctorCause cause, const std::string& text) {
    cause_ = cause;
    std::string what = text;
    if (cause == DoctorCause::WrongSeries) what += kNewLine + texts().DoctorWrongSeriesWhat;
    End(cause == DoctorCause::Answers ? Outcome::Finished : Outcome::Failed,
        what + kNewLine + texts().DoctorVerdict + DoctorCauseCode(cause) + kNewLine);
}

}  // namespace qz
