// The simulated boot firmware on its own, spoken to byte by byte: the behaviour the link tests
// rely on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/BootSim.h"

namespace qz::sim {
namespace {

// Plays the host side of a serial boot protocol against a simulated chip and checks its answers
// byte by byte. Bytes go in through Receive with a line setting and a time, and replies come out
// of Transmit once they are due; the clock is a number the tests move by hand, so nothing really
// waits. Most tests sync, change the rate and present a code, then send flash commands and read
// the outcome with 0x70. That status answer has two bytes: ready and failure bits first, then how
// the code check went.
const LineSettings k9600{9600, 'N', 8, 1};
const LineSettings k38400{38400, 'N', 8, 1};

class BootSimTalk : public ::testing::Test {
  protected:
    // Sends and collects at the same moment without moving the clock, so a delayed reply is
    // missing here and turns up in a later call.
    Bytes Say(const Bytes& bytes, const LineSettings& line) {
        sim.Receive(bytes, line, now);
        return sim.Transmit(now);
    }
    // Sync, switch to 38400 and present `code`.
    void Connect(const BootSim::Code& code) {
        ASSERT_EQ(Say(Bytes(16, 0x00), k9600), Bytes{});
        ASSERT_EQ(Say({0xB0}, k9600), Bytes{0xB0});
        ASSERT_EQ(Say({0xB2}, k9600), Bytes{0xB2});
        // After 0xF5 come an address, low byte first (0x0FFFDF), and the code length 7. The check
        // itself sends no reply: a refused code shows as 0x04 in the second status byte, an
        // accepted one as 0x0C.
        Bytes id = {0xF5, 0xDF, 0xFF, 0x0F, 0x07};
        for (const std::uint8_t b : code) id.push_back(b);
        ASSERT_EQ(Say(id, k38400), Bytes{});
    }

    // Erases block 1 (0xF000 to 0xFFFF) and waits until the flash is ready again.
    void EraseBlock1() {
        // 0xFF and 0x00 are address bits 8 to 15 and 16 to 23, giving 0xFF00, which lies in block
        // 1. The clock stays a second ahead afterwards, so callers must count later times from
        // `now`.
        Say({0x20, 0xFF, 0x00, 0xD0}, k38400);
        now += 1000;
        ASSERT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    }
    static Bytes ProgramFrame(std::uint32_t page, const Bytes& data) {
        Bytes frame = {0x41, static_cast<std::uint8_t>(page >> 8),
                       static_cast<std::uint8_t>(page >> 16)};
        frame.insert(frame.end(), data.begin(), data.end());
        // Three header bytes plus a 256-byte page make 259. Short data is filled up with 0xFF, the
        // value of erased flash; longer data would be cut.
        frame.resize(259, 0xFF);
        return frame;
    }

    BootSim sim{2};
    std::int64_t now = 0;
};

const BootSim::Code kBlank = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fifteen zero bytes are one short, so the first 0xB0 gets no echo. The failed try does no lasting
// harm: a full run of sixteen still syncs.
TEST_F(BootSimTalk, ConnectCodeIsAnsweredOnlyAfterSixteenSyncBytes) {
    EXPECT_EQ(Say(Bytes(15, 0x00), k9600), Bytes{});
    EXPECT_EQ(Say({0xB0}, k9600), Bytes{});
    EXPECT_EQ(Say(Bytes(16, 0x00), k9600), Bytes{});
    EXPECT_EQ(Say({0xB0}, k9600), Bytes{0xB0});
    EXPECT_TRUE(sim.Synced());
}

TEST_F(BootSimTalk, BytesAtAnotherRateAreGarbage) {
    Say(Bytes(16, 0x00), k9600);
    Say({0xB0}, k9600);
    // The stray byte does not upset the session, as the 0xB2 after it is still echoed at 9600.
    // From that echo on the roles swap and 9600 is the wrong rate.
    EXPECT_EQ(Say({0x70}, k38400), Bytes{});
    EXPECT_EQ(Say({0xB2}, k9600), Bytes{0xB2});
    EXPECT_EQ(Say({0x70}, k9600), Bytes{});
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x00}));
}

