// The simulated controller on its own, as a firmware builder would check it.
#include <gtest/gtest.h>

#include "handshake/HandshakeConstants.h"
#include "sim/HandshakeSim.h"

namespace qz::sim {
namespace {

const LineSettings kLine{57600, 'E', 8, 1};
const Bytes kConnect(handshake::kConnectRequest.begin(), handshake::kConnectRequest.end());
const Bytes kMarker(handshake::kReplyMarker.begin(), handshake::kReplyMarker.end());

Bytes Checksummed(Bytes frame) {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<std::uint8_t>(sum));
    return frame;
}

Bytes Clear(std::uint32_t address, std::uint32_t length) {
    return Checksummed(
        {0x01, 0x43, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
         static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24),
         static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
         static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)});
}

Bytes Write(std::uint32_t address, const Bytes& wireData) {
    Bytes frame{0x01,
                0x57,
                static_cast<std::uint8_t>(address),
                static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16),
                static_cast<std::uint8_t>(address >> 24)};
    frame.insert(frame.end(), wireData.begin(), wireData.end());
    frame.resize(134, 0x00);
    return Checksummed(frame);
}

// A controller that has answered the knock.
HandshakeSim Connected(HandshakeSim::Options options = {}) {
    HandshakeSim sim(std::move(options));
    sim.Receive(kConnect, kLine, 0);
    EXPECT_EQ(sim.Transmit(0), kMarker);
    return sim;
}

TEST(HandshakeSim, ListensOnlyAtItsOwnLineSettings) {
    HandshakeSim sim;
    sim.Receive(kConnect, LineSettings{9600, 'N', 8, 1}, 0);
    sim.Receive(kConnect, LineSettings{57600, 'N', 8, 1}, 10);
    EXPECT_TRUE(sim.Transmit(100).empty());
    EXPECT_EQ(sim.GarbageBytes(), 20u);
    sim.Receive(kConnect, kLine, 200);
    EXPECT_EQ(sim.Transmit(200), kMarker);
}

TEST(HandshakeSim, AnswersTheVersionFrameWithThirtyFourChecksummedBytes) {
    HandshakeSim sim = Connected({.VersionHigh = 0x21, .VersionLow = 0x12});
    sim.Receive({0x01, 0x41, 0x41}, kLine, 0);
    const Bytes reply = sim.Transmit(0);
    ASSERT_EQ(reply.size(), 34u);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0x21);
    EXPECT_EQ(reply[2], 0x12);
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i <= 32; ++i) sum += reply[i];
    EXPECT_EQ(reply[33], sum & 0xFF);
}

TEST(HandshakeSim, FramesWithAWrongChecksumGetNoAnswer) {
    HandshakeSim sim = Connected();
    sim.Receive({0x01, 0x41, 0x42}, kLine, 0);
    Bytes clear = Clear(0x1000, 0x100);
    clear.back() ^= 0x01;
    sim.Receive(clear, kLine, 0);
    EXPECT_TRUE(sim.Transmit(1000).empty());
    EXPECT_EQ(sim.BadChecksums(), 2);
    EXPECT_EQ(sim.MemoryAt(0x1000, 4), Bytes(4, 0xA5));
}

TEST(HandshakeSim, StoresWritesInOrderExchangingThePairsBack) {
    HandshakeSim sim = Connected();
    sim.Receive(Clear(0x1000, 131), kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x06});
    EXPECT_EQ(sim.MemoryAt(0x1000, 131), Bytes(131, 0xFF));

    // Out of order: the area starts at 0x1000.
    sim.Receive(Write(0x1080, {}), kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x18});
    EXPECT_EQ(sim.MisplacedWrites(), 1);

    Bytes full(128);
    for (std::size_t i = 0; i < 128; ++i) full[i] = static_cast<std::uint8_t>(i + 1);
    sim.Receive(Write(0x1000, full), kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x06});
    // Three image bytes remain: the first two travel exchanged, the third unmoved.
    sim.Receive(Write(0x1080, {0xB2, 0xB1, 0xB3}), kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x06});

    EXPECT_EQ(sim.MemoryAt(0x1000, 4), (Bytes{2, 1, 4, 3}));
    EXPECT_EQ(sim.MemoryAt(0x1080, 4), (Bytes{0xB1, 0xB2, 0xB3, 0xA5}));
    EXPECT_EQ(sim.StoredWrites(), 2);

    sim.Receive({0x04}, kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x04});
    EXPECT_TRUE(sim.EndReached());
}

