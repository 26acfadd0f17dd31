// The boot-mode link against the simulated QZ1, QZ2 or QZ4 boot firmware, with the series, the
// schedule (classic or fast), the download mode, read-back verify and the faults chosen by the
// input: late, lost, duplicated and held-back replies, reply bytes lost, busy flash, pages and
// blocks that fail, locked blocks, and changed bytes in either direction or in the flash itself.
//
// Property: a run that ends finished has put both programming areas into the flash. With
// read-back verify this is demanded under every fault. Without it, it is demanded under every
// fault of time and number but two kinds, which no link can tell from a healthy conversation:
// - a changed byte (a page byte that the controller stores wrong and then reports ready for, a
//   status byte turned into "ready");
// - a copy of an earlier reply that arrives alone ahead of a late answer, or in the place of a
//   lost one (see copyMayStandIn below).
// Second property: where replies are only late, repeated right behind themselves or held back
// (no byte lost or changed, no copy that comes apart from its reply), a run that fails names a
// failure that the controller reported (a page it failed to program, a block it failed to
// erase), or ends with a time-out.
// Third property: a normal download that read the identity and finished wrote the controller's
// own identity into the file, wherever no reply byte is lost or changed and no copy of a page
// comes apart from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "../FuzzCheck.h"
#include "bootmode/BootModeLink.h"
#include "protocol/MemoryImage.h"
#include "sim/BootSim.h"
#include "support/BootFlash.h"
#include "support/Conversation.h"
#include "support/FaultyLine.h"

namespace {

using qz::Bytes;
using qz::sim::BootSim;
using qz::sim::BootSimOptions;

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Next16() { return static_cast<std::uint16_t>(Next() << 8 | Next()); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Commands whose replies the faults of the simulated firmware pick.
std::uint8_t ReplyCommandOf(std::uint8_t b) {
    static constexpr std::uint8_t kCommands[] = {0x70, 0x70, 0x70, 0xFF, 0x71, 0xB0, 0xB2, 0xB3};
    return kCommands[b % 8];
}

constexpr qz::IdCode kExpectedCode = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97};
constexpr qz::IdCode kFactoryCode = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60};

// A small main area that holds the identity bytes, so that the normal download with the
// expected code programs them back: three pages from the identity page.
struct Area {
    std::int32_t Start;
    std::int32_t Length;
};
Area MainAreaOf(std::uint8_t series) {
    return series == 1 ? Area{0xFF00, 0x300} : Area{0xFE000, 0x300};
}

