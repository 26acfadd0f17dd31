// The boot-mode link of the QZ1, QZ2 and QZ4: from the first sync byte through the rate switch,
// the ID check, the version check and identity write-back, the lock bits and the block erase to
// the last programmed page. One step per tick of the schedule, keyed by its state; bytes and time
// go in, frames, line changes, pauses, log lines and the identity write-back come out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BootModeEngine.h"
#include "BootModeFrames.h"

namespace qz {

class BootModeLink : public BootModeEngine {
  public:
    // The states of the link, in the order of a run; DownloadState keeps these numbers.
    enum class State : std::int16_t {
        // Fast schedule with 115200 baud asked for: 0xB4 out, its echo awaited until RateSwitch
        // follows. No number of its own on the classic schedule, which never asks.
        HighRateSwitch = 0,
        Connect = 1,         // sync bytes out until the connect code is echoed
        RateSwitch = 2,      // the series' rate command out, its echo awaited
        FirstStatus = 3,     // first status read at the new rate
        BlankIdCode = 4,     // status after the blank ID code (normal download)
        IdCode = 5,          // status after ExpectedIdCode or the factory code
        VersionPage = 6,     // version page read
        IdentityPage = 7,    // identity page read
        LockBits = 8,        // lock bit of LockBlockNo read (QZ2, QZ4)
        Erase = 9,           // status polls while the blocks are erased one by one
        EraseFinished = 10,  // status after the last erase
        FixedArea = 11,      // status polls while the fixed area is programmed (QZ2, QZ4)
        MainArea = 12,       // status polls while the main area is programmed
        Verify = 13,         // every programmed page read back (Verify)
    };

    // Silence after the command 0x50 and after a block erase frame.
    static constexpr int kPauseMs = 200;
    // Fast schedule: a controller that has not echoed 0xB4 after this many 100 ms steps does not
    // know it.
    static constexpr std::int16_t kHighRateWaitTicks = 5;
    // Bytes of a status reply.
    static constexpr std::size_t kStatusReplyLength = 2;
    // Fast schedule: the quiet line behind a complete reply before it is judged. A copy or a
    // held-back reply that the controller sends right beside the answer comes within it, byte
    // behind byte, and is then judged with the answer instead of ahead of the next one.
    static constexpr int kQuietBehindReplyMs = 3;
    // A page reply, of which a run reads a few (the version and identity pages, the read-back),
    // waits longer: the tail of a page that comes twice must not be taken for the next page.
    static constexpr int kQuietBehindPageMs = 20;
    // Fast schedule: the time a typical flash takes to program a page. The status read behind a
    // page program frame is held back until the frame has crossed the line and this time has
    // passed, so that it is answered "ready" rather than "busy" and read again: behind a USB
    // adapter's latency timer every answer costs one latency.
    static constexpr int kPageProgramMs = 2;
    // Fast schedule, a page that was still busy at that read: its status is read again this
    // much later, and the wait behind the following pages becomes the time that this page took
    // (the read that found it done), or that of the busy page before it when that was shorter,
    // so that one page that took long does not slow every page behind it; never more than
    // kPageWaitMaxMs. Each run of kPagesBeforeShorterWait pages found done at the first read
    // shortens the wait by 1 ms again, down to kPageProgramMs.
    static constexpr int kPageBusyPollMs = 2;
    static constexpr int kPageWaitMaxMs = 100;
    static constexpr int kPagesBeforeShorterWait = 16;
    // Fast schedule, a busy erase: its status is read again this much later ...
    static constexpr int kErasePollMs = 25;
    // ... and a status read behind an erase is answered too late only after the longest time a
    // block of this flash takes to erase (about 4 s) and a margin: no read goes out again into
    // a controller that is still erasing.
    static constexpr int kEraseWorstMs = 4000;
    static constexpr int kEraseMarginMs = 2000;
    static constexpr std::int16_t kEraseTimeoutTicks =
        static_cast<std::int16_t>((kEraseWorstMs + kEraseMarginMs) / ClassicSchedule::kTickMs);

    BootModeLink(RunPlan plan, LinkTexts texts, ImageSource& image)
        : BootModeEngine(std::move(plan), std::move(texts), image) {}

    // Bytes of both programming areas sent in page program frames so far, and in all.
    std::int64_t ProgressDone() const override;
    std::int64_t ProgressTotal() const override;
    std::int64_t BytesAcknowledged() const override { return acknowledged_; }
    std::size_t ExpectedReplyLength() const override;
    RunPhase Phase() const override;
    std::int64_t VerifyDone() const override;
    std::int64_t VerifyTotal() const override;
    void IdentityWritten(const IdentityWriteResult& result) override;
    State state() const { return state_; }

