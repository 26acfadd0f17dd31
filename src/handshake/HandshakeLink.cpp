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
}  // namespace

void HandshakeLink::Begin() {
    RunVariables& r = control_.run();
    DataAckPending = false;
    r.TxBuffer = handshake::ConnectRequestFrame();
    control_.WriteTxBufferDirect();
    control_.EnableTimerOf(false);
}

void HandshakeLink::Tick(bool bytesArrived) {
    RunVariables& r = control_.run();
    ReplyAccepted = true;

    const auto state = static_cast<State>(r.DownloadState);
    if (bytesArrived && state >= State::ReadVersion && state <= State::End) {
        if (HandleReply()) return;
    }
    if (static_cast<State>(r.DownloadState) == State::Connect) {
        ConnectStep();
        return;
    }
    if (!ReplyAccepted || r.TickCount > kTimeoutTicks) ResendStep();
}

bool HandshakeLink::HandleReply() {
    switch (static_cast<State>(control_.run().DownloadState)) {
        case State::ReadVersion:
            return HandleVersionReply();
        case State::PollBeforeClear:
            SendClearFrame();
            return true;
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
    RunVariables& r = control_.run();
    Bytes& rx = r.RxText;
    const Bytes marker(handshake::kReplyMarker.begin(), handshake::kReplyMarker.end());

    // Whatever came before the marker's first byte cannot belong to the answer.
    rx.erase(rx.begin(), std::find(rx.begin(), rx.end(), marker.front()));
    if (rx.size() < marker.size()) {
        // Knock again; a reply arriving in pieces is completed in a later tick.
        control_.WriteTxBufferDirect();
        return;
    }
    if (std::search(rx.begin(), rx.end(), marker.begin(), marker.end()) != rx.end()) {
        control_.log().AddMessage(control_.texts().ConnectPLCSucess + kCrLfText);
        control_.SendFrame(handshake::ReadVersionFrame());
        r.DownloadState = static_cast<std::int16_t>(State::ReadVersion);
    } else {
        Stop(control_.texts().RespondError + kCrLfText);
    }
}

bool HandshakeLink::HandleVersionReply() {
    RunVariables& r = control_.run();
    const Bytes& rx = r.RxText;
    if (rx.size() < handshake::kVersionReplyLength) return false;

    std::uint32_t sum = 0;
    for (std::size_t i = 1; i + 1 < rx.size(); ++i) sum += rx[i];
    if ((sum & 0xFF) != rx[handshake::kVersionReplyLength - 1] || rx[0] != +ProtocolByte::Soh) {
        ReplyAccepted = false;
        return false;
    }

    const std::uint8_t PlcVerHigh = rx[1];
    const std::uint8_t PlcVerLow = rx[2];
    const Job& j = control_.job();
    const FrmMainTexts& t = control_.texts();
    if (PlcVerHigh < j.FileLowVer || PlcVerLow > j.FileHighVer) {
        Stop(t.HWVer + Dec(PlcVerLow) + std::string(kVersionRangeDash) + Dec(PlcVerHigh) + " " +
             t.AndFileVersion + Dec(j.FileLowVer) + std::string(kVersionRangeDash) +
             Dec(j.FileHighVer) + " " + t.NotMatch + kCrLfText);
        return true;
    }
    control_.log().AddMessage(t.HWVer + Dec(PlcVerHigh) + kCrLfText);
    control_.SendFrame(handshake::PollFrame());
    r.DownloadState = static_cast<std::int16_t>(State::PollBeforeClear);
    return true;
}

void HandshakeLink::SendClearFrame() {
    RunVariables& r = control_.run();
    const Job& j = control_.job();
    // The controller's system area is about to be wiped: make sure the file can fill it first.
    const std::int64_t fileLength = control_.file().Length();
    if (r.DownloadLength < 1 || j.FileStartAddress < 0 ||
        static_cast<std::int64_t>(j.FileStartAddress) + r.DownloadLength > fileLength) {
        StopBeyondFile(j.FileStartAddress, r.DownloadLength);
        return;
    }
    control_.SendFrame(handshake::ClearFrame(r.DownloadAddress, r.DownloadLength));
    r.DownloadState = static_cast<std::int16_t>(State::Clear);
}

bool HandshakeLink::HandleClearReply() {
    RunVariables& r = control_.run();
    const FrmMainTexts& t = control_.texts();
    switch (static_cast<ProtocolByte>(r.RxText.front())) {
        case ProtocolByte::Can:
            Stop(t.ClearSysAreaFail + kCrLfText);
            return true;
        case ProtocolByte::Esc:
            Stop(t.CannotFreshFlsh + kCrLfText);
            return true;
        case ProtocolByte::Ack:
            control_.log().AddMessage(t.ClearPLCsysProgramme + std::string(kFullwidthColon) +
                                      "StartAddress:0x" + HexOf(r.DownloadAddress) + "--Length:0x" +
                                      HexOf(r.DownloadLength) + kCrLfText);
            if (!control_.file().Seek(control_.job().FileStartAddress)) {
                StopBeyondFile(control_.job().FileStartAddress, r.DownloadLength);
                return true;
            }
            r.AreaDone = false;
            r.AreaBytesSent = 0;
            control_.SendFrame(handshake::PollFrame());
            DataAckPending = false;
            r.DownloadState = static_cast<std::int16_t>(State::Transfer);
            return true;
        default:
            ReplyAccepted = false;
            return false;
    }
}

bool HandshakeLink::HandleTransferReply() {
    RunVariables& r = control_.run();
    const FrmMainTexts& t = control_.texts();
    if (!DataAckPending) {
        // The answer to a poll: its content says nothing, its arrival means "go on".
        DataAckPending = true;
        if (r.AreaDone) {
            control_.SendFrame(handshake::EndFrame());
            r.DownloadState = static_cast<std::int16_t>(State::End);
        } else {
            QZ68SendSystemData();
        }
        return true;
    }
    const std::string where = std::string(kWritingAddress) + HexOf(r.LastPageAddress);
    switch (static_cast<ProtocolByte>(r.RxText.front())) {
        case ProtocolByte::Can:
            Stop(where + t.AreaWrongStop + kCrLfText);
            return true;
        case ProtocolByte::Esc:
            Stop(where + t.WrongStop + kCrLfText);
            return true;
        case ProtocolByte::Ack:
            DataAckPending = false;
            control_.SendFrame(handshake::PollFrame());
            return true;
        default:
            ReplyAccepted = false;
            return false;
    }
}

bool HandshakeLink::HandleEndReply() {
    RunVariables& r = control_.run();
    if (r.RxText.front() != +ProtocolByte::Eot) {
        ReplyAccepted = false;
        return false;
    }
    Stop(std::string(kEndAddress) + HexOf(r.DownloadAddress) + kCrLfText +
         control_.texts().SendFinish + kCrLfText);
    return true;
}

std::string HandshakeLink::TimeoutText() const {
    const RunVariables& r = control_.run();
    const FrmMainTexts& t = control_.texts();
    switch (static_cast<State>(r.DownloadState)) {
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
    RunVariables& r = control_.run();
    const FrmMainTexts& t = control_.texts();
    const std::string text = TimeoutText();
    if (r.ResendCount < std::numeric_limits<std::int16_t>::max()) ++r.ResendCount;
    if (r.ResendCount > kMaxResends) {
        Stop(t.ReSend + text + t.OverTimesStop + kCrLfText);
        return;
    }
    control_.log().AddMessage(t.ReSend + text + t.Requist + kCrLfText);
    control_.TransmitData();
}

void HandshakeLink::QZ68SendSystemData() {
    RunVariables& r = control_.run();
    control_.log().AddMessage(std::string(kWritingAddress) + HexOf(r.DownloadAddress) +
                              std::string(kEllipsis) + kCrLfText);
    r.LastPageAddress = r.DownloadAddress;

    const std::int64_t remaining = static_cast<std::int64_t>(r.DownloadLength) - r.AreaBytesSent;
    const bool lastFrame = static_cast<std::int64_t>(r.AreaBytesSent) +
                               static_cast<std::int64_t>(handshake::kWriteDataLength) >=
                           r.DownloadLength;
    const std::int64_t n =
        lastFrame ? remaining : static_cast<std::int64_t>(handshake::kWriteDataLength);
    const std::int64_t fileOffset =
        static_cast<std::int64_t>(control_.job().FileStartAddress) + r.AreaBytesSent;
    if (n < 1) {
        StopBeyondFile(fileOffset, 1);
        return;
    }
    const Bytes data = control_.file().Read(static_cast<std::size_t>(n));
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
    control_.SendData();
}

std::int64_t HandshakeLink::ProgressDone() const {
    const RunVariables& r = control_.run();
    const auto state = static_cast<State>(r.DownloadState);
    if (state != State::Transfer && state != State::End) return 0;
    return std::clamp<std::int64_t>(r.AreaBytesSent, 0, ProgressTotal());
}

std::int64_t HandshakeLink::ProgressTotal() const {
    return std::max<std::int64_t>(control_.run().DownloadLength, 0);
}

void HandshakeLink::Stop(const std::string& text) {
    control_.StopDownload(text);
}

void HandshakeLink::StopBeyondFile(std::int64_t offset, std::int64_t count) {
    Stop(control_.texts().AreaBeyondFile + "file bytes 0x" + HexOf(offset) +
         std::string(kEllipsis) + "0x" + HexOf(offset + std::max<std::int64_t>(count, 1) - 1) +
         ", file length 0x" + HexOf(control_.file().Length()) + kCrLfText);
}

}  // namespace qz
