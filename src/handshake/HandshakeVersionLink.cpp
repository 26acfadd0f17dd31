/*
 * Reads a controller's version bytes over the link engine in two states. OnBegin sends the first
 * connect request, and from then on OnTick drives everything: ConnectStep works until the reply
 * marker is in, sends the version frame and changes state_, after which TakeVersions judges the
 * reply. A wrong or late reply goes through Resend, which shares one resend count for both.
 */
#include "HandshakeVersionLink.h"

#include <algorithm>

#include "HandshakeConstants.h"
#include "HandshakeFrames.h"
#include "config/Text.h"

namespace qz {

namespace {

const std::string kNewLine(kCrLf);
const std::string kWideTildeV = " ～ V";

}  // namespace

void HandshakeVersionLink::OnBegin() {
    state_ = State::Connect;
    verLow_.reset();
    verHigh_.reset();
    vars().TxBuffer = handshake::ConnectRequestFrame();
    WriteTxBufferDirect();
    connectAttempts_ = 1;
}

std::size_t HandshakeVersionLink::ExpectedReplyLength() const {
    return state_ == State::ReadVersion ? handshake::kVersionReplyLength : 0;
}

bool HandshakeVersionLink::JudgeOnArrival() const {
    if (state_ == State::Connect) return handshake::ContainsReplyMarker(run().RxText);
    return LinkEngine::JudgeOnArrival();
}

void HandshakeVersionLink::OnTick(bool bytesArrived) {
    if (state_ == State::Connect) {
        ConnectStep();
        return;
    }
    bool wrong = false;
    // A reply still short of its full length is not called wrong; it waits for more bytes or for
    // the timeout.
    if (bytesArrived && run().RxText.size() >= handshake::kVersionReplyLength) {
        if (TakeVersions()) return;
        wrong = true;
    }
    if (wrong || ClassicSchedule::Expired(run().TickCount, kTimeoutTicks)) Resend();
}

void HandshakeVersionLink::ConnectStep() {
    Bytes& rx = vars().RxText;
    const auto& marker = handshake::kReplyMarker;
    // Drops noise ahead of the marker's first byte, or the whole buffer when that byte is absent,
    // so the size test below counts from a possible marker.
    rx.erase(rx.begin(), std::find(rx.begin(), rx.end(), marker.front()));
    if (rx.size() < marker.size()) {
        WriteTxBufferDirect();
        ++connectAttempts_;
        return;
    }
    if (!handshake::ContainsReplyMarker(rx)) {
        End(Outcome::Failed, texts().RespondError + kNewLine);
        return;
    }
    AddMessage(texts().ConnectPLCSucess + kNewLine);
    SendFrame(handshake::ReadVersionFrame());
    state_ = State::ReadVersion;
}

bool HandshakeVersionLink::TakeVersions() {
    const Bytes& rx = run().RxText;
    const std::size_t n = handshake::kVersionReplyLength;
    std::uint32_t sum = 0;
    // Byte 0 and the checksum byte itself stay out of the sum. OnTick has already checked that n
    // bytes are there.
    for (std::size_t i = 1; i + 1 < n; ++i) sum += rx[i];
    if ((sum & 0xFF) != rx[n - 1] || rx[0] != +handshake::ProtocolByte::Soh) return false;
    verHigh_ = rx[1];
    verLow_ = rx[2];
    const FrmMainTexts& t = texts();
    const RunPlan& job = plan();
    // Two ranges fit when they overlap: controller versions 3 to 5 and file versions 5 to 8 do, as
    // 5 >= 5 and 3 <= 8. The result changes only the message; the run finishes either way.
    const bool fit = *verHigh_ >= job.FileLowVer && *verLow_ <= job.FileHighVer;
    AddMessage(t.LookVersions + Dec(*verLow_) + kWideTildeV + Dec(*verHigh_) +
               (fit ? t.LookVersionsFit : t.LookVersionsOutside) + Dec(job.FileLowVer) +
               kWideTildeV + Dec(job.FileHighVer) + kNewLine);
    AddMessage(t.LookNoVersions + kNewLine);
    End(Outcome::Finished, t.LookFinished + kNewLine);
    return true;
}

void HandshakeVersionLink::Resend() {
    RunVariables& r = vars();
    const FrmMainTexts& t = texts();
    ++r.ResendCount;
    // Counting from 0, the first three calls send again and the fourth ends the run.
    if (r.ResendCount > kMaxResends) {
        End(Outcome::TimedOut, t.ReSend + t.ReadHWVersion + t.OverTimesStop + kNewLine);
        return;
    }
    AddMessage(t.ReSend + t.ReadHWVersion + t.Requist + kNewLine);
    TransmitData();
}

}  // namespace qz