TEST_F(BootSimTalk, NothingButStatusAndIdCheckBeforeAnAcceptedCode) {
    Connect({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x04}));
    EXPECT_EQ(Say({0xFF, 0xE0, 0x0F}, k38400), Bytes{});
    EXPECT_EQ(Say({0x71, 0xFF, 0x00}, k38400), Bytes{});

    Bytes blank = {0xF5, 0xDF, 0xFF, 0x0F, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A refused code does not end the session; the right one may follow on the same connection.
    EXPECT_EQ(Say(blank, k38400), Bytes{});
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    const Bytes page = Say({0xFF, 0xE0, 0x0F}, k38400);
    ASSERT_EQ(page.size(), 256u);
    EXPECT_EQ((Bytes(page.begin() + 4, page.begin() + 12)),
              (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST_F(BootSimTalk, OnlyErasedFlashTakesNewBytes) {
    Connect({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Bytes program(259, 0x5A);
    program[0] = 0x41;
    program[1] = 0xF0;
    program[2] = 0x00;
    Say(program, k38400);
    // 0x90 is ready (0x80) plus the program failure bit (0x10), because page 0xF000 still holds
    // its old image. The 0x50 then clears the bit, so the later status speaks for the second try
    // alone.
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x90, 0x0C}));
    Say({0x50}, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));

    const std::uint8_t before = sim.Flash()[0xC0000];
    Say({0x20, 0xFF, 0x00, 0xD0}, k38400);  // block 1, 0xF000 to 0xFFFF
    EXPECT_EQ(sim.Flash()[0xF000], 0xFF);
    EXPECT_EQ(sim.Flash()[0xFFFF], 0xFF);
    EXPECT_EQ(sim.Flash()[0xC0000], before);  // block 2 keeps its old image
    Say(program, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    EXPECT_EQ(sim.Flash()[0xF002], 0x5A);
    // The page is listed twice because the refused first try counts as well.
    EXPECT_EQ(sim.ProgrammedPages(), (std::vector<std::uint32_t>{0xF000, 0xF000}));
}

TEST_F(BootSimTalk, LockedBlockUnlocksAtTheReadAfterAClear) {
    sim.SetLocked(7, true);
    Connect({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(Say({0x71, 0xBF, 0x0F}, k38400), Bytes{0x00});
    Say({0x20, 0xBF, 0x0F, 0xD0}, k38400);
    // 0xA0 is ready (0x80) plus the erase failure bit (0x20).
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xA0, 0x0C}));
    Say({0x50}, k38400);
    Say({0x75}, k38400);
    // The lock read answers 0x40 for an unlocked block and 0x00 for a locked one. This read is
    // part of the sequence, not just a check, so keep it between the 0x75 and the second erase.
    EXPECT_EQ(Say({0x71, 0xBF, 0x0F}, k38400), Bytes{0x40});
    Say({0x20, 0xBF, 0x0F, 0xD0}, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    // Just one entry: unlike a refused program, the refused erase is not recorded.
    EXPECT_EQ(sim.ErasedBlocks(), std::vector<int>{7});
}

// A tool that does not wait for the ready bit must not get away with it.
TEST_F(BootSimTalk, FlashCommandsWhileBusyAreNotCarriedOut) {
    sim.Options().EraseBusyMs = 500;
    Connect({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Say({0x20, 0xFF, 0x00, 0xD0}, k38400);  // block 1
    now = 100;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x00, 0x0C}));
    const std::uint8_t before = sim.Flash()[0xC0000];
    Say({0x20, 0xFF, 0x0C, 0xD0}, k38400);  // block 2, still busy with block 1
    Bytes program(259, 0x5A);
    program[0] = 0x41;
    program[1] = 0xF0;
    program[2] = 0x00;
    Say(program, k38400);
    now = 600;
    // At 600 ms the first erase, due at 500, is over. 0xB0 is ready (0x80) plus a failure bit for
    // each refused command: 0x20 for the erase, 0x10 for the program.
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xB0, 0x0C}));
    EXPECT_EQ(sim.ErasedBlocks(), std::vector<int>{1});
    EXPECT_EQ(sim.Flash()[0xC0000], before);
    EXPECT_EQ(sim.Flash()[0xF000], 0xFF);
    EXPECT_TRUE(sim.ProgrammedPages().empty());
}