const Bytes& FileOf(std::uint8_t series) {
    static const auto make = [](std::uint8_t s) {
        const Area main = MainAreaOf(s);
        Bytes file(static_cast<std::size_t>(main.Start + main.Length));
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>((i * 13 + (i >> 8) * 5 + 0x21) & 0xFF);
        return file;
    };
    static const Bytes qz1 = make(1);
    static const Bytes qz24 = make(2);
    return series == 1 ? qz1 : qz24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t job = in.Next();
    static constexpr std::uint8_t kSeries[] = {1, 2, 4, 2};
    const std::uint8_t series = kSeries[job & 0x03];
    const bool fast = (job & 0x04) != 0;
    const bool verify = (job & 0x08) != 0;
    // 0: the controller's ID area is erased and takes the blank code; 1: it holds the expected
    // code (version check and identity write-back); 2: a factory download.
    const int idRoad = (job >> 4) % 3;
    const bool highRate = fast && (job & 0x40) != 0;

    BootSimOptions o;
    const std::uint8_t simFaults = in.Next();
    if (simFaults & 0x01) o.TurnaroundMs = in.Next() * 20;
    if (simFaults & 0x02) {
        o.DuplicateReply = BootSimOptions::RepliesOf{ReplyCommandOf(in.Next()), {}};
        o.DuplicateReply->Pick.First = 1 + in.Next() % 64;
        o.DuplicateReply->Pick.Every = in.Next() % 8;
        o.DuplicateGapMs = in.Next() * 5;
    }
    if (simFaults & 0x04) {
        o.HoldReply = BootSimOptions::RepliesOf{ReplyCommandOf(in.Next()), {}};
        // One reply held until its command is sent again. A controller that holds every reply
        // until the next command of its kind is one reply behind for good, which nothing on the
        // line tells from a healthy one that lost one answer.
        o.HoldReply->Pick.First = 1 + in.Next() % 64;
    }
    std::optional<std::pair<std::uint8_t, int>> lostReplies;
    if (simFaults & 0x08) lostReplies = {ReplyCommandOf(in.Next()), 1 + in.Next() % 3};
    if (simFaults & 0x10) {
        o.EraseBusyMs = in.Next() * 4;
        o.ProgramBusyMs = in.Next();
        o.BusyReadsAfterOperation = in.Next() % 4;
    }
    if (simFaults & 0x20) o.WaitWhileBusy = true;
    // The fast schedule answers a busy status at once; without the line's byte time a busy
    // controller and the link would talk without the clock moving.
    if ((simFaults & 0x40) || fast) o.LineTiming = true;
    if (simFaults & 0x80) o.PageReadLatencyMs = in.Next();
    if (highRate) o.Ignores115200 = (in.Next() & 1) != 0;

    // Flash that fails: a page of either area, a block's erase, locked blocks.
    const std::uint8_t flashFaults = in.Next();
    if (flashFaults & 0x01) {
        const std::uint8_t pick = in.Next();
        const Area m = MainAreaOf(series);
        const bool fixed = qz::bootmode::HasFixedArea(series) && (pick & 0x80) != 0;
        o.FailProgramPages.insert((fixed ? 0xF000u : static_cast<std::uint32_t>(m.Start)) +
                                  (pick % (fixed ? 16u : 3u)) * 0x100u);
    }
    if (flashFaults & 0x02) o.FailEraseBlocks.insert(1 + in.Next() % 12);
    if (flashFaults & 0x04) o.LockedBlocks.insert(1 + in.Next() % 12);

    qz::test::LineFaults line;
    const std::uint8_t lineFaults = in.Next();
    if (lineFaults & 0x01) {
        line.HoldAt = in.Next16();
        line.HoldMs = in.Next() * 25;
    }
    if (lineFaults & 0x02) {
        line.LoseAt = in.Next16();
        line.LoseCount = 1 + in.Next() % 4;
    }
    if (lineFaults & 0x04) {
        line.FlipReplyAt = in.Next16();
        line.ReplyMask = in.Next();
    }
    if (lineFaults & 0x08) {
        line.FlipFrameAt = in.Next16() % 512;
        line.FlipFrameByte = in.Next16();
        line.FrameMask = in.Next();
    }
    const Area main = MainAreaOf(series);
    const bool flashFault = (lineFaults & 0x10) != 0;
    if (flashFault) {
        // A page of the main area or of the fixed area stores one byte wrong.
        const std::uint8_t pick = in.Next();
        const bool fixed = qz::bootmode::HasFixedArea(series) && (pick & 0x80) != 0;
        o.CorruptPage = (fixed ? 0xF000u : static_cast<std::uint32_t>(main.Start)) +
                        (pick % (fixed ? 16u : 3u)) * 0x100u;
    }

    // A copy of an earlier reply that arrives before the answer to the request now outstanding,
    // or in the place of a lost answer, is that answer as far as bytes and their time can tell:
    // the status reply carries no sign of the request it answers. Such runs are demanded to
    // finish only with the flash right when they read it back.
    const bool copies = o.DuplicateReply || o.HoldReply;
    const bool answersLate = o.TurnaroundMs > 0 || o.WaitWhileBusy;
    const bool answersLost = lostReplies || (line.LoseAt && line.LoseCount > 0);
    const bool copyMayStandIn = copies && (answersLate || answersLost);

    qz::RunPlan plan;
    plan.series = static_cast<qz::Series>(series);
    plan.mode = idRoad == 2 ? qz::DownloadMode::Factory : qz::DownloadMode::Normal;
    plan.PlcAddress = main.Start;
    plan.FileStartAddress = main.Start;
    plan.FileEndAddress = main.Start + main.Length - 1;
    plan.FileLowVer = 2;
    plan.FileHighVer = 5;
    plan.DownloadFileName = "image.sys";
    plan.StartLine = {9600, 'N', 8, 1};
    plan.ExpectedIdCode = kExpectedCode;
    plan.FactoryCode = kFactoryCode;
    plan.FastLink = fast;
    plan.Verify = verify;
    plan.BootRate = highRate ? 115200 : 0;

    BootSim controller(series, o);
    if (idRoad == 1) controller.SetIdCode(kExpectedCode);
    if (idRoad == 2) controller.SetIdCode(kFactoryCode);
    controller.SetVersion(3, 2);
    if (lostReplies) controller.DropReplies(lostReplies->first, lostReplies->second);
    qz::test::FaultyLine faulty(controller, line);
    qz::MemoryImage image(FileOf(series));
    qz::BootModeLink link(plan, qz::LinkTexts{}, image);
    qz::test::Conversation talk(link, faulty, image);
    // The connect step has no time-out: a controller that never syncs is given up on after five
    // minutes.
    talk.Run(fast ? 300'000 : 3'000);

    const std::optional<qz::Effect> end = talk.Effects().EndOfRun();
    if (!end) return 0;

    // Replies that only come late, twice right behind themselves, or held back until their
    // command comes again: the bytes around an answer are judged with it, so a run that fails
    // names what the controller reported, or a time-out. Late means before the next connect code
    // (1.7 s), and before the link gives up waiting for the echo of 0xB4 (0.5 s): a controller
    // that takes longer answers two connect codes, or echoes 0xB4 after the series' own rate
    // command went out, and that echo is a wrong one to any link.
    const int lateLimitMs = highRate ? 400 : 1500;
    const bool onlyTimeFaults =
        !answersLost && !line.ChangesBytes() && !flashFault && o.DuplicateGapMs == 0 &&
        o.TurnaroundMs + o.PageReadLatencyMs < lateLimitMs &&
        (!line.HoldAt || line.HoldMs < lateLimitMs) && controller.OverrunBytes() == 0;
    if (onlyTimeFaults && end->outcome != qz::Outcome::Finished &&
        end->outcome != qz::Outcome::TimedOut) {
        using State = qz::BootModeLink::State;
        const State at = link.state();
        bool given = false;
        if (at == State::FixedArea || at == State::MainArea) {
            // A page that the controller failed to program.
            given = o.FailProgramPages.count(
                        static_cast<std::uint32_t>(link.run().LastPageAddress)) != 0;
        } else if (at == State::Erase || at == State::EraseFinished) {
            // A block whose erase fails, or a QZ1 block that is locked (no lock bits are read).
            for (int b = 1; b <= link.EraseBlockNo(); ++b) {
                given = given || o.FailEraseBlocks.count(b) != 0 ||
                        (series == 1 && o.LockedBlocks.count(b) != 0);
            }
        }
        // QZ_FUZZ_TRACE=1: where a finding of this property ended.
        if (!given && std::getenv("QZ_FUZZ_TRACE") != nullptr)
            std::fprintf(stderr, "failed in state %d, block %d, page 0x%X\n", static_cast<int>(at),
                         link.EraseBlockNo(), static_cast<unsigned>(link.run().LastPageAddress));
        QZ_FUZZ_CHECK(given);
    }

    if (end->outcome != qz::Outcome::Finished) return 0;
    const Bytes& file = image.bytes();
    const bool pageCopyApart =
        (o.DuplicateReply && o.DuplicateReply->Command == 0xFF && o.DuplicateGapMs > 0) ||
        line.HoldAt;
    if (idRoad == 1 && !answersLost && !line.ChangesBytes() && !pageCopyApart) {
        // The file keeps the identity's 16-bit words with their bytes exchanged.
        static constexpr std::uint8_t kOwnIdentityInFile[] = {0x22, 0x11, 0x44, 0x33,
                                                              0x66, 0x55, 0x88, 0x77};
        const auto at = static_cast<std::size_t>(qz::bootmode::IdentityFileOffset(series));
        for (std::size_t i = 0; i < sizeof kOwnIdentityInFile; ++i)
            QZ_FUZZ_CHECK(file[at + i] == kOwnIdentityInFile[i]);
    }
    if (!verify && (line.ChangesBytes() || flashFault || copyMayStandIn)) return 0;
    if (qz::bootmode::HasFixedArea(series)) {
        QZ_FUZZ_CHECK(!qz::test::FirstWrongFlashByte(controller, file, 0xF000, 0xF000, 0x1000));
    }
    QZ_FUZZ_CHECK(!qz::test::FirstWrongFlashByte(controller, file, main.Start, main.Start,
                                                 static_cast<std::uint32_t>(main.Length)));
    return 0;
}