TEST(HandshakeSim, AnswersLeaveWhenTheFlashWorkIsDone) {
    HandshakeSim sim = Connected({.ClearBusyMs = 300, .WriteBusyMs = 40});
    EXPECT_FALSE(sim.NextTransmitMs().has_value());
    sim.Receive(Clear(0x0, 0x100), kLine, 1000);
    // A poll during the clear is answered after it.
    sim.Receive({0x01, 0x46, 0x46}, kLine, 1100);
    EXPECT_EQ(sim.NextTransmitMs(), 1300);
    EXPECT_TRUE(sim.Transmit(1299).empty());
    EXPECT_EQ(sim.Transmit(1300), (Bytes{0x06, 0x06}));
    EXPECT_FALSE(sim.NextTransmitMs().has_value());
    sim.Receive(Write(0x0, Bytes(128, 0x11)), kLine, 2000);
    EXPECT_EQ(sim.NextTransmitMs(), 2040);
    EXPECT_TRUE(sim.Transmit(2039).empty());
    EXPECT_EQ(sim.Transmit(2040), Bytes{0x06});
}

TEST(HandshakeSim, AFrameSplitAcrossReceivesIsJoinedUnlessTheLinePausesInBetween) {
    HandshakeSim sim = Connected();
    sim.Receive({0x01}, kLine, 0);
    sim.Receive({0x41, 0x41}, kLine, 10);
    EXPECT_EQ(sim.Transmit(10).size(), 34u);
    sim.Receive({0x01, 0x41}, kLine, 100);
    sim.Receive({0x41}, kLine, 100 + HandshakeSim::kFrameGapMs + 1);
    EXPECT_TRUE(sim.Transmit(1000).empty());
}

const Bytes kPoll = {0x01, 0x46, 0x46};

TEST(HandshakeSim, AnswersGoOutTwiceOnceOrEveryNthTime) {
    struct Case {
        ReplyPick pick;
        int gapMs;
        std::vector<Bytes> answers;  // to five polls 30 ms apart, each read 10 ms after it
    } cases[] = {
        {{.First = 2}, 0, {{0x06}, {0x06, 0x06}, {0x06}, {0x06}, {0x06}}},
        {{.First = 2, .Every = 2}, 0, {{0x06}, {0x06, 0x06}, {0x06}, {0x06, 0x06}, {0x06}}},
        // A late copy arrives after the next poll, and the answer to that poll waits behind it.
        {{.First = 1}, 50, {{0x06}, {}, {0x06, 0x06, 0x06}, {0x06}, {0x06}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pick.First << "/" << c.pick.Every << " " << c.gapMs);
        HandshakeSim sim = Connected(
            {.DuplicateAnswer = HandshakeSim::AnswersOf{HandshakeSim::Frame::Poll, c.pick},
             .DuplicateGapMs = c.gapMs});
        std::vector<Bytes> answers;
        for (int i = 0; i < 5; ++i) {
            sim.Receive(kPoll, kLine, i * 30);
            answers.push_back(sim.Transmit(i * 30 + 10));
        }
        EXPECT_EQ(answers, c.answers);
    }
}

TEST(HandshakeSim, AHeldAnswerLeavesWhenTheFrameIsSentAgain) {
    HandshakeSim sim = Connected(
        {.HoldAnswer = HandshakeSim::AnswersOf{HandshakeSim::Frame::Write, {.First = 1}}});
    sim.Receive(Clear(0x1000, 0x100), kLine, 0);
    EXPECT_EQ(sim.Transmit(0), Bytes{0x06});
    const Bytes write = Write(0x1000, Bytes(128, 0x11));
    sim.Receive(write, kLine, 100);
    EXPECT_TRUE(sim.Transmit(1000).empty());
    sim.Receive(kPoll, kLine, 1100);  // another kind of frame does not free it
    EXPECT_EQ(sim.Transmit(1100), Bytes{0x06});
    sim.Receive(write, kLine, 1200);
    EXPECT_EQ(sim.Transmit(1200), (Bytes{0x06, 0x06}));
    EXPECT_EQ(sim.StoredWrites(), 2);
    EXPECT_EQ(sim.RepeatedWrites(), 1);
    sim.Receive(Write(0x1080, Bytes(128, 0x22)), kLine, 1300);
    EXPECT_EQ(sim.Transmit(1300), Bytes{0x06});
}

}  // namespace
}  // namespace qz::sim