// As the flash reports it: a failure bit shows when the operation ends, together with ready, and
// stays until 0x50; while busy only the bits of operations that have ended show.
TEST_F(BootSimTalk, AFailureBitShowsWhenTheOperationEndsAndStaysUntilClearStatus) {
    sim.Options().EraseBusyMs = 300;
    sim.Options().FailEraseBlocks = {2};
    Connect(kBlank);
    Say({0x20, 0xFF, 0x0C, 0xD0}, k38400);  // block 2
    now = 100;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x00, 0x0C}));
    now = 300;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xA0, 0x0C}));
    // Still there after another erase that went well, busy and ready.
    Say({0x20, 0xFF, 0x00, 0xD0}, k38400);  // block 1
    now = 400;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x20, 0x0C}));
    now = 600;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xA0, 0x0C}));
    Say({0x50}, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    EXPECT_EQ(sim.ErasedBlocks(), std::vector<int>{1});
}

TEST_F(BootSimTalk, TheVersionCommandIsAnsweredAlsoBeforeTheIdCheck) {
    ASSERT_EQ(Say(Bytes(16, 0x00), k9600), Bytes{});
    ASSERT_EQ(Say({0xB0}, k9600), Bytes{0xB0});
    const Bytes version = Say({0xFB}, k9600);
    EXPECT_EQ(std::string(version.begin(), version.end()), BootSim::kVersionString);
    EXPECT_EQ(version.size(), 8u);
}

TEST_F(BootSimTalk, AnEraseFrameNamingAnotherPageOfItsBlockIsCarriedOutAndNoted) {
    Connect(kBlank);
    Say({0x20, 0x00, 0x0C, 0xD0}, k38400);  // the first page of block 2
    EXPECT_EQ(sim.ErasedBlocks(), std::vector<int>{2});
    ASSERT_EQ(sim.Notes().size(), 1u);
    EXPECT_NE(sim.Notes()[0].find("block 2"), std::string::npos) << sim.Notes()[0];
    EXPECT_NE(sim.Notes()[0].find("0x0CFF00"), std::string::npos) << sim.Notes()[0];
    EXPECT_EQ(sim.TakeNotes().size(), 1u);
    EXPECT_TRUE(sim.TakeNotes().empty());
    Say({0x20, 0xFF, 0x00, 0xD0}, k38400);  // block 1 by its top page
    EXPECT_EQ(sim.Notes().size(), 1u);
}

// The profiles' erase time follows the block's size; an explicit time is the same for every block.
TEST(BootSimTiming, TheEraseTimeOfAProfileFollowsTheBlockSize) {
    struct Row {
        FlashTiming Timing;
        int Block;  // of a QZ2
        int Ms;
    };
    const Row rows[] = {
        {FlashTiming::Fast, 1, 20},     {FlashTiming::Fast, 2, 20},
        {FlashTiming::Typical, 1, 300}, {FlashTiming::Typical, 8, 300},
        {FlashTiming::Typical, 5, 500}, {FlashTiming::Typical, 2, 800},
        {FlashTiming::Worst, 1, 4000},  {FlashTiming::Worst, 2, 4000},
    };
    for (const Row& row : rows) {
        BootSimOptions options;
        ApplyFlashTiming(options, row.Timing);
        const BootSim sim(2, options);
        EXPECT_EQ(sim.EraseBusyMsOf(BootSim::Blocks(2)[row.Block - 1]), row.Ms)
            << static_cast<int>(row.Timing) << " block " << row.Block;
    }
    BootSimOptions fixed{.EraseBusyMs = 70};
    EXPECT_EQ(BootSim(2, fixed).EraseBusyMsOf(BootSim::Blocks(2)[1]), 70);
    EXPECT_EQ(FlashTimingOf(FlashTiming::Worst).ProgramMs, 50);
    EXPECT_EQ(FlashTimingNamed("typical"), FlashTiming::Typical);
    EXPECT_FALSE(FlashTimingNamed("slow"));
}

TEST_F(BootSimTalk, RepliesTakeTheirTimeOnTheLine) {
    sim.Options().LineTiming = true;
    Say(Bytes(16, 0x00), k9600);
    // Say would collect at the moment of sending, when the echo is still on the line, so the two
    // calls are made apart.
    sim.Receive({0xB0}, k9600, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{});
    EXPECT_EQ(sim.Transmit(2), Bytes{0xB0});  // ten bits at 9600 baud: about 1 ms
}

