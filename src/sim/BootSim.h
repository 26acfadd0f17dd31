// A simulated QZ1, QZ2 or QZ4 in boot mode: the boot firmware as the controller runs it, with
// its line rate, ID check, flash blocks, lock bits and status register, and a set of named
// misbehaviours. It knows nothing of the tool; it only answers what arrives on the line.
//
// How it behaves:
// - It starts at 9600,N,8,1 and answers the connect code 0xB0 only after a run of 0x00 sync
//   bytes. From then on it takes commands. A rate command (0xB1 19200, 0xB2 38400, 0xB3 57600,
//   0xB4 115200, 0xB0 9600) is echoed at the old rate and the new rate holds from the next byte.
//   Bytes sent with other line settings than its own are garbage to it and ignored; sixteen such
//   bytes at 9600 baud make it drop back to waiting for sync bytes (as after a reset).
// - Status read 0x70 answers two bytes: status byte 0 (0x80 ready, 0x20 erase failed, 0x10
//   program failed) and status byte 1 (0x0C once an ID code was accepted, 0x04 after a refused
//   one, 0x00 before any). A failure bit appears when the erase or program that failed ends,
//   together with ready, and stays until 0x50 clears the two failure bits; while the flash is
//   busy a status read answers busy with the bits of operations that have ended.
// - Version command 0xFB answers the boot firmware's version string (8 ASCII bytes), also before
//   the ID check.
// - Until an ID code was accepted only 0x00, the rate commands, 0x50, 0x70, 0xFB and the ID
//   check 0xF5 are carried out; every other command is taken off the line and ignored,
//   unanswered.
// - The ID code lives in flash, at offsets DF, E3, EB, EF, F3, F7 and FB of the page 0x00FF00
//   (QZ1) or 0x0FFF00 (QZ2, QZ4); an erased ID area is the blank code 0xFF x 7. The ID check
//   frame must name that ID area (0x00FFDF or 0x0FFFDF) with the count 7.
// - Page read 0xFF answers the 256 bytes of the page.
// - Lock bits: a block reads 0x40 when unlocked, 0x00 when locked. 0x75 clears the lock bit of
//   the block that the next lock-bit read names, so that read already answers unlocked (not for a
//   block whose lock bit is stuck). Erasing a locked block fails.
// - Block erase 0x20 ... 0xD0 sets the whole block that contains the named page to 0xFF. Each
//   block ends with the page that its erase frame names; a frame that names another page of the
//   block is carried out and noted (Notes). QZ1: 0x00000-0x027FF, 0x02800-0x02BFF,
//   0x02C00-0x0BFFF, 0x0C000-0x13FFF. QZ2 and QZ4: block 1 is the 4 KiB at 0xF000-0xFFFF; the
//   others fill 0xC0000 (QZ2) or 0xA0000 (QZ4) to 0xFFFFF: 64 KiB blocks up to 0xEFFFF, then
//   32, 8, 8, 8, 4 and 4 KiB. Nothing else is flash.
// - Page program 0x41 writes 256 bytes. Only an erased byte (0xFF) takes a new value: a byte
//   that is not erased and is given a different value sets the program-failure bit (its bits
//   only go from 1 to 0). A page outside every block fails too.
// - Erase and program make the status read busy for a settable time (the erase time by block
//   size when EraseBusyBySize is set; timing profiles in FlashTimingOf), and for a scripted
//   number of status reads. A block erase or page program that arrives within that time is not
//   carried out and sets its failure bit.
// Replies are put on the line at a time: immediately, or with the line's byte time when line
// timing is on; Transmit hands out what is due.
// Faults of the replies and of the flash, each off by default:
// - A reply sent twice (the second copy right behind the first, or a gap later), once or every
//   n-th time; a reply held back until the same command arrives again (the tool's re-send), so
//   that both answers arrive after it; page-read replies that start late.
// - While the flash is busy the firmware may read nothing: the first byte that arrives waits in
//   the receiver and is taken when the flash is ready (a status read then answers ready unless
//   scripted busy reads remain), every byte behind it is lost (overrun). By default a status
//   read is answered at once, busy.
// - A firmware that does not know 0xB4: no echo, the rate stays.
// - One programmed byte stored wrong (bit 0 flipped), without a failure bit: only a read-back
//   shows it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SimController.h"

namespace qz::sim {

// The busy times of a flash part: the erase time of a block by its size, and the time to
// program one 256-byte page.
struct EraseTime {
    std::uint32_t UpToBytes = 0;  // blocks of at most this size ...
    int Ms = 0;                   // ... take this long
};

struct BootSimOptions {
    // 0x00 bytes in a row that must come before a 0xB0 is answered.
    int SyncRunNeeded = 16;