    // The ID check frame with the blank code, then a status read.
    void CheckUnlockID();
    // The ID check frame with ExpectedIdCode (normal download) or the factory code [ID] ID1 to
    // ID7 (factory download), then a status read. False, with the run ended and nothing sent,
    // when the code is not configured or a factory key is not a hexadecimal byte.
    bool IDCheckDataSend();
    // The lock-bit read of a block of the job's series; nothing for QZ1.
    void CheckUnlockBit(std::int16_t blockNo);
    // The erase frame of a block of the job's series, the pause, then a status read.
    void EraseFlashBlocks(std::int16_t blockNo);
    // One page program frame from the next bytes of the current area. False, with the run
    // ended and nothing sent, when the image does not hold those bytes.
    bool WritePageData();
    // Sets the page variables for an area and positions the image at its first byte; false with
    // the run ended when the image does not hold the area.
    bool StartArea(std::int32_t pageAddress, std::int32_t fileOffset, std::int32_t length);

    // The counters and controller values of the run.
    std::int16_t EraseBlockNo() const { return eraseBlockNo_; }
    bool StoppedForUnfinished() const override { return stoppedForUnfinished_; }
    int EraseBlock() const override { return eraseBlockNo_; }
    std::int16_t LockBlockNo() const { return lockBlockNo_; }
    std::uint8_t PlcVerHigh() const { return plcVerHigh_; }
    std::uint8_t PlcVerLow() const { return plcVerLow_; }
    // The run holds the controller's identity and has gone on past it to the lock bits or the
    // erase: its identity page was read, or the journal's identity stands in for an erased one.
    // A normal download whose blank code was accepted reads none.
    bool IdentityKnown() const { return identityKnown_ && state_ >= State::LockBits; }
    // The controller's identity bytes while IdentityKnown.
    std::optional<Bytes> ControllerIdentity() const override {
        if (!IdentityKnown()) return std::nullopt;
        return Bytes(plcIdBytes_.begin(), plcIdBytes_.end());
    }
    // Pages not sent because they are blank in an erased block (fast schedule), in this run.
    std::int64_t PagesSkipped() const override { return skippedTotal_; }
    // Fast schedule: the wait behind a page frame, beyond its line time, before its status read.
    int PageWaitMs() const { return pageWaitMs_; }

  protected:
    // The series' start of a run: the counters set, the first sync byte out. A run whose
    // programming areas do not lie inside the image ends here, before the controller is touched.
    void OnBegin() override;
    void OnTick(bool bytesArrived) override;
    // An echo is its byte alone and a status reply its two bytes alone, on either schedule.
    BytesBehind BytesBehindReply() const override;
    int QuietMsBehindReply() const override;
    // Classic schedule: a page reply is read whole, also beyond 256 bytes, so that a page that
    // came twice, or with more behind it, is seen as such instead of being cut to one page whose
    // rest then comes ahead of the next answer.
    std::size_t ClassicReadLimit() const override;

  private:
    enum class Next { EndTick, FallThrough };
    // What the bytes received since a page read make of its reply.
    enum class PageReply {
        Coming,    // fewer than 256 bytes before the time-out, or more that are still arriving
        Short,     // fewer than 256 bytes at the time-out
        Whole,     // one page; RxText holds its 256 bytes
        Unjudged,  // not one page: nothing of it is taken, the time-out sends the read again
    };

    void Enter(State s) { state_ = s; }
    bool PageStillComing(std::size_t replyLength) const;
    // The page reply as the bytes received so far show it; `bytesArrived` when some came at this
    // tick or look.
    PageReply TakePageReply(bool bytesArrived);
    // The bytes received are one page twice: the copy of a reply, or a reply held back beside
    // the answer to the read sent again.
    bool SamePageTwice() const;
    // The 256 bytes in RxText are taken as the page read, unless they may be a late answer to
    // the read before.
    PageReply TakeOnePage();
    // The main area puts the identity bytes that the run writes into the file back into the
    // flash.
    bool RangeProgramsIdentityBack() const;
    std::string IdentityOutsideRangeText() const;

    // An interrupted download (the pages its erase took), in BootModeResume.cpp. The identity
    // and the hardware version that stand in for blank pages, when the plan resumes.
    std::optional<IdentityBytes> StandInIdentity() const;
    bool StandInVersion() const;
    // The version page was read (PlcVerHigh/PlcVerLow set from it): a blank page names the
    // interrupted run, or takes the journal's version when resuming. True when the version
    // check is to be left out (an explicit identity and no version known).
    bool OnVersionPage(const Bytes& page);
    // The identity page was read (PlcIdBytes set from it): a blank one is named, or replaced.
    void OnIdentityPage(const Bytes& page);
    // The blank code was accepted: names an interrupted run of this device, or, resuming, puts
    // the kept identity into the image before the erase. True when that took the step over.
    bool OnBlankCodeAccepted();
    // A blank page, or the blank code accepted: a controller that reads as an unfinished run of
    // this device left it ends the run before anything is erased (true); else the blank page is
    // named in the log.
    bool NoteInterrupted(const std::string& blankPage);
    // Before the erase: a range that leaves the version page unprogrammed is said, since the
    // next normal download finds that page blank.
    void WarnVersionPageUnprogrammed();
    // A blank identity page (or an erased ID area) of a controller without a cut-off run takes
    // the plan's NewIdentity, when there is one. True when it did.
    bool NewController();
    // The identity goes into the journal before the first erase.
    void NoteIdentityBeforeErase();

