// The simulated boot firmware on its own, spoken to byte by byte: the behaviour the link tests
// rely on.
#include <gtest/gtest.h>

#include "sim/BootSim.h"

namespace qz::sim {
namespace {

const LineSettings k9600{9600, 'N', 8, 1};
const LineSettings k38400{38400, 'N', 8, 1};

class BootSimTalk : public ::testing::Test {
  protected:
    Bytes Say(const Bytes& bytes, const LineSettings& line) {
        sim.Receive(bytes, line, now);
        return sim.Transmit(now);
    }
    // Sync, switch to 38400 and present `code`.
    void Connect(const BootSim::Code& code) {
        ASSERT_EQ(Say(Bytes(16, 0x00), k9600), Bytes{});
        ASSERT_EQ(Say({0xB0}, k9600), Bytes{0xB0});
        ASSERT_EQ(Say({0xB2}, k9600), Bytes{0xB2});
        Bytes id = {0xF5, 0xDF, 0xFF, 0x0F, 0x07};
        for (const std::uint8_t b : code) id.push_back(b);
        ASSERT_EQ(Say(id, k38400), Bytes{});
    }

    BootSim sim{2};
    std::int64_t now = 0;
};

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
    EXPECT_EQ(sim.ProgrammedPages(), (std::vector<std::uint32_t>{0xF000, 0xF000}));
}

TEST_F(BootSimTalk, LockedBlockUnlocksAtTheReadAfterAClear) {
    sim.SetLocked(7, true);
    Connect({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(Say({0x71, 0xBF, 0x0F}, k38400), Bytes{0x00});
    Say({0x20, 0xBF, 0x0F, 0xD0}, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xA0, 0x0C}));
    Say({0x50}, k38400);
    Say({0x75}, k38400);
    EXPECT_EQ(Say({0x71, 0xBF, 0x0F}, k38400), Bytes{0x40});
    Say({0x20, 0xBF, 0x0F, 0xD0}, k38400);
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0x80, 0x0C}));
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
    EXPECT_EQ(Say({0x70}, k38400), (Bytes{0xB0, 0x0C}));
    EXPECT_EQ(sim.ErasedBlocks(), std::vector<int>{1});
    EXPECT_EQ(sim.Flash()[0xC0000], before);
    EXPECT_EQ(sim.Flash()[0xF000], 0xFF);
    EXPECT_TRUE(sim.ProgrammedPages().empty());
}

TEST_F(BootSimTalk, RepliesTakeTheirTimeOnTheLine) {
    sim.Options().LineTiming = true;
    Say(Bytes(16, 0x00), k9600);
    sim.Receive({0xB0}, k9600, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{});
    EXPECT_EQ(sim.Transmit(2), Bytes{0xB0});  // ten bits at 9600 baud: about 1 ms
}

}  // namespace
}  // namespace qz::sim