    // Misbehaviours.
    bool NoAnswer = false;                       // the line is dead: nothing is ever answered
    bool RefuseBlankCode = false;                // the blank code is refused whatever is stored
    bool RefuseEveryCode = false;                // every ID code is refused
    std::set<int> LockedBlocks{};                // blocks whose lock bit is set at power-on
    std::set<int> StuckLockedBlocks{};           // locked at power-on, and 0x75 does not clear them
    std::set<int> FailEraseBlocks{};             // the erase of these blocks fails
    std::set<std::uint32_t> FailProgramPages{};  // programming these page addresses fails
    std::optional<std::uint8_t> SilentFromCommand{};   // from this command on, nothing happens
    std::optional<std::size_t> PageReadReplyLength{};  // page reads answer this many bytes ...
    int FullPageReadsFirst = 0;                   // ... after this many have been answered in full
    std::optional<std::uint8_t> WrongRateEcho{};  // rate commands echo this and keep the rate
    bool Ignores115200 = false;                   // 0xB4 is not a command: no echo, rate kept

    // Replies to command `Command` (0xB0 for the connect code), counted per command.
    struct RepliesOf {
        std::uint8_t Command = 0x70;
        ReplyPick Pick{};
    };
    std::optional<RepliesOf> DuplicateReply{};  // these replies go out twice ...
    int DuplicateGapMs = 0;                     // ... the copy this long after the first
    // These replies are held until the same command arrives again, then go out ahead of that
    // command's own answer.
    std::optional<RepliesOf> HoldReply{};
    int PageReadLatencyMs = 0;  // more turn-around before the first byte of a page read reply

    // While the flash is busy, input waits in the one-byte receiver (see above).
    bool WaitWhileBusy = false;
    // The byte programmed at this flash address, or the first byte of this page that is
    // programmed to anything but 0xFF (the page's first byte when none is), is stored with bit 0
    // flipped.
    std::optional<std::uint32_t> CorruptByteAt{};
    std::optional<std::uint32_t> CorruptPage{};

    // Timing.
    int EraseBusyMs = 0;  // the status reads busy this long after an erase
    // When not empty: the erase time of a block, by the first row that its size fits (the last
    // row for a larger block); EraseBusyMs is not used then.
    std::vector<EraseTime> EraseBusyBySize{};
    int ProgramBusyMs = 0;                     // and after a page program
    std::map<std::uint32_t, int> SlowPages{};  // these pages take this long instead
    int BusyReadsAfterOperation = 0;           // and this many status reads after each
    bool LineTiming = false;                   // replies take the line's byte time
    int TurnaroundMs = 0;                      // before the first byte of each reply
};

// Timing profiles of the simulated flash: Fast, the simulator's quick defaults (20 ms per block,
// 2 ms per page); Typical and Worst, the typical and the longest times that the data sheets of
// this class of boot firmware give (see docs/benchmark.md).
enum class FlashTiming { Fast, Typical, Worst };

struct FlashTimes {
    std::vector<EraseTime> Erase;  // by block size, as EraseBusyBySize
    int ProgramMs = 0;
};
FlashTimes FlashTimingOf(FlashTiming timing);
// "fast", "typical", "worst".
std::optional<FlashTiming> FlashTimingNamed(std::string_view name);
// Sets the erase and program times of `options` to the profile's.
void ApplyFlashTiming(BootSimOptions& options, FlashTiming timing);

class BootSim : public SimController {
  public:
    static constexpr std::uint32_t kFlashSize = 0x100000;
    static constexpr std::size_t kPageSize = 256;
    // The answer to the version command 0xFB.
    static constexpr std::string_view kVersionString = "VER.1.00";
    using Code = std::array<std::uint8_t, 7>;
    using Identity = std::array<std::uint8_t, 8>;

    // One flash block: its number and its first and last address.
    struct Block {
        int Number = 0;
        std::uint32_t First = 0;
        std::uint32_t Last = 0;
    };

    // `series` 1, 2 or 4. The blocks hold an old image (no byte erased), the ID area is blank,
    // the version page holds version 1 to 1 and the identity page the bytes 0x11 to 0x88.
    explicit BootSim(std::uint8_t series, BootSimOptions options = {});

    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override;
    Bytes Transmit(std::int64_t nowMs) override;
    std::optional<std::int64_t> NextTransmitMs() const override;

    BootSimOptions& Options() { return options_; }

    // The controller's content.
    void SetIdCode(const Code& code);
    Code IdCode() const;
    void SetVersion(std::uint8_t plcVerHigh, std::uint8_t plcVerLow);
    void SetIdentity(const Identity& identity);
    Identity IdentityBytes() const;
    void FillFlash(std::uint32_t first, std::span<const std::uint8_t> bytes);
    void SetLocked(int blockNo, bool locked);

    // Scripted behaviour: the next `count` status reads answer busy; the next `count` commands
    // `command` are carried out but their answers are lost.
    void ScriptBusyReads(int count) { scriptedBusyReads_ += count; }
    void DropReplies(std::uint8_t command, int count) { dropReplies_[command] += count; }
    // Power off and on: back to 9600 baud and waiting for sync; flash and lock bits stay.
    void PowerCycle();