    // What the handlers read of the bytes collected since the last transmission.
    struct Reply {
        std::size_t Length = 0;
        std::uint8_t Byte0 = 0;   // status byte 0, the echo, the lock-bit reply
        bool Ready = false;       // status byte 0: ready
        bool IdAccepted = false;  // status byte 1: the ID code accepted
    };
    Reply CollectedReply() const;
    // Byte i of RxBytes, 0x00 beyond it.

    // The handler of the current state; each judges the reply and makes the transition.
    Next HandleReply(bool bytesArrived);
    Next HandleConnectReply(const Reply& reply);
    Next HandleHighRateSwitchReply(const Reply& reply);
    Next HandleRateSwitchReply(const Reply& reply);
    Next HandleFirstStatusReply(const Reply& reply);
    Next HandleBlankIdCodeReply(const Reply& reply);
    Next HandleIdCodeReply(const Reply& reply);
    Next HandleVersionPageReply(bool bytesArrived);
    Next HandleIdentityPageReply(bool bytesArrived);
    Next HandleLockBitReply(const Reply& reply);
    Next HandleEraseReply(const Reply& reply);
    Next HandleEraseFinishedReply(const Reply& reply);
    Next HandleProgrammingReply(const Reply& reply);
    Next HandleVerifyReply(bool bytesArrived);
    void SendRateCommand();
    void FallBackToOwnRate();
    void SwitchLine(const LineSettings& line);
    void FinishProgramming();
    void SendVerifyRead();
    // The status read behind a page program frame: on the fast schedule once the frame has
    // crossed the line and the page is programmed.
    void SendStatusReadBehindPage();
    // A busy status while pages are programmed or blocks erased: the status read again (on the
    // fast schedule after a pause).
    void PollBusyPage();
    void PollBusyErase();
    // Fast schedule: a page found done; the wait behind the next page follows what it took.
    void LearnPageWait();
    // The erase failure bit: the block named in the log, the run ended.
    void StopEraseFailed();
    // The ticks without a reply after which the frame outstanding is sent again.
    std::int16_t TimeoutTicks() const;
    bool SkipsBlankPages() const;
    bool InErasedBlock(std::int32_t pageAddress) const;
    void BeginLockBitsOrErase();
    void TimeOut();
    std::string TimeoutLabel() const;

    void Stop(Outcome outcome, const std::string& text);

    bool VersionAccepted() const;
    std::string VersionMismatchText() const;
    std::string ProgramFailureText() const;
    // Asks for the identity bytes to be written into the system file; false with the run ended
    // when they would lie beyond the image.
    bool WriteBackIdentity();
    // Both programming areas of the job lie inside the image; false with the run ended.
    bool AreasInsideFile();
    bool AreaInsideFile(std::int64_t offset, std::int64_t length, Outcome outcome);

    State state_ = State::Connect;
    std::int16_t eraseBlockNo_ = 0;
    std::int16_t lockBlockNo_ = 0;
    // Commands 0x75 sent for the block LockBlockNo.
    std::int16_t unlockCommands_ = 0;
    std::uint8_t plcVerHigh_ = 0;
    std::uint8_t plcVerLow_ = 0;
    std::array<std::uint8_t, 8> plcIdBytes_{};
    bool identityKnown_ = false;
    // Bytes of the areas finished in this run.
    std::int64_t finishedAreaBytes_ = 0;
    // Bytes of pages confirmed by a ready status, and of the page sent since the last one.
    std::int64_t acknowledged_ = 0;
    std::int64_t unconfirmed_ = 0;
    // Blocks whose erase frame went out in this run.
    std::vector<int> erasedBlocks_;
    int skippedInArea_ = 0;
    int skippedTotal_ = 0;
    // Fast schedule: the wait behind a page frame, when the page's frame has crossed the line
    // and its status read goes out, the busy answers to this page and the pages found done at
    // their first read since the wait last changed.
    int pageWaitMs_ = kPageProgramMs;
    std::int64_t pageOnLineUntilMs_ = 0;
    std::int64_t pageReadAtMs_ = 0;
    int pageBusyAnswers_ = 0;
    int pagesDoneAtOnce_ = 0;
    // The time the last page found busy took; 0 before the first.
    int lastBusyPageMs_ = 0;
    // Verify: what each page program frame carried (0xFF for a skipped page), by page address.
    struct WrittenPage {
        std::int32_t Address = 0;
        Bytes Data;
    };
    std::vector<WrittenPage> written_;
    std::size_t verifyIndex_ = 0;
    std::string finishText_;
    // The page taken last, its read, and whether that read went out again after a time-out
    // without any answer: the answer to its first transmission may still come, behind the next
    // read.
    Bytes lastPage_;
    Bytes lastPageRead_;
    bool lastPageAnsweredLate_ = false;
    // A time-out of the frame outstanding came without any byte received.
    bool silentTimeOut_ = false;
    // A WriteIdentity effect is out and its result awaited.
    bool identityWritePending_ = false;
    // The interrupted run was named once in this run; the hardware version of the run is known
    // (read, or kept in the journal).
    bool interruptedNoted_ = false;
    bool versionKnown_ = false;
    bool stoppedForUnfinished_ = false;
};

}  // namespace qz
