/*
 * Simulates a controller's boot firmware and its flash at the far end of a serial line. It has no
 * clock: callers pass the time in milliseconds, feed bytes to Receive, collect replies with
 * Transmit and ask NextTransmitMs when to come back. Received bytes first have to complete the
 * sync, then ParseCommands cuts them into frames, Execute acts on them, and Answer queues reply
 * bytes with their due times. Erasing and programming change the flash array at once, while
 * busyUntilMs_ and pendingFailures_ delay what the status shows. The options inject faults along
 * this path.
 */
#include "BootSim.h"

#include <algorithm>

namespace qz::sim {

namespace {

// Command bytes as the boot firmware knows them.
enum Command : std::uint8_t {
    kSync = 0x00,
    kRate9600 = 0xB0,
    kRate19200 = 0xB1,
    kRate38400 = 0xB2,
    kRate57600 = 0xB3,
    kRate115200 = 0xB4,
    kClearStatus = 0x50,
    kReadStatus = 0x70,
    kReadLockBit = 0x71,
    kClearLockBit = 0x75,
    kIdCheck = 0xF5,
    kPageRead = 0xFF,
    kBlockErase = 0x20,
    kEraseConfirm = 0xD0,
    kPageProgram = 0x41,
    kVersion = 0xFB,
};

// Bits of the first status byte, which can be combined: 0xA0 is ready after a failed erase.
constexpr std::uint8_t kReady = 0x80;
constexpr std::uint8_t kEraseFailed = 0x20;
constexpr std::uint8_t kProgramFailed = 0x10;
// Values of the second status byte, to be compared whole: 0x0C contains the bit 0x04, so masking
// with kIdRefused would match an accepted code too.
constexpr std::uint8_t kIdAccepted = 0x0C;
constexpr std::uint8_t kIdRefused = 0x04;
constexpr std::uint8_t kUnlocked = 0x40;
// So many bytes at the start settings, while the simulator is set to others, send it back to
// waiting for sync.
constexpr int kGarbageBeforeResync = 16;

const LineSettings kStartLine{9600, 'N', 8, 1};

// Each row is block number, first and last address, the last included: block 2 runs from 0x02800
// to 0x02BFF, which is 0x400 bytes.
constexpr BootSim::Block kQZ1Blocks[] = {
    {1, 0x00000, 0x027FF},
    {2, 0x02800, 0x02BFF},
    {3, 0x02C00, 0x0BFFF},
    {4, 0x0C000, 0x13FFF},
};
// The table has a gap from 0x10000 to 0xBFFFF; BlockAt finds no block there, so erasing or
// programming in it fails.
constexpr BootSim::Block kQZ2Blocks[] = {
    {1, 0x0F000, 0x0FFFF}, {2, 0xC0000, 0xCFFFF},  {3, 0xD0000, 0xDFFFF}, {4, 0xE0000, 0xEFFFF},
    {5, 0xF0000, 0xF7FFF}, {6, 0xF8000, 0xF9FFF},  {7, 0xFA000, 0xFBFFF}, {8, 0xFC000, 0xFDFFF},
    {9, 0xFE000, 0xFEFFF}, {10, 0xFF000, 0xFFFFF},
};
// Two more blocks at 0xA0000 and 0xB0000 shift the numbers after them: the block at 0xFF000 is 12
// here but 10 in the table above. A block number means nothing without its series.
constexpr BootSim::Block kQZ4Blocks[] = {
    {1, 0x0F000, 0x0FFFF}, {2, 0xA0000, 0xAFFFF},  {3, 0xB0000, 0xBFFFF},  {4, 0xC0000, 0xCFFFF},
    {5, 0xD0000, 0xDFFFF}, {6, 0xE0000, 0xEFFFF},  {7, 0xF0000, 0xF7FFF},  {8, 0xF8000, 0xF9FFF},
    {9, 0xFA000, 0xFBFFF}, {10, 0xFC000, 0xFDFFF}, {11, 0xFE000, 0xFEFFF}, {12, 0xFF000, 0xFFFFF},
};

// Also serves as the test for a rate command: nullopt means the byte is something else.
std::optional<int> RateOf(std::uint8_t command) {
    switch (command) {
        case kRate9600:
            return 9600;
        case kRate19200:
            return 19200;
        case kRate38400:
            return 38400;
        case kRate57600:
            return 57600;
        case kRate115200:
            return 115200;
        default:
            return std::nullopt;
    }
}

// Frames carry the middle address byte first, then the high one; the low byte is 0. Bytes 0xC0,
// 0x0E after the command give 0x0EC000.
std::uint32_t PageAddress(const Bytes& frame) {
    return static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[1]) << 8;
}

std::string HexAddress(std::uint32_t address) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Six digits with leading zeros, from the highest: 0xFF00 becomes 0x00FF00.
    for (int shift = 20; shift >= 0; shift -= 4) text += kDigits[(address >> shift) & 0xF];
    return text;
}