TEST(BootSimRates, EachRateCommandIsEchoedAtTheOldRateAndThenHolds) {
    struct Case {
        std::uint8_t command;
        // The rate in force after the command, which is 9600 again where the command is ignored.
        int baud;
        bool ignores115200;
    } cases[] = {
        {0xB0, 9600, false},
        {0xB1, 19200, false},
        {0xB2, 38400, false},
        {0xB3, 57600, false},
        {0xB4, 115200, false},
        {0xB4, 9600, true},  // a firmware that does not know it: no echo,
                             // the rate stays
        {0xB3, 57600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int{c.command} << " ignores 115200 " << c.ignores115200);
        BootSim sim(2, {.Ignores115200 = c.ignores115200});
        const LineSettings newLine{c.baud, 'N', 8, 1};
        sim.Receive(Bytes(16, 0x00), k9600, 0);
        sim.Receive({0xB0}, k9600, 0);
        ASSERT_EQ(sim.Transmit(0), Bytes{0xB0});
        sim.Receive({c.command}, k9600, 0);
        // A 9600 case is either 0xB0, echoed although the rate stays, or an ignored command, which
        // is not. So {0xB4, 9600, true} expects silence.
        const bool echoed = c.baud != 9600 || c.command == 0xB0;
        EXPECT_EQ(sim.Transmit(0), echoed ? Bytes{c.command} : Bytes{});
        if (c.baud != 9600) {
            sim.Receive({0x70}, k9600, 0);
            EXPECT_EQ(sim.Transmit(0), Bytes{});
        }
        sim.Receive({0x70}, newLine, 0);
        EXPECT_EQ(sim.Transmit(0), (Bytes{0x80, 0x00}));
        EXPECT_EQ(sim.Line(), newLine);
    }
}

TEST_F(BootSimTalk, RepliesGoOutTwiceOnceOrEveryNthTime) {
    struct Case {
        ReplyPick pick;
        std::vector<std::size_t> lengths;  // of the answers to six status reads
    } cases[] = {
        {{.First = 2}, {2, 4, 2, 2, 2, 2}},
        {{.First = 2, .Every = 2}, {2, 4, 2, 4, 2, 4}},
        {{.First = 1, .Every = 1}, {4, 4, 4, 4, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pick.First << "/" << c.pick.Every);
        // Only answers to 0x70 are counted, and Connect sends none, so the first read in the loop
        // is number 1. A status read added to Connect would shift the expected lengths.
        sim = BootSim(2, {.DuplicateReply = BootSimOptions::RepliesOf{0x70, c.pick}});
        Connect(kBlank);
        std::vector<std::size_t> lengths;
        for (int i = 0; i < 6; ++i) lengths.push_back(Say({0x70}, k38400).size());
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST_F(BootSimTalk, ADuplicateWithAGapArrivesAfterTheNextCommand) {
    sim.Options().DuplicateReply = BootSimOptions::RepliesOf{0xFF, {.First = 1}};
    sim.Options().DuplicateGapMs = 150;
    Connect(kBlank);
    EXPECT_EQ(Say({0xFF, 0xE0, 0x0F}, k38400).size(), 256u);
    now = 100;
    EXPECT_EQ(Say({0x70}, k38400), Bytes{});  // its answer queues behind the copy
    now = 150;
    const Bytes late = sim.Transmit(now);
    // The copy was due at 150 ms, counted from the first reply at 0. Its 256 bytes go out first,
    // then the two status bytes that waited behind it.
    ASSERT_EQ(late.size(), 256u + 2);
    EXPECT_EQ((Bytes(late.begin() + 4, late.begin() + 12)),
              (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ((Bytes(late.end() - 2, late.end())), (Bytes{0x80, 0x0C}));
}

// The answer to the first status read after a page program comes only when the status read is
// sent again: the old answer (busy) first, then the new one (ready).
TEST_F(BootSimTalk, AHeldReplyLeavesAheadOfTheAnswerToTheResend) {
    sim.Options().ProgramBusyMs = 50;
    Connect(kBlank);
    EraseBlock1();
    // The count runs from the simulator's start, not from this line: the status read in
    // EraseBlock1 was number 1, so the next one is number 2 and is held.
    sim.Options().HoldReply = BootSimOptions::RepliesOf{0x70, {.First = 2}};
    Say(ProgramFrame(0xF000, {0x12, 0x34}), k38400);
    EXPECT_EQ(Say({0x70}, k38400), Bytes{});
    now += 4100;
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x00, 0x0C, 0x80, 0x0C}));
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));  // only that one is held
}

