// The line between the tool and qzsim's controller: a byte is there one character time after the
// one before it, in both directions, at the settings it was sent with.
#include <gtest/gtest.h>

#include "sim/qzsim/LineTiming.h"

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

    EXPECT_TRUE(line.ArrivedBy(1000 + 1041).empty());
    auto first = line.ArrivedBy(1000 + 2 * 1042);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Data, (Bytes{1, 2}));
    EXPECT_EQ(first[0].DoneUs, 1000 + 2 * 1042);
    ASSERT_EQ(line.NextEventUs(), 1000 + 3 * 1042);
    auto rest = line.ArrivedBy(1'000'000);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Data, (Bytes{3}));
    EXPECT_FALSE(line.NextEventUs().has_value());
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
    EXPECT_EQ(line.NextEventUs(), 2'000'000 + 1042);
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
    EXPECT_EQ(line.LeftBy(33 * 191).size(), 33u);
    EXPECT_EQ(line.LeftBy(34 * 191).size(), 1u);
    EXPECT_TRUE(line.LeftBy(1'000'000).empty());
    // The tool's bytes are not held up by the answer: the two directions are separate wires.
    EXPECT_EQ(line.ArrivedBy(100 * 191).at(0).Data.size(), 100u);
}

}  // namespace
}  // namespace qz::sim
