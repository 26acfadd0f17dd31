// The line between the tool and qzsim's controller: a byte is there one character time after the
// one before it, in both directions, at the settings it was sent with.
#include <gtest/gtest.h>

#include "sim/qzsim/LineTiming.h"
#include "sim/qzsim/UsbAdapter.h"

namespace qz::sim {
namespace {

const LineSettings k9600N{9600, 'N', 8, 1};
const LineSettings k38400N{38400, 'N', 8, 1};
const LineSettings k57600E{57600, 'E', 8, 1};

TEST(LineTiming, CharacterTimesFollowBaudAndParity) {
    struct Case {
        LineSettings line;
        std::int64_t us;
    } cases[] = {
        {k9600N, 1042},  // 10 bits
        {k38400N, 261},  // 10 bits, rounded up
        {k57600E, 191},  // 11 bits
        {{57600, 'N', 8, 2}, 191},
    };
    for (const Case& c : cases) EXPECT_EQ(CharacterTimeUs(c.line), c.us) << c.line.ToString();
}

TEST(LineTiming, BytesArriveOneCharacterAfterAnother) {
    LineTiming line;
    line.ToolSent(Bytes{1, 2, 3}, k9600N, 1000);

    EXPECT_EQ(line.AllArrivedUs(), 1000 + 3 * 1042);
    EXPECT_TRUE(line.ArrivedBy(1000 + 1041).empty());
    auto first = line.ArrivedBy(1000 + 2 * 1042);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Data, (Bytes{1, 2}));
    EXPECT_EQ(first[0].DoneUs, 1000 + 2 * 1042);
    auto rest = line.ArrivedBy(1'000'000);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Data, (Bytes{3}));
    EXPECT_FALSE(line.AllArrivedUs().has_value());
}

TEST(LineTiming, BytesWrittenWhileTheLineIsBusyQueueBehind) {
    LineTiming line;
    line.ToolSent(Bytes{1, 2}, k9600N, 0);
    // Written before the first two are through: they follow them, not the moment of writing.
    line.ToolSent(Bytes{3}, k9600N, 500);
    auto all = line.ArrivedBy(1'000'000);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].DoneUs, 3 * 1042);

    // After a quiet line the next byte starts when it is written.
    line.ToolSent(Bytes{4}, k9600N, 2'000'000);
    EXPECT_EQ(line.AllArrivedUs(), 2'000'000 + 1042);
}

TEST(LineTiming, ARateChangeSeparatesTheDeliveries) {
    // The controller must see which bytes came at which rate.
    LineTiming line;
    line.ToolSent(Bytes{0xB2}, k9600N, 0);
    line.ToolSent(Bytes{0x50, 0x70}, k38400N, 0);
    auto all = line.ArrivedBy(1'000'000);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Data, (Bytes{0xB2}));
    EXPECT_EQ(all[0].Line, k9600N);
    EXPECT_EQ(all[1].Data, (Bytes{0x50, 0x70}));
    EXPECT_EQ(all[1].Line, k38400N);
    EXPECT_EQ(all[1].DoneUs, 1042 + 2 * 261);
}

TEST(LineTiming, AnswersLeaveAtTheLineRateIndependentlyOfTheToolsBytes) {
    LineTiming line;
    line.ToolSent(Bytes(100, 0x00), k57600E, 0);
    line.ControllerSent(Bytes(34, 0x55), k57600E, 0);
    EXPECT_EQ(line.NextLeftUs(), 191);
    EXPECT_EQ(line.LeftBy(33 * 191).size(), 33u);
    EXPECT_EQ(line.NextLeftUs(), 34 * 191);
    EXPECT_EQ(line.LeftBy(34 * 191).size(), 1u);
    EXPECT_TRUE(line.LeftBy(1'000'000).empty());
    EXPECT_FALSE(line.NextLeftUs().has_value());
    // The tool's bytes are not held up by the answer: the two directions are separate wires.
    EXPECT_EQ(line.ArrivedBy(100 * 191).at(0).Data.size(), 100u);
}

// An answer that a controller with a millisecond clock makes 2 ms after a frame leaves 2 ms after
// the frame's last bit, wherever in a millisecond of the machine's clock that fell.
TEST(ControllerClock, CountsWholeMillisecondsFromTheLastByteReceived) {
    ControllerClock clock;
    EXPECT_EQ(clock.MsAt(5'400), 5);

    EXPECT_EQ(clock.Received(10'700), 10);
    EXPECT_EQ(clock.UsOf(12), 12'700);
    EXPECT_EQ(clock.MsAt(12'699), 11);
    EXPECT_EQ(clock.MsAt(12'700), 12);
    // An answer that was due before the last byte came is timed from the same phase.
    EXPECT_EQ(clock.UsOf(9), 9'700);

    // The next frame sets the phase anew, and the time read goes on without stepping back.
    const std::int64_t before = clock.MsAt(13'650);
    EXPECT_EQ(clock.Received(13'800), 13);
    EXPECT_LE(before, clock.MsAt(13'800));
    EXPECT_EQ(clock.MsAt(14'799), 13);
    EXPECT_EQ(clock.UsOf(14), 14'800);
}

// A 256-byte page reply through an adapter with a 16 ms latency timer: full packets pass at once,
// the rest waits for the timer.
TEST(UsbAdapter, PassesFullPacketsAtOnceAndTheRestWhenItsTimerRunsOut) {
    struct Case {
        std::int64_t latencyUs;
        std::vector<std::size_t> seen;  // bytes with the tool at 0, 15.999, 16 and 40 ms
    } cases[] = {
        {0, {256, 0, 0, 0}},
        {16'000, {248, 0, 8, 0}},
        {1'000, {248, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latencyUs);
        UsbAdapter adapter(c.latencyUs);
        adapter.FromLine(Bytes(256, 0x5A), 0);
        std::vector<std::size_t> seen;
        for (std::int64_t at : {0, 15'999, 16'000, 40'000})
            seen.push_back(adapter.ToHostBy(at).size());
        EXPECT_EQ(seen, c.seen);
        EXPECT_FALSE(adapter.NextEventUs().has_value());
    }
}

TEST(UsbAdapter, TheTimerRunsFromTheFirstByteOfAPacket) {
    UsbAdapter adapter(16'000);
    adapter.FromLine({0x80}, 1'000);
    adapter.FromLine({0x0C}, 1'300);
    EXPECT_EQ(adapter.NextEventUs(), 17'000);
    EXPECT_EQ(adapter.ToHostBy(16'999), Bytes{});
    EXPECT_EQ(adapter.ToHostBy(17'000), (Bytes{0x80, 0x0C}));
    adapter.FromLine({0x06}, 20'000);
    EXPECT_EQ(adapter.NextEventUs(), 36'000);
}

}  // namespace
}  // namespace qz::sim