// What an old system image in flash looks like: no byte erased.
std::uint8_t OldImageByte(std::uint32_t address) {
    // The second term makes neighbouring pages differ; the first repeats every 256 bytes. At
    // address 0xF2 the sum ends in 0xFF, the erased value, so 0x7E is returned. With no 0xFF in
    // it, programming other data without an erase sets the failure bit.
    const auto v = static_cast<std::uint8_t>((address * 37u + (address >> 8) * 11u + 5u) & 0xFF);
    return v == 0xFF ? 0x7E : v;
}

}  // namespace

// Each erase row gives a largest block size and a time, in rising order of size; the last number
// is the time of one page program. The limit 0xFFFFFFFF makes one row serve every block.
FlashTimes FlashTimingOf(FlashTiming timing) {
    constexpr std::uint32_t kKiB = 1024;
    switch (timing) {
        case FlashTiming::Fast:
            return {{{0xFFFFFFFF, 20}}, 2};
        case FlashTiming::Typical:
            // A block between two sizes takes the time of the larger one.
            return {{{8 * kKiB, 300}, {32 * kKiB, 500}, {64 * kKiB, 800}}, 5};
        case FlashTiming::Worst:
            return {{{0xFFFFFFFF, 4000}}, 50};
    }
    return {};
}

std::optional<FlashTiming> FlashTimingNamed(std::string_view name) {
    if (name == "fast") return FlashTiming::Fast;
    if (name == "typical") return FlashTiming::Typical;
    if (name == "worst") return FlashTiming::Worst;
    return std::nullopt;
}

void ApplyFlashTiming(BootSimOptions& options, FlashTiming timing) {
    const FlashTimes times = FlashTimingOf(timing);
    options.EraseBusyBySize = times.Erase;
    // The single value is for erase frames that name no block; it takes the last row's time, 800
    // ms for Typical. The test keeps back() off an empty list.
    options.EraseBusyMs = times.Erase.empty() ? 0 : times.Erase.back().Ms;
    options.ProgramBusyMs = times.ProgramMs;
}

// An unknown series gets an empty span, so no address lies in a block, and erase and program
// commands fail.
std::span<const BootSim::Block> BootSim::Blocks(std::uint8_t series) {
    switch (series) {
        case 1:
            return kQZ1Blocks;
        case 2:
            return kQZ2Blocks;
        case 4:
            return kQZ4Blocks;
        default:
            return {};
    }
}

std::uint32_t BootSim::VersionPageAddress(std::uint8_t series) {
    return series == 1 ? 0x010000 : 0x0EC000;
}

// For series 1 this is also the version page. The two do not collide: the identity starts at
// offset 4, the version at 0x20.
std::uint32_t BootSim::IdentityPageAddress(std::uint8_t series) {
    return series == 1 ? 0x010000 : 0x0FE000;
}

std::size_t BootSim::VersionHighOffset(std::uint8_t series) {
    return series == 1 ? 0x20 : 0x34;
}

