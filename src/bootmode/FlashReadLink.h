// A look at a QZ1, QZ2 or QZ4 that changes nothing: it connects and presents the ID codes as a
// download does, reads the version page, the identity page and the lock bits, and then, when
// asked, reads flash pages. It sends no erase, no program frame and no unlock command, and asks
// for no write into the system file. Bytes and time go in, frames, line changes, log lines and
// the pages read come out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BootModeEngine.h"
#include "BootModeFrames.h"

namespace qz {

// What a look reads besides the controller's own pages.
struct FlashReadRequest {
    // Page addresses (multiples of 256) to read, in this order; none for an inspection.
    std::vector<std::int32_t> Pages;
};

// The pages of a job's two programming areas as flash addresses: the fixed area (QZ2, QZ4) and
// the download range; with `whole`, every block of the series instead.
std::vector<std::int32_t> PagesToRead(const RunPlan& plan, bool whole);

class FlashReadLink : public BootModeEngine {
  public:
    enum class State : std::int16_t {
        Connect = 1,
        RateSwitch = 2,
        FirstStatus = 3,
        BlankIdCode = 4,
        IdCode = 5,
        VersionPage = 6,
        IdentityPage = 7,
        LockBits = 8,
        ReadPages = 20,  // the asked pages read one by one
    };

    static constexpr int kPauseMs = 200;
    // Fast schedule: the quiet line behind a page of the asked range before it is taken. A copy
    // of the reply that comes right behind it starts within a byte time and is seen; a longer
    // wait would cost most of the read's pace.
    static constexpr int kQuietBehindReadMs = 1;
    static constexpr int kQuietBehindPageMs = 20;
    static constexpr int kQuietBehindReplyMs = 3;

    FlashReadLink(RunPlan plan, LinkTexts texts, ImageSource& image, FlashReadRequest request);

    std::int64_t ProgressDone() const override;
    std::int64_t ProgressTotal() const override;
    std::size_t ExpectedReplyLength() const override;
    RunPhase Phase() const override;
    State state() const { return state_; }

    // What the look found.
    bool BlankCodeAccepted() const { return blankCodeAccepted_; }
    std::optional<std::uint8_t> PlcVerLow() const { return verLow_; }
    std::optional<std::uint8_t> PlcVerHigh() const { return verHigh_; }
    // The controller's range overlaps the file's, as the download's version check takes it.
    bool VersionsFit() const;
    std::optional<IdentityBytes> Identity() const { return identity_; }
    // Per block (index 0 = block 1) of a QZ2 or QZ4: true when it reads unlocked.
    const std::vector<bool>& Unlocked() const { return unlocked_; }
    // The pages read, by address, as the flash holds them.
    const std::map<std::int32_t, Bytes>& Pages() const { return pages_; }
    // The controller answered at all (its connect code came).
    bool Answered() const { return state_ != State::Connect; }
    std::optional<ControllerLook> Look() const override;
    const std::map<std::int32_t, Bytes>* PagesRead() const override { return &pages_; }

  protected:
    void OnBegin() override;
    void OnTick(bool bytesArrived) override;
    BytesBehind BytesBehindReply() const override;
    int QuietMsBehindReply() const override;
    std::size_t ClassicReadLimit() const override;

  private:
    enum class PageReply { Coming, Whole, Unjudged };
    PageReply TakePage(bool bytesArrived);
    void HandleReply(bool bytesArrived);
    void OnStatus(bool ready, bool idAccepted);
    void OnPage(const Bytes& page);
    void OnLockBit(std::uint8_t reply);
    void PresentCode();
    void ReadLockBitOrGoOn();
    void ReadNextPage();
    void Finish();
    void TimeOut();
    std::string TimeoutLabel() const;

    FlashReadRequest request_;
    State state_ = State::Connect;
    bool blankCodeAccepted_ = false;
    std::optional<std::uint8_t> verLow_;
    std::optional<std::uint8_t> verHigh_;
    std::optional<IdentityBytes> identity_;
    std::vector<bool> unlocked_;
    std::map<std::int32_t, Bytes> pages_;
    std::size_t nextPage_ = 0;
    // A page taken after its read went out again is read once more and must agree: a late
    // answer to the first read could otherwise stand for the next page.
    std::optional<Bytes> unconfirmed_;
};

}  // namespace qz
