#include "FlashReadLink.h"

#include <algorithm>
#include <limits>

#include "config/Text.h"

namespace qz {

using bootmode::Byte;
using bootmode::ProtocolByte;

namespace {

const std::string kNewLine(kCrLf);
const std::string kWideTildeV = " ～ V";

bool Has(std::uint8_t value, ProtocolByte mask) {
    return (value & Byte(mask)) == Byte(mask);
}

void AddPages(std::vector<std::int32_t>& pages, std::int64_t first, std::int64_t length) {
    const auto page = static_cast<std::int64_t>(bootmode::kPageSize);
    if (length <= 0) return;
    for (std::int64_t a = first - first % page; a < first + length; a += page)
        pages.push_back(static_cast<std::int32_t>(a));
}

}  // namespace

std::vector<std::int32_t> PagesToRead(const RunPlan& plan, bool whole) {
    std::vector<std::int32_t> pages;
    const std::uint8_t series = plan.SeriesCode();
    if (whole) {
        for (int block = 1; block <= bootmode::BlockCount(series); ++block) {
            const std::optional<bootmode::BlockSpan> span = bootmode::BlockSpanOf(series, block);
            if (span) AddPages(pages, span->First, span->Last - span->First + 1);
        }
    } else {
        if (bootmode::HasFixedArea(series))
            AddPages(pages, bootmode::kFixedAreaStart, bootmode::kFixedAreaLength);
        AddPages(pages, plan.PlcAddress, plan.DownloadLength());
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

FlashReadLink::FlashReadLink(RunPlan plan, LinkTexts texts, ImageSource& image,
                             FlashReadRequest request)
    : BootModeEngine(std::move(plan), std::move(texts), image), request_(std::move(request)) {}

void FlashReadLink::OnBegin() {
    state_ = State::Connect;
    BeginSync();
    blankCodeAccepted_ = false;
    verLow_.reset();
    verHigh_.reset();
    identity_.reset();
    unlocked_.clear();
    pages_.clear();
    nextPage_ = 0;
    unconfirmed_.reset();
    Send(ProtocolByte::SyncByte);
}

void FlashReadLink::OnTick(bool bytesArrived) {
    const std::size_t received = run().RxText.size();
    const bool pageBegun = ExpectedReplyLength() == bootmode::kPageSize && received > 0 &&
                           received != bootmode::kPageSize;
    if (bytesArrived || pageBegun) HandleReply(bytesArrived);
    if (Ended()) return;
    if (state_ == State::Connect) {
        SyncStep();
    } else if (ClassicSchedule::Expired(run().TickCount, kTimeoutTicks)) {
        TimeOut();
    }
}

void FlashReadLink::HandleReply(bool bytesArrived) {
    const std::size_t length = run().RxText.size();
    const std::uint8_t series = plan().SeriesCode();
    switch (state_) {
        case State::Connect:
            if (length == 1 && ReplyByte(0) == Byte(ProtocolByte::ConnectCode)) {
                Log(texts().ConnectPLCSucess);
                SendFrame(bootmode::RateCommandFrame(series));
                state_ = State::RateSwitch;
            }
            return;
        case State::RateSwitch:
            if (length != 1) return;
            if (ReplyByte(0) != bootmode::RateCommand(series)) {
                End(Outcome::Failed, texts().RespondError + kNewLine);
                return;
            }
            SetLine(bootmode::RateLineSettings(series));
            Send(ProtocolByte::ClearStatus);
            Pause(kPauseMs);
            Send(ProtocolByte::StatusRead);
            state_ = State::FirstStatus;
            return;
        case State::FirstStatus:
        case State::BlankIdCode:
        case State::IdCode:
            // A status reply is its two bytes alone; anything else waits for the time-out.
            if (length != 2) return;
            OnStatus(Has(ReplyByte(0), ProtocolByte::StatusReady),
                     Has(ReplyByte(1), ProtocolByte::StatusIdAccepted));
            return;
        case State::VersionPage:
        case State::IdentityPage:
        case State::ReadPages:
            if (TakePage(bytesArrived) == PageReply::Whole) OnPage(run().RxText);
            return;
        case State::LockBits:
            OnLockBit(ReplyByte(0));
            return;
    }
}

// A page is taken when exactly 256 bytes came, or the same 256 bytes twice once the line is
// quiet; anything else is left for the time-out, which reads the page again.
FlashReadLink::PageReply FlashReadLink::TakePage(bool bytesArrived) {
    using bootmode::kPageSize;
    RunVariables& run = vars();
    const std::size_t length = run.RxText.size();
    if (length == kPageSize) return PageReply::Whole;
    if (length < kPageSize || bytesArrived) return PageReply::Coming;
    const bool twice =
        length == 2 * kPageSize && std::equal(run.RxText.begin(), run.RxText.begin() + kPageSize,
                                              run.RxText.begin() + kPageSize);
    if (!twice) return PageReply::Unjudged;
    run.RxText.resize(kPageSize);
    run.RxBytes = run.RxText;
    run.RxBytes.push_back(0x00);
    return PageReply::Whole;
}

void FlashReadLink::OnStatus(bool ready, bool idAccepted) {
    switch (state_) {
        case State::FirstStatus:
            if (!ready) {
                End(Outcome::Failed, texts().StateRegErr + kNewLine);
                return;
            }
            if (plan().mode == DownloadMode::Normal) {
                SendFrame(bootmode::IdCheckFrame(plan().SeriesCode(), bootmode::kBlankIdCode));
                Send(ProtocolByte::StatusRead);
                state_ = State::BlankIdCode;
            } else {
                PresentCode();
            }
            return;
        case State::BlankIdCode:
            if (!idAccepted) {
                PresentCode();
                return;
            }
            blankCodeAccepted_ = true;
            Log(texts().IDCorrect);
            Log(texts().LookBlankCode);
            break;
        case State::IdCode:
            if (!idAccepted) {
                End(Outcome::Refused, texts().IDWrong + kNewLine);
                return;
            }
            Log(texts().IDCorrect);
            break;
        default:
            return;
    }
    SendFrame(bootmode::PageReadFrame(bootmode::VersionPage(plan().SeriesCode())));
    state_ = State::VersionPage;
}

// The code a download presents after the blank one: ExpectedIdCode, or the factory code. The
// code itself never reaches the log.
void FlashReadLink::PresentCode() {
    const bool normal = plan().mode == DownloadMode::Normal;
    const std::optional<IdCode>& code = normal ? plan().ExpectedIdCode : plan().FactoryCode;
    if (!code) {
        End(Outcome::Refused, normal ? linkTexts().ExpectedIdCodeMissing
                                     : texts().FactoryIdInvalid + plan().FactoryKeyInvalid);
        return;
    }
    SendFrame(bootmode::IdCheckFrame(plan().SeriesCode(), *code));
    Send(ProtocolByte::StatusRead);
    state_ = State::IdCode;
}

void FlashReadLink::OnPage(const Bytes& page) {
    const std::uint8_t series = plan().SeriesCode();
    const FrmMainTexts& t = texts();
    if (state_ == State::VersionPage) {
        const std::size_t at = bootmode::VersionHighOffset(series);
        verHigh_ = page[at];
        verLow_ = page[at + 1];
        const RunPlan& job = plan();
        Log(t.LookVersions + Dec(*verLow_) + kWideTildeV + Dec(*verHigh_) +
            (VersionsFit() ? t.LookVersionsFit : t.LookVersionsOutside) + Dec(job.FileLowVer) +
            kWideTildeV + Dec(job.FileHighVer));
        SendFrame(bootmode::PageReadFrame(bootmode::IdentityPage(series)));
        state_ = State::IdentityPage;
        return;
    }
    if (state_ == State::IdentityPage) {
        IdentityBytes id{};
        std::copy_n(page.begin() + bootmode::kIdentityOffset, id.size(), id.begin());
        identity_ = id;
        std::string hex;
        for (const std::uint8_t b : id) {
            const std::string digits = Hex(b);
            hex += digits.size() < 2 ? "0" + digits : digits;
        }
        Log(t.LookIdentity + hex);
        ReadLockBitOrGoOn();
        return;
    }
    // A page of the asked range.
    const std::int32_t address = request_.Pages[nextPage_];
    if (run().ResendCount > 0 && !unconfirmed_) {
        unconfirmed_ = page;
        SendFrame(bootmode::PageReadFrame(bootmode::PageOf(address)));
        return;
    }
    if (unconfirmed_ && *unconfirmed_ != page) {
        // The two reads disagree: read once more, and take two that agree.
        unconfirmed_ = page;
        SendFrame(bootmode::PageReadFrame(bootmode::PageOf(address)));
        return;
    }
    unconfirmed_.reset();
    pages_[address] = page;
    ++nextPage_;
    ReadNextPage();
}

// QZ2 and QZ4: the lock bit of every block, read and left as it is.
void FlashReadLink::ReadLockBitOrGoOn() {
    const std::uint8_t series = plan().SeriesCode();
    const auto blocks = bootmode::LockBitTable(series).size();
    if (unlocked_.size() < blocks) {
        state_ = State::LockBits;
        SendFrame(*bootmode::LockBitReadFrame(series, static_cast<int>(unlocked_.size()) + 1));
        return;
    }
    if (blocks > 0) {
        std::string bits;
        for (const bool u : unlocked_) bits += u ? 'U' : 'L';
        Log(texts().LookLockBits + bits);
    }
    state_ = State::ReadPages;
    ReadNextPage();
}

void FlashReadLink::OnLockBit(std::uint8_t reply) {
    unlocked_.push_back(Has(reply, ProtocolByte::LockUnlocked));
    ReadLockBitOrGoOn();
}

void FlashReadLink::ReadNextPage() {
    if (nextPage_ >= request_.Pages.size()) {
        Finish();
        return;
    }
    SendFrame(bootmode::PageReadFrame(bootmode::PageOf(request_.Pages[nextPage_])));
}

void FlashReadLink::Finish() {
    const FrmMainTexts& t = texts();
    if (!request_.Pages.empty())
        Log(t.LookPagesRead + Dec(static_cast<std::int64_t>(pages_.size())));
    End(Outcome::Finished, t.LookFinished + kNewLine);
}

void FlashReadLink::TimeOut() {
    ResendOrEnd(TimeoutLabel());
}

std::string FlashReadLink::TimeoutLabel() const {
    const FrmMainTexts& t = texts();
    switch (state_) {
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
        case State::ReadPages:
            return t.LookReading + Hex(static_cast<std::uint32_t>(request_.Pages[nextPage_]));
        case State::Connect:
            break;
    }
    return {};
}

std::optional<ControllerLook> FlashReadLink::Look() const {
    ControllerLook look;
    look.Answered = Answered();
    look.BlankCodeAccepted = blankCodeAccepted_;
    look.PlcVerLow = verLow_;
    look.PlcVerHigh = verHigh_;
    look.VersionsFit = VersionsFit();
    if (identity_) look.Identity = Bytes(identity_->begin(), identity_->end());
    look.Unlocked = unlocked_;
    return look;
}

bool FlashReadLink::VersionsFit() const {
    return verLow_ && verHigh_ && *verHigh_ >= plan().FileLowVer && *verLow_ <= plan().FileHighVer;
}

std::int64_t FlashReadLink::ProgressDone() const {
    return static_cast<std::int64_t>(pages_.size() * bootmode::kPageSize);
}

std::int64_t FlashReadLink::ProgressTotal() const {
    return static_cast<std::int64_t>(request_.Pages.size() * bootmode::kPageSize);
}

std::size_t FlashReadLink::ExpectedReplyLength() const {
    switch (state_) {
        case State::Connect:
        case State::RateSwitch:
        case State::LockBits:
            return 1;
        case State::FirstStatus:
        case State::BlankIdCode:
        case State::IdCode:
            return 2;
        case State::VersionPage:
        case State::IdentityPage:
        case State::ReadPages:
            return bootmode::kPageSize;
    }
    return 0;
}

RunPhase FlashReadLink::Phase() const {
    if (state_ == State::Connect) return RunPhase::Connecting;
    return state_ == State::ReadPages ? RunPhase::Verifying : RunPhase::Preparing;
}

LinkEngine::BytesBehind FlashReadLink::BytesBehindReply() const {
    // An echo and a status reply are their bytes alone; a page is one page or the same twice.
    if (ExpectedReplyLength() == bootmode::kPageSize) {
        const Bytes& rx = run().RxText;
        const std::size_t page = bootmode::kPageSize;
        const bool twice =
            rx.size() == 2 * page && std::equal(rx.begin(), rx.begin() + page, rx.begin() + page);
        return twice ? BytesBehind::Dropped : BytesBehind::ReplyUnjudged;
    }
    return state_ == State::LockBits ? BytesBehind::Dropped : BytesBehind::ReplyUnjudged;
}

int FlashReadLink::QuietMsBehindReply() const {
    if (state_ == State::ReadPages) return kQuietBehindReadMs;
    if (ExpectedReplyLength() == bootmode::kPageSize) return kQuietBehindPageMs;
    return kQuietBehindReplyMs;
}

std::size_t FlashReadLink::ClassicReadLimit() const {
    return ExpectedReplyLength() == bootmode::kPageSize ? std::numeric_limits<std::size_t>::max()
                                                        : ClassicSchedule::kReadBytes;
}

}  // namespace qz