std::uint32_t BootSim::IdPageAddress(std::uint8_t series) {
    return series == 1 ? 0x00FF00 : 0x0FFF00;
}

BootSim::BootSim(std::uint8_t series, BootSimOptions options)
    : series_(series),
      options_(std::move(options)),
      flash_(kFlashSize, 0xFF),
      locked_(options_.LockedBlocks),
      line_(kStartLine) {
    // Stuck blocks start out locked as well, even if LockedBlocks does not name them.
    locked_.insert(options_.StuckLockedBlocks.begin(), options_.StuckLockedBlocks.end());
    for (const Block& block : Blocks(series_)) {
        // Only addresses inside blocks get the old image; the gaps stay 0xFF. The code, version
        // and identity are written afterwards, because this loop would overwrite them.
        for (std::uint32_t a = block.First; a <= block.Last; ++a) flash_[a] = OldImageByte(a);
    }
    SetIdCode(Code{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    SetVersion(1, 1);
    SetIdentity(Identity{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
}

void BootSim::SetIdCode(const Code& code) {
    // The code's bytes are not adjacent by rule: each goes to its own offset in the page, taken
    // from kIdPositions.
    for (std::size_t i = 0; i < code.size(); ++i) {
        flash_[IdPageAddress(series_) + kIdPositions[i]] = code[i];
    }
}

// Reads the flash as it is now, so once the block holding it is erased, the code is all 0xFF.
BootSim::Code BootSim::IdCode() const {
    Code code{};
    for (std::size_t i = 0; i < code.size(); ++i) {
        code[i] = flash_[IdPageAddress(series_) + kIdPositions[i]];
    }
    return code;
}

// Writes straight into the array, past the locks, the busy time and the rule that programming only
// clears bits. SetIdCode, SetIdentity and FillFlash do the same.
void BootSim::SetVersion(std::uint8_t plcVerHigh, std::uint8_t plcVerLow) {
    const std::uint32_t at = VersionPageAddress(series_) + VersionHighOffset(series_);
    flash_[at] = plcVerHigh;
    flash_[at + 1] = plcVerLow;
}

void BootSim::SetIdentity(const Identity& identity) {
    std::copy(identity.begin(), identity.end(), flash_.begin() + IdentityPageAddress(series_) + 4);
}

BootSim::Identity BootSim::IdentityBytes() const {
    Identity identity{};
    std::copy_n(flash_.begin() + IdentityPageAddress(series_) + 4, identity.size(),
                identity.begin());
    return identity;
}

void BootSim::FillFlash(std::uint32_t first, std::span<const std::uint8_t> bytes) {
    // Bytes that would fall past the end of the flash are dropped.
    for (std::size_t i = 0; i < bytes.size() && first + i < kFlashSize; ++i) {
        flash_[first + i] = bytes[i];
    }
}

void BootSim::SetLocked(int blockNo, bool locked) {
    if (locked) {
        locked_.insert(blockNo);
    } else {
        locked_.erase(blockNo);
    }
}

// Resets the firmware's working state but keeps the flash, the locks and the logs, so the host
// must sync and pass the ID check again. An erase under way is not undone, since its bytes were
// already set to 0xFF when it began. Receive also calls this to go back to sync.
void BootSim::PowerCycle() {
    line_ = kStartLine;
    phase_ = Phase::WaitingForSync;
    zeroRun_ = 0;
    garbageBytes_ = 0;
    pending_.clear();
    idState_ = IdState::NotChecked;
    clearLockArmed_ = false;
    eraseFailed_ = false;
    programFailed_ = false;
    pendingFailures_ = 0;
    silent_ = false;
    busyUntilMs_ = 0;
    outgoing_.clear();
    heldReply_.reset();
    waitingInput_.reset();
}

// Bytes count only if they arrive with the settings the simulator is using; otherwise they are
// lost. Ten bytes and then six at the start settings reach 16 and trigger the reset, but are not
// themselves counted as sync. Input with matching settings in between starts the count again.
void BootSim::Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) {
    if (options_.NoAnswer || silent_) return;
    if (!(line == line_)) {
        // Framing errors at the start rate: the firmware goes back to its autobaud wait.
        if (phase_ == Phase::Commands && line == kStartLine) {
            garbageBytes_ += static_cast<int>(data.size());
            if (garbageBytes_ >= kGarbageBeforeResync) PowerCycle();
        }
        return;
    }
    garbageBytes_ = 0;
    // The byte held since the flash was busy is older than the new data, so it has to be parsed
    // first.
    TakeWaitingInput(nowMs);
    for (std::uint8_t byte : data) {
        if (phase_ == Phase::WaitingForSync) {
            // The phase and the busy state are looked at again for each byte, because a byte can
            // finish a frame that changes them for the rest of the same data.
            ReceiveSync(byte, nowMs);
        } else if (options_.WaitWhileBusy && pending_.empty() && FlashBusy(nowMs)) {
            // The firmware is busy with the flash and reads nothing; the receiver holds one byte.
            if (waitingInput_) {
                ++overrunBytes_;
            } else {
                waitingInput_ = byte;
            }
        } else {
            pending_.push_back(byte);
            ParseCommands(nowMs);
            if (silent_) return;
        }
    }
}

// Does nothing until the flash is ready. The held byte is then parsed with the time the flash
// finished, not the time of the call, so a reply does not depend on how late the caller polls.
void BootSim::TakeWaitingInput(std::int64_t nowMs) {
    if (!waitingInput_ || FlashBusy(nowMs)) return;
    pending_.push_back(*waitingInput_);
    waitingInput_.reset();
    // The firmware reads its receiver the moment the flash is done.
    ParseCommands(busyUntilMs_);
}

void BootSim::ReceiveSync(std::uint8_t byte, std::int64_t nowMs) {
    if (byte == kSync) {
        ++zeroRun_;
        return;
    }
    // The rate byte counts only after enough zeros in a row. With SyncRunNeeded 3, 00 00 00 B0 is
    // answered, while 00 00 B0 is not and the count starts again.
    if (byte == kRate9600 && zeroRun_ >= options_.SyncRunNeeded) {
        phase_ = Phase::Commands;
        commands_.push_back(Bytes{byte});
        // Answer counts replies under command_, and this path does not go through Execute, which
        // sets it otherwise.
        command_ = kRate9600;
        Answer(Bytes{kRate9600}, nowMs);
    }
    zeroRun_ = 0;
}

// Runs every complete frame in pending_ and leaves an incomplete one for the next call. The first
// byte decides the length; an unknown byte is a frame of its own, so it cannot block what follows.
void BootSim::ParseCommands(std::int64_t nowMs) {
    while (!pending_.empty() && !silent_) {
        std::size_t need = 1;
        switch (pending_[0]) {
            case kReadLockBit:
            case kPageRead:
                need = 3;
                break;
            case kBlockErase:
                need = 4;
                break;
            case kPageProgram:
                need = 3 + kPageSize;
                break;
            case kIdCheck:
                // The length of the code is in the fifth byte, so the frame's size is unknown
                // until that has come; a length of 7 makes 12 bytes.
                if (pending_.size() < 5) return;
                need = 5 + pending_[4];
                break;
            default:
                need = 1;
                break;
        }
        if (pending_.size() < need) return;
        Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
        // Removed before it runs, because Execute may clear pending_ itself.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
        Execute(frame, nowMs);
    }
}

void BootSim::Execute(const Bytes& frame, std::int64_t nowMs) {
    const std::uint8_t command = frame[0];
    // Logged before any test, so commands that are ignored or met with silence also appear.
    commands_.push_back(frame);
    if (options_.SilentFromCommand && command == *options_.SilentFromCommand) {
        silent_ = true;
        pending_.clear();
        return;
    }
    command_ = command;
    if (heldReply_ && options_.HoldReply && options_.HoldReply->Command == command) {
        // The command came again: the answer held back from its earlier copy leaves now.
        PutOnLine(*heldReply_, (nowMs + options_.TurnaroundMs) * 1000);
        // The old reply is queued ahead of the one this command produces below, so the host may
        // see two.
        heldReply_.reset();
    }
    // No echo and no change of rate; the line stays as it was.
    if (command == kRate115200 && options_.Ignores115200) return;
    // Until the ID check is accepted, other commands are ignored without an answer or a failure
    // bit.
    const bool beforeId = idState_ != IdState::Accepted;
    const bool rate = RateOf(command).has_value();
    if (beforeId && !(command == kSync || rate || command == kClearStatus ||
                      command == kReadStatus || command == kIdCheck || command == kVersion))
        return;

    // Each run of the command uses up one planned loss, whether or not it answers. The command
    // still does its work; only the reply is missing.
    auto dropped = dropReplies_.find(command);
    answerLost_ = dropped != dropReplies_.end() && dropped->second > 0;
    if (answerLost_) --dropped->second;

    if (rate) {
        // The wrong echo goes out and the rate stays as it was.
        if (options_.WrongRateEcho) {
            Answer(Bytes{*options_.WrongRateEcho}, nowMs);
        } else {
            // The echo still goes out at the old rate.
            Answer(Bytes{command}, nowMs);
            // Has to follow Answer, which works out the byte times from the current rate. The rate
            // changes even when the echo was dropped or held back.
            line_.Baud = *RateOf(command);
        }
    } else {
        switch (command) {
            case kSync:
                break;
            case kClearStatus:
                // The bits of an operation still running show when it ends.
                SettleFailures(nowMs);
                eraseFailed_ = false;
                programFailed_ = false;
                break;
            case kVersion:
                Answer(Bytes(kVersionString.begin(), kVersionString.end()), nowMs);
                break;
            case kReadStatus: {
                const std::uint8_t status1 = idState_ == IdState::Accepted  ? kIdAccepted
                                             : idState_ == IdState::Refused ? kIdRefused
                                                                            : 0x00;
                Answer(Bytes{StatusByte0(nowMs), status1}, nowMs);
                break;
            }
            case kIdCheck:
                ExecuteIdCheck(frame);
                break;
            case kPageRead: {
                const std::uint32_t page = PageAddress(frame);
                Bytes reply(kPageSize, 0xFF);
                // Bytes past the end of the flash read as 0xFF.
                for (std::size_t i = 0; i < kPageSize && page + i < kFlashSize; ++i) {
                    reply[i] = flash_[page + i];
                }
                // With FullPageReadsFirst 2, the reads that find pageReads_ at 0 and 1 are whole;
                // later ones are cut, or filled with 0xFF, to the set length.
                if (options_.PageReadReplyLength && pageReads_ >= options_.FullPageReadsFirst)
                    reply.resize(*options_.PageReadReplyLength, 0xFF);
                ++pageReads_;
                Answer(reply, nowMs, options_.PageReadLatencyMs);
                break;
            }
            case kReadLockBit: {
                const Block* block = BlockAt(PageAddress(frame));
                // Clearing a lock takes two commands: kClearLockBit arms it and the next lock read
                // names the block. That read uses up the arming even if the block is stuck or does
                // not exist.
                if (block != nullptr && clearLockArmed_ &&
                    options_.StuckLockedBlocks.count(block->Number) == 0)
                    locked_.erase(block->Number);
                clearLockArmed_ = false;
                const bool unlocked = block != nullptr && !Locked(block->Number);
                Answer(Bytes{unlocked ? kUnlocked : std::uint8_t{0x00}}, nowMs);
                break;
            }
            case kClearLockBit:
                clearLockArmed_ = true;
                break;
            case kBlockErase:
                ExecuteErase(frame, nowMs);
                break;
            case kPageProgram:
                ExecuteProgram(frame, nowMs);
                break;
            default:
                break;
        }
    }
    // Reset so that the answer to a later sync, which does not pass through here, is not lost.
    answerLost_ = false;
}

// Sends no answer; the host learns the result from the second status byte. A wrong code after an
// accepted one closes the other commands again.
void BootSim::ExecuteIdCheck(const Bytes& frame) {
    const std::uint32_t idAddress = IdPageAddress(series_) + kIdPositions[0];
    const std::uint32_t named = static_cast<std::uint32_t>(frame[3]) << 16 |
                                static_cast<std::uint32_t>(frame[2]) << 8 | frame[1];
    // The length is checked before the compare below, which would otherwise read past a short
    // frame.
    bool accepted = named == idAddress && frame[4] == kIdPositions.size() &&
                    frame.size() == 5 + kIdPositions.size();
    if (accepted) {
        const Code stored = IdCode();
        accepted = std::equal(stored.begin(), stored.end(), frame.begin() + 5);
    }
    // The size test is needed because all_of is true for an empty range; a frame without a code is
    // not a blank code.
    const bool blank = frame.size() > 5 && std::all_of(frame.begin() + 5, frame.end(),
                                                       [](std::uint8_t b) { return b == 0xFF; });
    if (options_.RefuseEveryCode || (options_.RefuseBlankCode && blank)) accepted = false;
    idState_ = accepted ? IdState::Accepted : IdState::Refused;
}

void BootSim::ExecuteErase(const Bytes& frame, std::int64_t nowMs) {
    if (FlashBusy(nowMs)) {
        // The flash is still erasing or programming: the command is lost.
        FailWhenDone(kEraseFailed, nowMs);
        return;
    }
    const std::uint32_t page = PageAddress(frame);
    const Block* block = BlockAt(page);
    if (frame[3] != kEraseConfirm) {
        // A command sequence error reports both failure bits.
        FailWhenDone(kEraseFailed | kProgramFailed, nowMs);
        return;
    }
    // The busy time starts before the checks below, so a failing erase takes as long as a good one
    // and its failure bit shows only at the end.
    StartBusy(block != nullptr ? EraseBusyMsOf(*block) : options_.EraseBusyMs, nowMs);
    // The top page is the last address with its low byte cleared: 0xFDFFF gives 0xFDF00. Another
    // page of the block only adds a note; the erase goes on.
    if (block != nullptr && page != (block->Last & ~std::uint32_t{0xFF})) {
        notes_.push_back("erase frame of block " + std::to_string(block->Number) + " names page " +
                         HexAddress(page) + ", not its top page " +
                         HexAddress(block->Last & ~std::uint32_t{0xFF}));
    }
    if (block == nullptr || Locked(block->Number) ||
        options_.FailEraseBlocks.count(block->Number) != 0) {
        FailWhenDone(kEraseFailed, nowMs);
        return;
    }
    std::fill(flash_.begin() + block->First, flash_.begin() + block->Last + 1, 0xFF);
    erasedBlocks_.push_back(block->Number);
}

void BootSim::ExecuteProgram(const Bytes& frame, std::int64_t nowMs) {
    if (FlashBusy(nowMs)) {
        FailWhenDone(kProgramFailed, nowMs);
        return;
    }
    const std::uint32_t page = PageAddress(frame);
    const Block* block = BlockAt(page);
    const auto slow = options_.SlowPages.find(page);
    // A page listed in SlowPages has its own time in place of the usual one.
    StartBusy(slow != options_.SlowPages.end() ? slow->second : options_.ProgramBusyMs, nowMs);
    // Logged before the checks, so pages that fail are in the list too.
    programmedPages_.push_back(page);
    if (block == nullptr || page + kPageSize - 1 > block->Last ||
        options_.FailProgramPages.count(page) != 0) {
        FailWhenDone(kProgramFailed, nowMs);
        return;
    }
    const std::optional<std::uint32_t> corrupt = CorruptAddressIn(page, frame);
    for (std::size_t i = 0; i < kPageSize; ++i) {
        std::uint8_t& cell = flash_[page + i];
        const std::uint8_t wanted = frame[3 + i];
        // Only an erased byte takes a new value; programming can only clear bits.
        if (cell != 0xFF && cell != wanted) FailWhenDone(kProgramFailed, nowMs);
        const bool corrupted = corrupt && *corrupt == page + i;
        // The AND models flash cells: 0xF0 programmed with 0x3C becomes 0x30, with the failure bit
        // set. A corrupted byte has its lowest bit flipped; on an erased cell no failure is
        // reported, so only reading back shows it.
        cell = static_cast<std::uint8_t>(cell & (corrupted ? wanted ^ 0x01 : wanted));
    }
}

std::optional<std::uint32_t> BootSim::CorruptAddressIn(std::uint32_t page,
                                                       const Bytes& frame) const {
    // An exact address takes priority over CorruptPage, if it lies in this page.
    if (options_.CorruptByteAt && *options_.CorruptByteAt >= page &&
        *options_.CorruptByteAt < page + kPageSize)
        return options_.CorruptByteAt;
    // The low byte is ignored, so 0x0FC012 matches page 0x0FC000. The first byte that is not 0xFF
    // is hit: data starting FF FF 12 gives 0x0FC002. A page of only 0xFF has its first byte hit.
    if (!options_.CorruptPage || (*options_.CorruptPage & ~0xFFu) != page) return std::nullopt;
    for (std::size_t i = 0; i < kPageSize; ++i) {
        if (frame[3 + i] != 0xFF) return page + static_cast<std::uint32_t>(i);
    }
    return page;
}

void BootSim::StartBusy(int busyMs, std::int64_t nowMs) {
    // The later end wins, so a short operation cannot cut a longer one off.
    busyUntilMs_ = std::max(busyUntilMs_, nowMs + busyMs);
    // These busy answers are counted in status reads, not time, and add up over operations.
    scriptedBusyReads_ += options_.BusyReadsAfterOperation;
}

bool BootSim::FlashBusy(std::int64_t nowMs) const {
    // The end itself counts as ready: 300 ms from 1000 is busy up to 1299 and ready at 1300.
    return nowMs < busyUntilMs_;
}

void BootSim::FailWhenDone(std::uint8_t bits, std::int64_t nowMs) {
    pendingFailures_ |= bits;
    SettleFailures(nowMs);
}

// No timer moves the failure bits over; they wait here until a status read, a status clear or a
// new failure finds the flash ready.
void BootSim::SettleFailures(std::int64_t nowMs) {
    if (pendingFailures_ == 0 || FlashBusy(nowMs)) return;
    if ((pendingFailures_ & kEraseFailed) != 0) eraseFailed_ = true;
    if ((pendingFailures_ & kProgramFailed) != 0) programFailed_ = true;
    pendingFailures_ = 0;
}

int BootSim::EraseBusyMsOf(const Block& block) const {
    const std::vector<EraseTime>& rows = options_.EraseBusyBySize;
    if (rows.empty()) return options_.EraseBusyMs;
    const std::uint32_t size = block.Last - block.First + 1;
    // The first row large enough wins, so rows must rise in size. With Typical, a 10 KiB block
    // passes the 8 KiB row and takes 500 ms; one larger than all rows takes the last time.
    for (const EraseTime& row : rows) {
        if (size <= row.UpToBytes) return row.Ms;
    }
    return rows.back().Ms;
}

std::vector<std::string> BootSim::TakeNotes() {
    std::vector<std::string> fresh(notes_.begin() + static_cast<std::ptrdiff_t>(notesTaken_),
                                   notes_.end());
    // Notes stay stored and only the mark moves, so a second call returns just those added since.
    notesTaken_ = notes_.size();
    return fresh;
}

std::uint8_t BootSim::StatusByte0(std::int64_t nowMs) {
    // Must come first, or a failure whose operation has just ended would be missing from this
    // answer.
    SettleFailures(nowMs);
    bool busy = FlashBusy(nowMs);
    if (scriptedBusyReads_ > 0) {
        // Each scripted busy answer is used up by one read: with 3 set and the flash idle, three
        // reads say busy and the fourth says ready.
        --scriptedBusyReads_;
        busy = true;
    }
    ++statusReads_;
    if (busy) ++busyStatusReads_;
    if (!programmedPages_.empty()) ++programmingStatusReads_;
    std::uint8_t status = busy ? 0x00 : kReady;
    if (eraseFailed_) status |= kEraseFailed;
    if (programFailed_) status |= kProgramFailed;
    return status;
}

// Returns a pointer into the constant tables, which stays valid; nullptr means the address lies in
// no block.
const BootSim::Block* BootSim::BlockAt(std::uint32_t address) const {
    for (const Block& block : Blocks(series_)) {
        if (address >= block.First && address <= block.Last) return &block;
    }
    return nullptr;
}

void BootSim::Answer(const Bytes& reply, std::int64_t nowMs, int latencyMs) {
    if (answerLost_) return;
    // Counted per command, and only for answers that were not dropped, so the fault picks below go
    // by this number.
    const int number = ++answered_[command_];
    const auto hit = [&](const std::optional<BootSimOptions::RepliesOf>& fault) {
        return fault && fault->Command == command_ && fault->Pick.Hits(number);
    };
    // One reply can be held at a time; while one is, later answers go out as usual.
    if (hit(options_.HoldReply) && !heldReply_) {
        heldReply_ = reply;
        return;
    }
    PutOnLine(reply, (nowMs + options_.TurnaroundMs + latencyMs) * 1000);
    // PutOnLine has just moved lineFreeUs_ to the end of the first copy, so the gap is counted
    // from there.
    if (hit(options_.DuplicateReply))
        PutOnLine(reply, lineFreeUs_ + std::int64_t{options_.DuplicateGapMs} * 1000);
}

void BootSim::PutOnLine(const Bytes& reply, std::int64_t fromUs) {
    // The time of one byte, in whole microseconds: ten bits at 9600 take 1041. Without LineTiming
    // it is 0 and a reply is due all at once.
    const std::int64_t byteUs =
        options_.LineTiming ? static_cast<std::int64_t>(line_.BitsPerByte()) * 1000000 / line_.Baud
                            : 0;
    // A reply starts no earlier than the end of the one before, which keeps the queue in order of
    // due time.
    std::int64_t atUs = std::max(lineFreeUs_, fromUs);
    for (std::uint8_t b : reply) {
        // Added before the byte is queued, so the due time is the end of the byte, not its start.
        atUs += byteUs;
        outgoing_.push_back({atUs, b});
    }
    lineFreeUs_ = atUs;
}

Bytes BootSim::Transmit(std::int64_t nowMs) {
    // Done first, so that an answer to the held byte can leave in this same call.
    if (!options_.NoAnswer && !silent_) TakeWaitingInput(nowMs);
    Bytes out;
    // The queue is in order of due time, so the loop can stop at the first byte not yet due.
    // Replies queued before the simulator fell silent still go out.
    while (!outgoing_.empty() && outgoing_.front().DueUs <= nowMs * 1000) {
        out.push_back(outgoing_.front().Value);
        outgoing_.pop_front();
    }
    return out;
}

// The earliest time at which Transmit may have something, or nullopt if only new input can bring
// it. Rounding up matters: a byte due at 1041 us gives 2 ms, since at 1 ms Transmit would not hand
// it out.
std::optional<std::int64_t> BootSim::NextTransmitMs() const {
    std::optional<std::int64_t> next;
    // Transmit hands out a byte in the first millisecond that its last bit has left by.
    if (!outgoing_.empty()) next = (outgoing_.front().DueUs + 999) / 1000;
    // A byte in the receiver is read, and may be answered, when the flash is ready.
    if (waitingInput_ && !options_.NoAnswer && !silent_)
        next = next ? std::min(*next, busyUntilMs_) : busyUntilMs_;
    return next;
}

}  // namespace qz::sim