    // What the tests look at.
    const std::vector<std::uint8_t>& Flash() const { return flash_; }
    // Page addresses of the page program commands carried out, in order.
    const std::vector<std::uint32_t>& ProgrammedPages() const { return programmedPages_; }
    // Numbers of the blocks erased, in order.
    const std::vector<int>& ErasedBlocks() const { return erasedBlocks_; }
    bool Locked(int blockNo) const { return locked_.count(blockNo) != 0; }
    bool IdAccepted() const { return idState_ == IdState::Accepted; }
    bool Synced() const { return phase_ == Phase::Commands; }
    const LineSettings& Line() const { return line_; }
    // Every complete command frame received (also those it ignored), in order.
    const std::vector<Bytes>& Commands() const { return commands_; }
    // Bytes lost because they arrived while a byte was waiting in the receiver (WaitWhileBusy).
    int OverrunBytes() const { return overrunBytes_; }
    // Status reads answered, of them those answered busy, and those after the first page
    // program command.
    int StatusReads() const { return statusReads_; }
    int BusyStatusReads() const { return busyStatusReads_; }
    int StatusReadsWhileProgramming() const { return programmingStatusReads_; }
    // What the firmware noticed about the frames it was given (an erase frame that names another
    // page than its block's top page), in order; TakeNotes hands out those not taken yet.
    const std::vector<std::string>& Notes() const { return notes_; }
    std::vector<std::string> TakeNotes();
    // The busy time of an erase of `block`.
    int EraseBusyMsOf(const Block& block) const;

    // The block layout of a series, ascending by number; empty for other series.
    static std::span<const Block> Blocks(std::uint8_t series);
    // The page that holds the version bytes / the identity bytes, and the offset of PlcVerHigh.
    static std::uint32_t VersionPageAddress(std::uint8_t series);
    static std::uint32_t IdentityPageAddress(std::uint8_t series);
    static std::size_t VersionHighOffset(std::uint8_t series);
    static std::uint32_t IdPageAddress(std::uint8_t series);
    static constexpr std::array<std::uint8_t, 7> kIdPositions = {0xDF, 0xE3, 0xEB, 0xEF,
                                                                 0xF3, 0xF7, 0xFB};

  private:
    enum class Phase { WaitingForSync, Commands };
    enum class IdState { NotChecked, Refused, Accepted };

    void ReceiveSync(std::uint8_t byte, std::int64_t nowMs);
    void ParseCommands(std::int64_t nowMs);
    void Execute(const Bytes& frame, std::int64_t nowMs);
    void Answer(const Bytes& reply, std::int64_t nowMs, int latencyMs = 0);
    void PutOnLine(const Bytes& reply, std::int64_t fromUs);
    // Takes a byte that waited in the receiver once the flash is ready.
    void TakeWaitingInput(std::int64_t nowMs);
    std::optional<std::uint32_t> CorruptAddressIn(std::uint32_t page, const Bytes& frame) const;
    std::uint8_t StatusByte0(std::int64_t nowMs);
    const Block* BlockAt(std::uint32_t address) const;
    void ExecuteIdCheck(const Bytes& frame);
    void ExecuteErase(const Bytes& frame, std::int64_t nowMs);
    void ExecuteProgram(const Bytes& frame, std::int64_t nowMs);
    void StartBusy(int busyMs, std::int64_t nowMs);
    // The failure bits of the operation running (or of a command that came while it ran) show
    // when it ends.
    void FailWhenDone(std::uint8_t bits, std::int64_t nowMs);
    void SettleFailures(std::int64_t nowMs);
    // An erase or a page program is still running (the busy time, not the scripted reads).
    bool FlashBusy(std::int64_t nowMs) const;

    std::uint8_t series_;
    BootSimOptions options_;
    std::vector<std::uint8_t> flash_;
    std::set<int> locked_;

    LineSettings line_;
    Phase phase_ = Phase::WaitingForSync;
    int zeroRun_ = 0;
    int garbageBytes_ = 0;
    Bytes pending_;
    IdState idState_ = IdState::NotChecked;
    bool clearLockArmed_ = false;
    bool eraseFailed_ = false;
    bool programFailed_ = false;
    std::uint8_t pendingFailures_ = 0;
    bool silent_ = false;
    bool answerLost_ = false;
    std::int64_t busyUntilMs_ = 0;
    int scriptedBusyReads_ = 0;
    int pageReads_ = 0;
    std::map<std::uint8_t, int> dropReplies_;
    std::uint8_t command_ = 0;              // the command being carried out
    std::map<std::uint8_t, int> answered_;  // replies made, per command
    std::optional<Bytes> heldReply_;
    std::optional<std::uint8_t> waitingInput_;
    int overrunBytes_ = 0;
    int statusReads_ = 0;
    int busyStatusReads_ = 0;
    int programmingStatusReads_ = 0;
    std::vector<std::string> notes_;
    std::size_t notesTaken_ = 0;

    struct DueByte {
        std::int64_t DueUs;
        std::uint8_t Value;
    };
    std::deque<DueByte> outgoing_;
    std::int64_t lineFreeUs_ = 0;

    std::vector<std::uint32_t> programmedPages_;
    std::vector<int> erasedBlocks_;
    std::vector<Bytes> commands_;
};

}  // namespace qz::sim