TEST_F(BootSimTalk, PageReadRepliesCanStartLate) {
    sim.Options().PageReadLatencyMs = 60;
    Connect(kBlank);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
    sim.Receive({0xFF, 0xE0, 0x0F}, k38400, now);
    // The status answer above came at once; the latency applies to the page read, and
    // NextTransmitMs tells the exact millisecond it is due.
    EXPECT_EQ(sim.NextTransmitMs(), now + 60);
    EXPECT_EQ(sim.Transmit(now + 59), Bytes{});
    EXPECT_EQ(sim.Transmit(now + 60).size(), 256u);
}

TEST_F(BootSimTalk, StatusReadWhileBusyIsAnsweredAtOnceOrWhenReady) {
    struct Case {
        bool waitWhileBusy;
        Bytes atOnce;
        Bytes whenReady;
        int overrun;
        std::optional<std::int64_t> nextAfter;  // NextTransmitMs after the reads, from `now`
    } cases[] = {
        {false, {0x00, 0x0C, 0x00, 0x0C}, {}, 0, std::nullopt},
        // The first status read waits in the receiver; the second one is lost.
        {true, {}, {0x80, 0x0C}, 1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitWhileBusy);
        sim = BootSim(2, {.WaitWhileBusy = c.waitWhileBusy, .ProgramBusyMs = 30});
        now = 0;
        Connect(kBlank);
        EraseBlock1();
        Say(ProgramFrame(0xF000, {0x12, 0x34}), k38400);
        EXPECT_EQ(Say({0x70, 0x70}, k38400), c.atOnce);
        const std::optional<std::int64_t> next = sim.NextTransmitMs();
        // EraseBlock1 has moved the clock to 1000, so a reply due at 1030 is compared as 30. With
        // both reads already answered nothing is pending and there is no next time.
        EXPECT_EQ(next ? std::optional<std::int64_t>(*next - now) : std::nullopt, c.nextAfter);
        EXPECT_EQ(sim.Transmit(now + 29), Bytes{});
        EXPECT_EQ(sim.Transmit(now + 30), c.whenReady);
        EXPECT_EQ(sim.OverrunBytes(), c.overrun);
        EXPECT_EQ(sim.Flash()[0xF000], 0x12);
    }
}

TEST_F(BootSimTalk, ACorruptedByteIsStoredWrongWithoutAFailureBit) {
    const Bytes data = {0xFF, 0xFF, 0x12, 0x34, 0x56};
    struct Case {
        BootSimOptions options;
        std::uint32_t address;
        // The intended byte with its lowest bit flipped: 0x56 becomes 0x57, 0x12 becomes 0x13, and
        // 0xFF becomes 0xFE.
        std::uint8_t stored;
    } cases[] = {
        {{.CorruptByteAt = 0xF004}, 0xF004, 0x57},
        {{.CorruptByteAt = 0xF0FF}, 0xF0FF, 0xFE},
        {{.CorruptPage = 0xF000}, 0xF002, 0x13},  // the first byte programmed to something
        {{.CorruptPage = 0xF100}, 0xF100, 0xFE},  // a page of 0xFF only: its first byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        sim = BootSim(2, c.options);
        now = 0;
        Connect(kBlank);
        EraseBlock1();
        Say(ProgramFrame(0xF000, data), k38400);
        // Ready without a failure bit, so a tool can notice the wrong byte only by reading the
        // page back.
        EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
        Say(ProgramFrame(0xF100, {}), k38400);
        EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));

        // Both pages are compared whole, which proves that exactly one byte differs from what was
        // sent.
        Bytes expected(0x200, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin());
        expected[c.address - 0xF000] = c.stored;
        EXPECT_EQ(Bytes(sim.Flash().begin() + 0xF000, sim.Flash().begin() + 0xF200), expected);
        const Bytes page = Say({0xFF, static_cast<std::uint8_t>(c.address >> 8), 0x00}, k38400);
        ASSERT_EQ(page.size(), 256u);
        EXPECT_EQ(page[c.address & 0xFF], c.stored);
    }
}

}  // namespace
}  // namespace qz::sim
