#include "BootModeLink.h"

#include <algorithm>
#include <limits>

#include "config/Text.h"

namespace qz {

using bootmode::Byte;
using bootmode::ProtocolByte;

namespace {

const std::string kNewLine(kCrLf);
const std::string kEllipsis = "……";
const std::string kWideTildeV = " ～ V";
const std::string kWideTilde = " ～ ";
const std::string kWritingAddress = "Writing Address :0x";

bool Has(std::uint8_t value, ProtocolByte mask) {
    return (value & Byte(mask)) == Byte(mask);
}

std::string HexOf(std::int64_t v) {
    return Hex(static_cast<std::uint32_t>(v));
}

// A byte as two upper-case hexadecimal digits.
std::string ByteHex(std::uint8_t v) {
    const std::string digits = Hex(v);
    return digits.size() < 2 ? "0" + digits : digits;
}

std::string AreaBeyondFileText(const FrmMainTexts& t, std::int64_t offset, std::int64_t length,
                               std::int64_t fileLength) {
    return t.AreaBeyondFile + "file bytes 0x" + HexOf(offset) + kEllipsis + "0x" +
           HexOf(offset + length - 1) + ", file length 0x" + HexOf(fileLength);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tick

void BootModeLink::OnBegin() {
    state_ = State::Connect;
    BeginSync();
    eraseBlockNo_ = 0;
    lockBlockNo_ = 0;
    unlockCommands_ = 0;
    finishedAreaBytes_ = 0;
    acknowledged_ = 0;
    unconfirmed_ = 0;
    erasedBlocks_.clear();
    skippedInArea_ = 0;
    skippedTotal_ = 0;
    pageWaitMs_ = kPageProgramMs;
    pageOnLineUntilMs_ = 0;
    pageReadAtMs_ = 0;
    pageBusyAnswers_ = 0;
    pagesDoneAtOnce_ = 0;
    lastBusyPageMs_ = 0;
    written_.clear();
    verifyIndex_ = 0;
    lastPage_.clear();
    lastPageRead_.clear();
    lastPageAnsweredLate_ = false;
    silentTimeOut_ = false;
    identityWritePending_ = false;
    interruptedNoted_ = false;
    versionKnown_ = false;
    // Refused before the first byte: later the controller would already be erased.
    if (!AreasInsideFile()) return;
    Send(ProtocolByte::SyncByte);
}

void BootModeLink::OnTick(bool bytesArrived) {
    // A page reply that has begun is looked at every tick until it is whole or late, and one
    // that is longer than a page once the line is quiet behind it.
    const std::size_t received = run().RxText.size();
    const bool pageBegun = ExpectedReplyLength() == bootmode::kPageSize && received > 0 &&
                           received != bootmode::kPageSize;
    if ((bytesArrived || pageBegun) && HandleReply(bytesArrived) == Next::EndTick) return;
    if (Ended()) return;
    if (state() == State::HighRateSwitch && run().TickCount >= kHighRateWaitTicks) {
        FallBackToOwnRate();
    } else if (state() == State::Connect) {
        SyncStep();
    } else if (ClassicSchedule::Expired(run().TickCount, TimeoutTicks())) {
        TimeOut();
    }
}

std::int16_t BootModeLink::TimeoutTicks() const {
    // The fast schedule reads the status of an erase at once, not after a pause: the read may
    // wait in the controller's receiver for the whole erase.
    const bool erasing = state() == State::Erase || state() == State::EraseFinished;
    return Fast() && erasing && eraseBlockNo_ > 0 ? kEraseTimeoutTicks : kTimeoutTicks;
}

BootModeLink::Reply BootModeLink::CollectedReply() const {
    Reply reply;
    reply.Length = run().RxText.size();
    reply.Byte0 = ReplyByte(0);
    reply.Ready = Has(reply.Byte0, ProtocolByte::StatusReady);
    reply.IdAccepted = Has(ReplyByte(1), ProtocolByte::StatusIdAccepted);
    return reply;
}

// The judgement of the reply by the handler of the current state.
BootModeLink::Next BootModeLink::HandleReply(bool bytesArrived) {
    const Reply reply = CollectedReply();
    // A status reply is its two bytes alone. Fewer are waited for; more (a stale or repeated
    // reply beside the answer) say nothing: the read goes out again at the time-out.
    const bool statusStep = ExpectedReplyLength() == kStatusReplyLength;
    // On the classic schedule two status reads follow the last erase and go out together after
    // its pause; both replies come in one tick, and the first is judged.
    const bool bothEraseReplies =
        !Fast() && state() == State::EraseFinished && reply.Length == 2 * kStatusReplyLength;
    if (statusStep && reply.Length != kStatusReplyLength && !bothEraseReplies)
        return Next::FallThrough;

    switch (state()) {
        case State::Connect:
            return HandleConnectReply(reply);
        case State::HighRateSwitch:
            return HandleHighRateSwitchReply(reply);
        case State::RateSwitch:
            return HandleRateSwitchReply(reply);
        case State::FirstStatus:
            return HandleFirstStatusReply(reply);
        case State::BlankIdCode:
            return HandleBlankIdCodeReply(reply);
        case State::IdCode:
            return HandleIdCodeReply(reply);
        case State::VersionPage:
            return HandleVersionPageReply(bytesArrived);
        case State::IdentityPage:
            return HandleIdentityPageReply(bytesArrived);
        case State::LockBits:
            return HandleLockBitReply(reply);
        case State::Erase:
            return HandleEraseReply(reply);
        case State::EraseFinished:
            return HandleEraseFinishedReply(reply);
        case State::FixedArea:
        case State::MainArea:
            return HandleProgrammingReply(reply);
        case State::Verify:
            return HandleVerifyReply(bytesArrived);
    }
    return Next::FallThrough;
}

BootModeLink::Next BootModeLink::HandleConnectReply(const Reply& reply) {
    if (reply.Length == 1 && reply.Byte0 == Byte(ProtocolByte::ConnectCode)) {
        Log(texts().ConnectPLCSucess);
        SendRateCommand();
    }
    return Next::FallThrough;
}

BootModeLink::Next BootModeLink::HandleHighRateSwitchReply(const Reply& reply) {
    // Anything but a single byte waits; the series' own rate follows when no echo comes in time.
    if (reply.Length != 1) return Next::FallThrough;
    // Anything but the echo: the firmware does not take the fast rate.
    if (reply.Byte0 != bootmode::kHighRateCommand) {
        FallBackToOwnRate();
        return Next::EndTick;
    }
    LineSettings line = bootmode::RateLineSettings(plan().SeriesCode());
    line.Baud = bootmode::kHighRate;
    SwitchLine(line);
    return Next::EndTick;
}

BootModeLink::Next BootModeLink::HandleRateSwitchReply(const Reply& reply) {
    // Anything but a single byte waits for the time-out, which re-sends the command.
    if (reply.Length != 1) return Next::FallThrough;
    const std::uint8_t series = plan().SeriesCode();
    if (reply.Byte0 != bootmode::RateCommand(series)) {
        Stop(Outcome::Failed, texts().RespondError + kNewLine);
        return Next::EndTick;
    }
    SwitchLine(bootmode::RateLineSettings(series));
    return Next::EndTick;
}

BootModeLink::Next BootModeLink::HandleFirstStatusReply(const Reply& reply) {
    if (!reply.Ready) {
        Stop(Outcome::Failed, texts().StateRegErr + kNewLine);
        return Next::EndTick;
    }
    if (plan().mode == DownloadMode::Normal) {
        CheckUnlockID();
        Enter(State::BlankIdCode);
    } else {
        if (!IDCheckDataSend()) return Next::EndTick;
        Enter(State::IdCode);
    }
    return Next::FallThrough;
}

BootModeLink::Next BootModeLink::HandleBlankIdCodeReply(const Reply& reply) {
    if (!reply.IdAccepted) {
        if (!IDCheckDataSend()) return Next::EndTick;
        Enter(State::IdCode);
        return Next::FallThrough;
    }
    // A controller with an erased ID area is programmed without the version check and without
    // the identity write-back.
    Log(texts().IDCorrect);
    if (OnBlankCodeAccepted()) return Next::EndTick;
    BeginLockBitsOrErase();
    return Next::EndTick;
}

BootModeLink::Next BootModeLink::HandleIdCodeReply(const Reply& reply) {
    if (!reply.IdAccepted) {
        // A factory code refused may be an ID area that a cut-off factory download erased.
        Stop(Outcome::Refused,
             texts().IDWrong + kNewLine +
                 (plan().mode == DownloadMode::Factory ? texts().FactoryBlankIdHint + kNewLine
                                                       : std::string()));
        return Next::EndTick;
    }
    Log(texts().IDCorrect);
    if (plan().mode == DownloadMode::Normal) {
        SendFrame(bootmode::PageReadFrame(bootmode::VersionPage(plan().SeriesCode())));
        Enter(State::VersionPage);
    } else {
        BeginLockBitsOrErase();
    }
    return Next::FallThrough;
}

BootModeLink::Next BootModeLink::HandleVersionPageReply(bool bytesArrived) {
    const FrmMainTexts& t = texts();
    switch (TakePageReply(bytesArrived)) {
        case PageReply::Coming:
        case PageReply::Unjudged:
            return Next::FallThrough;
        case PageReply::Short:
            Stop(Outcome::Failed, t.ReadPLCInforFail + kNewLine);
            return Next::EndTick;
        case PageReply::Whole:
            break;
    }
    const std::uint8_t series = plan().SeriesCode();
    const std::size_t at = bootmode::VersionHighOffset(series);
    plcVerHigh_ = ReplyByte(at);
    plcVerLow_ = ReplyByte(at + 1);
    if (!OnVersionPage(run().RxText) && !VersionAccepted()) {
        Stop(Outcome::Refused, VersionMismatchText());
        return Next::EndTick;
    }
    if (Ended()) return Next::EndTick;
    Log(t.HWVer + Dec(plcVerHigh_));
    SendFrame(bootmode::PageReadFrame(bootmode::IdentityPage(series)));
    Enter(State::IdentityPage);
    return Next::EndTick;
}

BootModeLink::Next BootModeLink::HandleIdentityPageReply(bool bytesArrived) {
    switch (TakePageReply(bytesArrived)) {
        case PageReply::Coming:
        case PageReply::Unjudged:
            return Next::FallThrough;
        case PageReply::Short:
            Stop(Outcome::Failed, texts().ReadPLCIDFail + kNewLine);
            return Next::EndTick;
        case PageReply::Whole:
            break;
    }
    for (std::size_t i = 0; i < plcIdBytes_.size(); ++i) {
        plcIdBytes_[i] = ReplyByte(bootmode::kIdentityOffset + i);
    }
    identityKnown_ = true;
    OnIdentityPage(run().RxText);
    if (Ended()) return Next::EndTick;
    // The lock bits or the erase follow when the bytes are in the file.
    WriteBackIdentity();
    return Next::EndTick;
}

BootModeLink::Next BootModeLink::HandleLockBitReply(const Reply& reply) {
    const FrmMainTexts& t = texts();
    // A locked block is cleared and read again, as often as a frame is re-sent; a block that
    // still reads locked then ends the run before anything is erased.
    if (!Has(reply.Byte0, ProtocolByte::LockUnlocked)) {
        if (unlockCommands_ == 0) Log(t.UnlockingBlock + Dec(lockBlockNo_));
        if (unlockCommands_ >= kMaxResends) {
            Stop(Outcome::Failed, t.BlockStaysLocked + Dec(lockBlockNo_) + kNewLine);
            return Next::EndTick;
        }
        ++unlockCommands_;
        Send(ProtocolByte::ClearLockBit);
        CheckUnlockBit(lockBlockNo_);
    } else if (lockBlockNo_ >= bootmode::BlockCount(plan().SeriesCode())) {
        Send(ProtocolByte::StatusRead);
        Enter(State::Erase);
    } else {
        unlockCommands_ = 0;
        ++lockBlockNo_;
        CheckUnlockBit(lockBlockNo_);
    }
    return Next::FallThrough;
}

// An erase failure ends the run at its block, whether the status says ready or busy: the flash
// reports the failed bit when the erase ends, together with ready, and keeps it until 0x50.
BootModeLink::Next BootModeLink::HandleEraseReply(const Reply& reply) {
    if (Has(reply.Byte0, ProtocolByte::StatusEraseFailed)) {
        StopEraseFailed();
        return Next::EndTick;
    }
    if (reply.Ready) {
        ++eraseBlockNo_;
        EraseFlashBlocks(eraseBlockNo_);
        if (eraseBlockNo_ >= bootmode::BlockCount(plan().SeriesCode())) {
            Enter(State::EraseFinished);
            // A second status read behind the one of the last erase: the reply that
            // EraseFinished judges is the one to this read. The fast schedule keeps one command
            // outstanding and judges the reply to the erase's own read.
            if (!Fast()) Send(ProtocolByte::StatusRead);
            return Next::EndTick;
        }
        return Next::FallThrough;
    }
    PollBusyErase();
    return Next::EndTick;
}

void BootModeLink::StopEraseFailed() {
    if (eraseBlockNo_ > 0) Log(texts().EraseFailedBlock + Dec(eraseBlockNo_));
    Stop(Outcome::Failed, texts().ClearFlashFail + kNewLine);
}

void BootModeLink::PollBusyErase() {
    // A block takes hundreds of milliseconds to seconds: the fast schedule asks at a gentle pace.
    if (Fast()) Pause(kErasePollMs);
    Send(ProtocolByte::StatusRead);
}

BootModeLink::Next BootModeLink::HandleEraseFinishedReply(const Reply& reply) {
    if (Has(reply.Byte0, ProtocolByte::StatusEraseFailed)) {
        StopEraseFailed();
        return Next::EndTick;
    }
    if (!reply.Ready) {
        PollBusyErase();
        return Next::EndTick;
    }
    Log(texts().ClearPLCsysProgramme);
    const RunVariables& run = vars();
    if (bootmode::HasFixedArea(plan().SeriesCode())) {
        if (!StartArea(bootmode::kFixedAreaStart, bootmode::kFixedAreaStart,
                       bootmode::kFixedAreaLength))
            return Next::EndTick;
        Send(ProtocolByte::StatusRead);
        Enter(State::FixedArea);
    } else {
        if (!StartArea(run.DownloadAddress, plan().FileStartAddress, run.DownloadLength))
            return Next::EndTick;
        Send(ProtocolByte::StatusRead);
        Enter(State::MainArea);
    }
    return Next::EndTick;
}

// FixedArea and MainArea: one page per ready status, then the next area or the end.
BootModeLink::Next BootModeLink::HandleProgrammingReply(const Reply& reply) {
    const RunVariables& run = vars();
    if (Has(reply.Byte0, ProtocolByte::StatusProgramFailed)) {
        Stop(Outcome::Failed, ProgramFailureText());
        return Next::EndTick;
    }
    if (!reply.Ready) {
        // Busy: only the status read goes out again; the page variables stay.
        PollBusyPage();
        return Next::EndTick;
    }
    // Ready without a failure bit: the page sent last is programmed.
    if (Fast() && unconfirmed_ > 0) LearnPageWait();
    acknowledged_ += std::exchange(unconfirmed_, 0);
    if (!run.AreaDone) {
        if (WritePageData()) SendStatusReadBehindPage();
    } else if (state() == State::FixedArea) {
        finishedAreaBytes_ += run.AreaBytesSent;
        if (!StartArea(run.DownloadAddress, plan().FileStartAddress, run.DownloadLength))
            return Next::EndTick;
        Send(ProtocolByte::StatusRead);
        Enter(State::MainArea);
    } else {
        FinishProgramming();
    }
    return Next::EndTick;
}

void BootModeLink::SendStatusReadBehindPage() {
    // Whatever comes while the read is held back (a copy of the last status reply) is dropped
    // when it goes out.
    // A page frame went out when its bytes await the ready status; skipped pages send none.
    if (Fast() && unconfirmed_ > 0) {
        const int lineMs = LineTimeMs(bootmode::kPageFrameSize);
        pageOnLineUntilMs_ = NowMs() + lineMs;
        pageReadAtMs_ = pageOnLineUntilMs_ + pageWaitMs_;
        pageBusyAnswers_ = 0;
        Pause(lineMs + pageWaitMs_);
    }
    Send(ProtocolByte::StatusRead);
}

void BootModeLink::PollBusyPage() {
    if (Fast() && unconfirmed_ > 0) {
        ++pageBusyAnswers_;
        pageReadAtMs_ = NowMs() + kPageBusyPollMs;
        Pause(kPageBusyPollMs);
    }
    Send(ProtocolByte::StatusRead);
}

void BootModeLink::LearnPageWait() {
    if (pageBusyAnswers_ > 0) {
        // The page took about as long as the read that found it done came after its frame.
        const int tookMs = static_cast<int>(pageReadAtMs_ - pageOnLineUntilMs_);
        const int learntMs = lastBusyPageMs_ > 0 ? std::min(tookMs, lastBusyPageMs_) : tookMs;
        pageWaitMs_ = std::clamp(learntMs, kPageProgramMs, kPageWaitMaxMs);
        lastBusyPageMs_ = tookMs;
        pagesDoneAtOnce_ = 0;
    } else if (++pagesDoneAtOnce_ >= kPagesBeforeShorterWait && pageWaitMs_ > kPageProgramMs) {
        // A flash that has become quicker is followed down, a millisecond at a time.
        --pageWaitMs_;
        pagesDoneAtOnce_ = 0;
    }
}

void BootModeLink::FinishProgramming() {
    finishText_ =
        "End Address:0x" + HexOf(vars().PageAddress) + kNewLine + texts().SendFinish + kNewLine;
    if (!plan().Verify || written_.empty()) {
        Stop(Outcome::Finished, finishText_);
        return;
    }
    verifyIndex_ = 0;
    Enter(State::Verify);
    SendVerifyRead();
}

void BootModeLink::SendVerifyRead() {
    SendFrame(bootmode::PageReadFrame(bootmode::PageOf(written_[verifyIndex_].Address)));
}

// A read-back page is judged when all of it is there, and only when it is one page; a short one
// is read again at the time-out. The finish text follows only a clean read-back of every page.
BootModeLink::Next BootModeLink::HandleVerifyReply(bool bytesArrived) {
    using bootmode::kPageSize;
    if (TakePageReply(bytesArrived) != PageReply::Whole) return Next::FallThrough;
    const RunVariables& run = vars();
    const FrmMainTexts& t = texts();
    const WrittenPage& page = written_[verifyIndex_];
    for (std::size_t i = 0; i < kPageSize; ++i) {
        if (run.RxText[i] == page.Data[i]) continue;
        Stop(Outcome::Failed, t.VerifyFail + HexOf(page.Address + static_cast<std::int32_t>(i)) +
                                  t.VerifyWritten + ByteHex(page.Data[i]) + t.VerifyReadBack +
                                  ByteHex(run.RxText[i]) + kNewLine);
        return Next::EndTick;
    }
    if (++verifyIndex_ < written_.size()) {
        SendVerifyRead();
        return Next::EndTick;
    }
    Log(t.Verified + Dec(static_cast<std::int64_t>(written_.size() * kPageSize)) + t.VerifiedBytes);
    Stop(Outcome::Finished, finishText_);
    return Next::EndTick;
}

// The rate command: 0xB4 first when the fast schedule asks for 115200 baud.
void BootModeLink::SendRateCommand() {
    if (Fast() && plan().BootRate == bootmode::kHighRate) {
        SendFrame(Bytes{bootmode::kHighRateCommand});
        Enter(State::HighRateSwitch);
    } else {
        SendFrame(bootmode::RateCommandFrame(plan().SeriesCode()));
        Enter(State::RateSwitch);
    }
}

void BootModeLink::FallBackToOwnRate() {
    Log(texts().HighRateRefused);
    SendFrame(bootmode::RateCommandFrame(plan().SeriesCode()));
    Enter(State::RateSwitch);
}

void BootModeLink::SwitchLine(const LineSettings& line) {
    SetLine(line);
    Send(ProtocolByte::ClearStatus);
    Pause(kPauseMs);
    Send(ProtocolByte::StatusRead);
    Enter(State::FirstStatus);
}

// A page reply is judged once its 256 bytes are there or at the time-out; a reply that has begun
// but is short by then fails.
bool BootModeLink::PageStillComing(std::size_t replyLength) const {
    return replyLength < bootmode::kPageSize &&
           !ClassicSchedule::Expired(run().TickCount, kTimeoutTicks);
}

// A page reply is taken when it is 256 bytes, which in a normal run it is at the first tick or
// look that sees it whole. More than a page is never cut to one: what lies behind the first 256
// bytes may be the start of a copy whose rest would otherwise come ahead of the next answer, and
// the first 256 bytes may themselves be the copy of an earlier page. Such a reply waits for a
// tick or look without new bytes; then it is taken only when it is the same page twice, and
// otherwise left for the time-out, which sends the read again.
BootModeLink::PageReply BootModeLink::TakePageReply(bool bytesArrived) {
    using bootmode::kPageSize;
    RunVariables& run = vars();
    const std::size_t length = run.RxText.size();
    if (length == kPageSize) return TakeOnePage();
    if (length < kPageSize) return PageStillComing(length) ? PageReply::Coming : PageReply::Short;
    if (bytesArrived) return PageReply::Coming;
    if (!SamePageTwice()) return PageReply::Unjudged;
    run.RxText.resize(kPageSize);
    run.RxBytes = run.RxText;
    run.RxBytes.push_back(0x00);
    return TakeOnePage();
}

// A read that was sent again after a silent time-out may have been answered late, or held back
// until it came again: its first answer can then come after the next read went out, and alone,
// as that read's answer would. It is the page taken last, byte for byte; so the same bytes for
// another page, first time asked, are left for the time-out.
BootModeLink::PageReply BootModeLink::TakeOnePage() {
    const RunVariables& run = vars();
    const bool samePage = run.TxBuffer == lastPageRead_;
    if (lastPageAnsweredLate_ && run.ResendCount == 0 && !samePage && run.RxText == lastPage_)
        return PageReply::Unjudged;
    lastPage_ = run.RxText;
    lastPageRead_ = run.TxBuffer;
    lastPageAnsweredLate_ = run.ResendCount > 0 && silentTimeOut_;
    return PageReply::Whole;
}

bool BootModeLink::SamePageTwice() const {
    using bootmode::kPageSize;
    const Bytes& rx = run().RxText;
    return rx.size() == 2 * kPageSize &&
           std::equal(rx.begin(), rx.begin() + kPageSize, rx.begin() + kPageSize);
}

// After the ID check (and the version and identity steps): a QZ1 goes straight to erasing, a QZ2
// or QZ4 reads the lock bits of its blocks first.
void BootModeLink::BeginLockBitsOrErase() {
    if (plan().SeriesCode() == bootmode::kSeriesQZ1) {
        Send(ProtocolByte::StatusRead);
        Enter(State::Erase);
    } else {
        lockBlockNo_ = 1;
        CheckUnlockBit(lockBlockNo_);
        Enter(State::LockBits);
    }
}

void BootModeLink::TimeOut() {
    const RunVariables& run = vars();
    if (run.ResendCount == 0) silentTimeOut_ = false;
    if (run.RxText.empty()) silentTimeOut_ = true;
    ResendOrEnd(TimeoutLabel());
}

std::string BootModeLink::TimeoutLabel() const {
    const FrmMainTexts& t = texts();
    switch (state()) {
        case State::HighRateSwitch:
        case State::RateSwitch:
            return t.AdjustBT;
        case State::FirstStatus:
            return t.ReadStateReg;
        case State::BlankIdCode:
        case State::IdCode:
            return t.MatchID;
        case State::VersionPage:
            return t.ReadPLCInfor;
        case State::IdentityPage:
            return t.ReadPLCID;
        case State::LockBits:
            return t.ReadUnlockBit;
        case State::Erase:
        case State::EraseFinished:
            return t.ClearsysProgramme;
        case State::FixedArea:
        case State::MainArea:
            return kWritingAddress + HexOf(vars().LastPageAddress);
        case State::Verify:
            return t.VerifyReading + HexOf(written_[verifyIndex_].Address);
        case State::Connect:
            break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// ID check and lock bits

void BootModeLink::CheckUnlockID() {
    SendFrame(bootmode::IdCheckFrame(plan().SeriesCode(), bootmode::kBlankIdCode));
    Send(ProtocolByte::StatusRead);
}

bool BootModeLink::IDCheckDataSend() {
    std::optional<IdCode> code;
    if (plan().mode == DownloadMode::Normal) {
        // The code itself never reaches the log.
        code = plan().ExpectedIdCode;
        if (!code) {
            Stop(Outcome::Refused, linkTexts().ExpectedIdCodeMissing);
            return false;
        }
    } else {
        code = plan().FactoryCode;
        if (!code) {
            Stop(Outcome::Refused, texts().FactoryIdInvalid + plan().FactoryKeyInvalid);
            return false;
        }
    }
    SendFrame(bootmode::IdCheckFrame(plan().SeriesCode(), *code));
    Send(ProtocolByte::StatusRead);
    return true;
}

void BootModeLink::CheckUnlockBit(std::int16_t blockNo) {
    // QZ1 has no lock bits: nothing is sent.
    const std::uint8_t series = plan().SeriesCode();
    if (bootmode::LockBitTable(series).empty()) return;
    if (std::optional<Bytes> frame = bootmode::LockBitReadFrame(series, blockNo)) {
        SendFrame(std::move(*frame));
    } else {
        vars().TxBuffer.assign(3, 0x00);
    }
}

// ---------------------------------------------------------------------------------------------
// Block erase

void BootModeLink::EraseFlashBlocks(std::int16_t blockNo) {
    const std::uint8_t series = plan().SeriesCode();
    if (bootmode::IsBootModeSeries(series)) {
        vars().TxBuffer.assign(4, 0x00);
        if (std::optional<Bytes> frame = bootmode::BlockEraseFrame(series, blockNo)) {
            SendFrame(std::move(*frame));
            erasedBlocks_.push_back(blockNo);
            // Written when the frame is out, before the controller has said anything about it.
            AddMessage("Erased block " + Dec(blockNo) + std::string(kCrLf));
        }
    }
    // No tick comes before the status read goes out; a time-out then repeats the status read,
    // never the erase. The fast schedule reads the status at once and repeats it while busy.
    if (!Fast()) Pause(kPauseMs);
    Send(ProtocolByte::StatusRead);
}

// ---------------------------------------------------------------------------------------------
// Programming areas and pages

bool BootModeLink::AreaInsideFile(std::int64_t offset, std::int64_t length, Outcome outcome) {
    const std::int64_t fileLength = image().Length();
    if (length > 0 && offset >= 0 && offset + length <= fileLength) return true;
    Stop(outcome, AreaBeyondFileText(texts(), offset, length, fileLength));
    return false;
}

bool BootModeLink::AreasInsideFile() {
    const RunPlan& job = plan();
    if (bootmode::HasFixedArea(job.SeriesCode()) &&
        !AreaInsideFile(bootmode::kFixedAreaStart, bootmode::kFixedAreaLength, Outcome::Refused))
        return false;
    return AreaInsideFile(job.FileStartAddress, vars().DownloadLength, Outcome::Refused);
}

bool BootModeLink::StartArea(std::int32_t pageAddress, std::int32_t fileOffset,
                             std::int32_t length) {
    // Checked again here: the file was reopened by name after the identity write-back.
    if (!AreaInsideFile(fileOffset, length, Outcome::Failed)) return false;
    RunVariables& run = vars();
    run.PageAddress = pageAddress;
    run.AreaFileOffset = fileOffset;
    run.AreaLength = length;
    run.AreaBytesSent = 0;
    run.AreaDone = false;
    if (!image().Seek(fileOffset)) {
        Stop(Outcome::Failed, AreaBeyondFileText(texts(), fileOffset, length, image().Length()));
        return false;
    }
    return true;
}

bool BootModeLink::SkipsBlankPages() const {
    return Fast();
}

bool BootModeLink::InErasedBlock(std::int32_t pageAddress) const {
    const std::int64_t first = pageAddress;
    const std::int64_t last = first + static_cast<std::int64_t>(bootmode::kPageSize) - 1;
    for (const int blockNo : erasedBlocks_) {
        const std::optional<bootmode::BlockSpan> span =
            bootmode::BlockSpanOf(plan().SeriesCode(), blockNo);
        if (span && span->First <= first && last <= span->Last) return true;
    }
    return false;
}

bool BootModeLink::WritePageData() {
    using bootmode::kPageSize;
    RunVariables& run = vars();
    const bool skipping = SkipsBlankPages();
    const auto logPage = [&run, this] {
        Log(kWritingAddress + HexOf(run.PageAddress) + kEllipsis + "0x" +
            HexOf(static_cast<std::int64_t>(run.PageAddress) + 255));
        run.LastPageAddress = run.PageAddress;
    };
    for (;;) {
        // The classic log line comes before any byte is read; a skipped page has none.
        if (!skipping) logPage();

        // Strictly less: with exactly one page left, that page is the last one.
        const bool lastPage =
            !(static_cast<std::int64_t>(run.AreaBytesSent) + static_cast<std::int64_t>(kPageSize) <
              run.AreaLength);
        const std::int64_t count =
            lastPage ? static_cast<std::int64_t>(run.AreaLength) - run.AreaBytesSent : kPageSize;
        const std::int64_t fileOffset =
            static_cast<std::int64_t>(run.AreaFileOffset) + run.AreaBytesSent;
        Bytes data = count > 0 ? image().Read(static_cast<std::size_t>(count)) : Bytes{};
        if (count <= 0 || static_cast<std::int64_t>(data.size()) != count) {
            // The file ended (or shrank) under the area: never program bytes it does not hold.
            Stop(Outcome::Failed,
                 AreaBeyondFileText(texts(), fileOffset, std::max<std::int64_t>(count, 1),
                                    image().Length()));
            return false;
        }

        Bytes frame = bootmode::PageProgramFrame(run.PageAddress, data);
        const bool blank =
            std::all_of(frame.begin() + 3, frame.end(), [](std::uint8_t b) { return b == 0xFF; });
        // The erase left a blank page of an erased block so: it is not sent.
        const bool skip = skipping && blank && InErasedBlock(run.PageAddress);
        if (plan().Verify) {
            written_.push_back({run.PageAddress & ~0xFF, Bytes(frame.begin() + 3, frame.end())});
        }
        if (skip) {
            ++skippedInArea_;
            ++skippedTotal_;
            acknowledged_ += count;
        } else {
            unconfirmed_ = count;
            if (skipping) logPage();
            run.TxBuffer = std::move(frame);
        }
        run.AreaBytesSent += static_cast<std::int32_t>(count);
        if (lastPage) run.AreaDone = true;
        run.PageAddress += static_cast<std::int32_t>(count);
        if (lastPage && skipping) {
            Log(texts().BlankPagesSkipped + Dec(skippedInArea_));
            skippedInArea_ = 0;
        }
        if (!skip) {
            SendData();
            return true;
        }
        // Nothing went out for the last page: the status read that follows asks for the next
        // area or the end.
        if (lastPage) return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Version check, identity write-back, messages

bool BootModeLink::VersionAccepted() const {
    // The controller's range [PlcVerLow, PlcVerHigh] must overlap the file's.
    const RunPlan& job = plan();
    return plcVerHigh_ >= job.FileLowVer && plcVerLow_ <= job.FileHighVer;
}

std::string BootModeLink::VersionMismatchText() const {
    const FrmMainTexts& t = texts();
    const RunPlan& job = plan();
    return t.HWVer + Dec(plcVerLow_) + kWideTildeV + Dec(plcVerHigh_) + t.AndFileVersion +
           Dec(job.FileLowVer) + kWideTildeV + Dec(job.FileHighVer) + t.NotMatch + kNewLine;
}

std::string BootModeLink::ProgramFailureText() const {
    const FrmMainTexts& t = texts();
    const std::int64_t page = vars().LastPageAddress;
    return t.WriteAddress + HexOf(page) + kWideTilde + HexOf(page + 255) + t.Error;
}

// The identity bytes go into the file at the offset that equals their flash address; the main
// area programs file byte FileStartAddress + k at DownloadAddress + k. The identity comes back
// only when that puts the file's identity bytes onto their own flash addresses.
bool BootModeLink::RangeProgramsIdentityBack() const {
    const std::int64_t identity = bootmode::IdentityFileOffset(plan().SeriesCode());
    const std::int64_t size = static_cast<std::int64_t>(bootmode::kIdentitySize);
    const std::int64_t first = vars().DownloadAddress;
    const std::int64_t length = vars().DownloadLength;
    return first <= identity && identity + size <= first + length &&
           plan().FileStartAddress + (identity - first) == identity;
}

std::string BootModeLink::IdentityOutsideRangeText() const {
    const std::int64_t page = bootmode::IdentityFileOffset(plan().SeriesCode()) -
                              static_cast<std::int64_t>(bootmode::kIdentityOffset);
    const std::int64_t first = vars().DownloadAddress;
    const std::int64_t last = first + std::max<std::int32_t>(vars().DownloadLength, 1) - 1;
    return texts().IdentityPageOutsideRange + "identity page 0x" + HexOf(page) + ", range 0x" +
           HexOf(first) + kEllipsis + "0x" + HexOf(last) + " from file byte 0x" +
           HexOf(plan().FileStartAddress) + kNewLine;
}

bool BootModeLink::WriteBackIdentity() {
    const std::string& path = plan().DownloadFileName;
    const std::int64_t offset = bootmode::IdentityFileOffset(plan().SeriesCode());

    // The file keeps 16-bit words with their bytes exchanged.
    Bytes stored(bootmode::kIdentitySize);
    for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
        stored[i] = plcIdBytes_[i + 1];
        stored[i + 1] = plcIdBytes_[i];
    }

    // Bytes beyond the image would grow the file or overwrite its parameter block.
    const std::int64_t imageLength = image().ImageLength();
    if (offset + static_cast<std::int64_t>(stored.size()) > imageLength) {
        Stop(Outcome::Failed,
             texts().IdentityWriteFail + path + " (the identity bytes 0x" + HexOf(offset) +
                 kEllipsis + "0x" + HexOf(offset + static_cast<std::int64_t>(stored.size()) - 1) +
                 " lie beyond the image, which ends at 0x" + HexOf(imageLength) + ")");
        return false;
    }
    if (!RangeProgramsIdentityBack()) {
        // The erase would take the identity with it and nothing would put it back.
        Stop(Outcome::Refused, IdentityOutsideRangeText());
        return false;
    }
    NoteIdentityBeforeErase();
    identityWritePending_ = true;
    RequestIdentityWrite(offset, std::move(stored));
    return true;
}

void BootModeLink::IdentityWritten(const IdentityWriteResult& result) {
    if (Ended() || !identityWritePending_) return;
    identityWritePending_ = false;
    using Status = IdentityWriteResult::Status;
    const std::string& path = plan().DownloadFileName;
    switch (result.status) {
        case Status::Written:
            BeginLockBitsOrErase();
            return;
        case Status::NotWritable:
        case Status::WriteFailed:
            Stop(Outcome::Failed, texts().IdentityWriteFail + path + " (" + result.reason + ")");
            return;
        case Status::ReopenFailed:
            Stop(Outcome::Failed, texts().SysFileCannotOpen + path + " (" + result.reason + ")");
            return;
    }
}

void BootModeLink::Stop(Outcome outcome, const std::string& text) {
    End(outcome, text);
}

// ---------------------------------------------------------------------------------------------
// Progress

std::int64_t BootModeLink::ProgressDone() const {
    const bool programming =
        state() == State::FixedArea || state() == State::MainArea || state() == State::Verify;
    return finishedAreaBytes_ + (programming ? vars().AreaBytesSent : 0);
}

std::size_t BootModeLink::ExpectedReplyLength() const {
    switch (state()) {
        case State::Connect:
        case State::HighRateSwitch:
        case State::RateSwitch:
            return 1;  // the echo
        case State::VersionPage:
        case State::IdentityPage:
        case State::Verify:
            return bootmode::kPageSize;
        case State::LockBits:
            return 1;  // the lock status
        case State::FirstStatus:
        case State::BlankIdCode:
        case State::IdCode:
        case State::Erase:
        case State::EraseFinished:
        case State::FixedArea:
        case State::MainArea:
            return 2;  // the two status bytes
    }
    return 0;
}

int BootModeLink::QuietMsBehindReply() const {
    if (ExpectedReplyLength() == bootmode::kPageSize) return kQuietBehindPageMs;
    // While pages remain, a ready status sends the next page, and the status read behind it
    // waits for the page's line and programming time: what comes beside the answer is dropped
    // then. A busy one only reads again, and a copy of it answers "busy" once more.
    const bool pagesRemain =
        (state() == State::FixedArea || state() == State::MainArea) && !vars().AreaDone;
    return pagesRemain ? 0 : kQuietBehindReplyMs;
}

LinkEngine::BytesBehind BootModeLink::BytesBehindReply() const {
    // An echo is one byte alone, and a status reply its two bytes alone; more answer nothing, as
    // on the classic schedule. A page reply is taken only as one page, or the same page twice
    // (TakePageReply). Of a lock-bit reply the first byte is judged.
    const bool echo = state() == State::Connect || state() == State::HighRateSwitch ||
                      state() == State::RateSwitch;
    if (echo || ExpectedReplyLength() == kStatusReplyLength) return BytesBehind::ReplyUnjudged;
    if (ExpectedReplyLength() == bootmode::kPageSize && !SamePageTwice())
        return BytesBehind::ReplyUnjudged;
    return BytesBehind::Dropped;
}

std::size_t BootModeLink::ClassicReadLimit() const {
    return ExpectedReplyLength() == bootmode::kPageSize ? std::numeric_limits<std::size_t>::max()
                                                        : ClassicSchedule::kReadBytes;
}

std::int64_t BootModeLink::ProgressTotal() const {
    const std::int64_t fixed =
        bootmode::HasFixedArea(plan().SeriesCode()) ? bootmode::kFixedAreaLength : 0;
    return fixed + std::max<std::int32_t>(vars().DownloadLength, 0);
}

RunPhase BootModeLink::Phase() const {
    switch (state()) {
        case State::Connect:
            return RunPhase::Connecting;
        case State::HighRateSwitch:
        case State::RateSwitch:
        case State::FirstStatus:
        case State::BlankIdCode:
        case State::IdCode:
        case State::VersionPage:
        case State::IdentityPage:
        case State::LockBits:
            return RunPhase::Preparing;
        case State::Erase:
        case State::EraseFinished:
            return RunPhase::Erasing;
        case State::FixedArea:
        case State::MainArea:
            return RunPhase::Programming;
        case State::Verify:
            return RunPhase::Verifying;
    }
    return RunPhase::Programming;
}

std::int64_t BootModeLink::VerifyDone() const {
    std::int64_t done = 0;
    for (std::size_t i = 0; i < verifyIndex_ && i < written_.size(); ++i)
        done += static_cast<std::int64_t>(written_[i].Data.size());
    return done;
}

std::int64_t BootModeLink::VerifyTotal() const {
    if (!plan().Verify) return 0;
    std::int64_t total = 0;
    for (const WrittenPage& page : written_) total += static_cast<std::int64_t>(page.Data.size());
    return total;
}

}  // namespace qz
