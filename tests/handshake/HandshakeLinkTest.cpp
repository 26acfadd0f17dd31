// Whole download runs of the handshake link against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>

#include "HandshakeFixture.h"
#include "handshake/HandshakeConstants.h"
#include "handshake/HandshakeFrames.h"

namespace qz::test {
namespace {

using sim::HandshakeSim;
using Frame = HandshakeSim::Frame;

const Bytes kConnect = handshake::ConnectRequestFrame();
// Written as bytes and not taken from the frame builders, so the runs below also fail when a
// builder changes what goes out on the line.
const Bytes kReadVersion{0x01, 0x41, 0x41};
const Bytes kPoll{0x01, 0x46, 0x46};
const Bytes kEnd{0x04};

// The lines a series-3 start logs before the link takes over, the first start of a program run.
std::string StartLines(const FrmMainTexts& t) {
    // The first line belongs to the presence check, which a second run on the same harness does
    // not log again (see ALaterRunStartsAfreshOnTheSameController).
    return t.OpenCOMM + "1……" + kCrLfS + "COM1" + t.CommOpenSucess + kCrLfS + t.BTShowTwo + kCrLfS +
           kCrLfS + t.LinkPLC + kCrLfS;
}

std::string WritingLine(std::int32_t address) {
    return "Writing Address :0x" + Hex(static_cast<std::uint32_t>(address)) + "……" + kCrLfS;
}

// The undisturbed run that the other tests vary. It pins the whole log, the order of frames, the
// controller's memory and the final state, so a deliberate change to the conversation shows here
// first.
TEST(HandshakeLink, DownloadsTheRangeAndEndsWithTheEndAddress) {
    HandshakeRun run;
    ASSERT_TRUE(run.Run());
    const FrmMainTexts& t = run.t();

    EXPECT_EQ(run.h.LogFrom(),
              StartLines(t) + t.ConnectPLCSucess + kCrLfS + t.HWVer + "5" + kCrLfS +
                  t.ClearPLCsysProgramme + "：StartAddress:0x1000--Length:0x12D" + kCrLfS +
                  WritingLine(0x1000) + WritingLine(0x1080) + WritingLine(0x1100) + SuccessLine(t));
    // The same lines as the English file words them.
    ASSERT_GE(run.h.messages.size(), 2u);
    // Counted from the end: the last message holds the end address and the finish text together,
    // the three writing lines come before it, and the erase line before those, which makes it the
    // fifth from the end.
    EXPECT_EQ(run.h.messages[run.h.messages.size() - 5],
              "PLC system program area erased：StartAddress:0x1000--Length:0x12D\r\n");
    EXPECT_EQ(run.h.messages.back(),
              "End Address:0x112D\r\nSystem program download complete.\r\n\r\n");
    EXPECT_TRUE(run.h.control.LastRunSucceeded());

    // Every frame on the line, in order: one poll before the clear, then poll and write for each
    // 128 bytes, then poll and end byte.
    const auto& w = run.h.port.Writes();
    // Connect, version, poll and clear make 4, three pairs of poll and write make 6, and the last
    // poll with the end byte makes 2.
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w[0], kConnect);
    EXPECT_EQ(w[1], kReadVersion);
    EXPECT_EQ(w[2], kPoll);
    // Address 0x1000 and length 0x12D (301), low byte first; the sum is 0x43 + 0x10 + 0x2D + 0x01
    // = 0x81.
    EXPECT_EQ(w[3], (Bytes{0x01, 0x43, 0x00, 0x10, 0x00, 0x00, 0x2D, 0x01, 0x00, 0x00, 0x81}));
    for (std::size_t i : {4u, 6u, 8u, 10u}) EXPECT_EQ(w[i], kPoll) << i;
    // A write frame has the same size for the last 45 bytes as for a full 128: 6 header bytes, 128
    // data bytes and the sum.
    for (std::size_t i : {5u, 7u, 9u}) EXPECT_EQ(w[i].size(), 135u) << i;
    EXPECT_EQ(w[11], kEnd);

    // The controller holds the range, and nothing around it changed: the zero fill of the last
    // frame is no part of the image.
    const HandshakeSim& sim = run.sim;
    EXPECT_TRUE(sim.EndReached());
    EXPECT_EQ(sim.ClearedAddress(), 0x1000u);
    EXPECT_EQ(sim.ClearedLength(), 301u);
    EXPECT_EQ(sim.MemoryAt(0x1000, kRangeLength), run.Range());
    // 0xA5 is what the simulated memory holds where nothing was stored. The last frame carries 45
    // image bytes and 83 zeros, so zeros stored beyond the range would show right here, from
    // 0x112D on.
    EXPECT_EQ(sim.MemoryAt(0x1000 + kRangeLength, 128), Bytes(128, 0xA5));
    EXPECT_EQ(sim.MemoryAt(0x1000 - 16, 16), Bytes(16, 0xA5));
    EXPECT_EQ(sim.BadChecksums(), 0);
    EXPECT_EQ(sim.MisplacedWrites(), 0);

    EXPECT_EQ(run.h.control.LastOutcome(), Outcome::Finished);
    // The address has advanced by image bytes, not by whole frames: it ends at 0x112D, where three
    // full frames would have ended at 0x1180.
    EXPECT_EQ(run.link().run().DownloadAddress, kPlcAddress + kRangeLength);
    EXPECT_EQ(run.state(), HandshakeLink::State::End);
    EXPECT_EQ(run.h.control.ProgressDone(), kRangeLength);
    EXPECT_EQ(run.h.control.ProgressTotal(), kRangeLength);
    EXPECT_FALSE(run.h.port.IsOpen());
    // A run that has ended leaves no wake-up time behind, or the caller would go on ticking a
    // closed port.
    EXPECT_FALSE(run.h.control.NextWakeMs());
}

// The first request goes out within Start itself, before any tick. The 100 ms tick seen here is
// the unit of the other timings in this file, such as the 11 ticks of a time-out.
TEST(HandshakeLink, StartSendsTheConnectRequestAtOnceAndTicksAfter100Ms) {
    HandshakeRun run;
    ASSERT_EQ(run.h.control.Start(), StartResult::Started);
    EXPECT_EQ(run.h.port.Settings().ToString(), "57600,E,8,1");
    ASSERT_EQ(run.h.port.Writes().size(), 1u);
    EXPECT_EQ(run.h.port.Writes()[0], kConnect);
    EXPECT_EQ(run.link().run().TxBuffer, kConnect);
    EXPECT_EQ(run.h.control.NextWakeMs(), run.h.clock.NowMs() + 100);
    EXPECT_EQ(run.h.control.ProgressDone(), 0);
}

TEST(HandshakeLink, ASilentControllerIsKnockedAtEveryTickUntilTheUserStops) {
    HandshakeRun run({.NeverAnswer = true});
    ASSERT_EQ(run.h.control.Start(), StartResult::Started);
    // 30 ticks are far more than the 11 after which other frames time out, so this also shows that
    // the connect step does not give up by itself.
    for (int i = 0; i < 30; ++i) run.h.TickOnce();

    EXPECT_TRUE(run.h.control.Running());
    EXPECT_EQ(run.state(), HandshakeLink::State::Connect);
    // State 1 never restarts the tick count.
    EXPECT_EQ(run.link().run().TickCount, 30);
    const auto& w = run.h.port.Writes();
    // One request from Start and one from each of the 30 ticks.
    EXPECT_EQ(w.size(), 31u);
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](const Bytes& b) { return b == kConnect; }));

    // The same command while a run is in progress stops it. The message is the plain stop text,
    // without a re-send or time-out line.
    run.h.control.DownloadCommand();
    EXPECT_FALSE(run.h.control.Running());
    EXPECT_EQ(run.h.messages.back(), run.t().DownLoadStop + kCrLfS + kCrLfS);
}

TEST(HandshakeLink, ConnectRequestsBeforeTheMarkerIsComplete) {
    struct Row {
        const char* name;
        HandshakeSim::Options options;
        // How often the connect request goes out before the first other frame, the one sent by
        // Start included. A tick that ends without the whole marker adds one.
        std::size_t connectRequests;
    };
    const Row rows[] = {
        {"whole", {}, 1},
        // A stray byte equal to the marker's first byte starts the collected bytes early.
        {"stray bytes", {.StrayBeforeMarker = {0x00, 0x7F, 'R', 'E', 0x0D}}, 1},
        // 4 bytes in the first tick, 6 in the next: one more knock in between.
        {"split", {.SplitMarkerAfter = 4}, 2},
        // Stray bytes and a split inside them: the marker itself is whole in the second tick.
        {"stray then split", {.StrayBeforeMarker = {'R', '1', '2'}, .SplitMarkerAfter = 2}, 2},
        // A line that echoes: the tool's own request comes back in front of the answer.
        {"echoed request", {.StrayBeforeMarker = kConnect}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandshakeRun run(row.options);
        ASSERT_TRUE(run.Run());
        EXPECT_TRUE(run.h.control.LastRunSucceeded()) << run.h.LogFrom();
        const auto& w = run.h.port.Writes();
        // The count of leading connect requests is the position of the first different frame.
        // Reading that frame below needs one to exist, which a successful run guarantees.
        const auto firstOther =
            std::find_if(w.begin(), w.end(), [](const Bytes& b) { return b != kConnect; });
        EXPECT_EQ(static_cast<std::size_t>(firstOther - w.begin()), row.connectRequests);
        EXPECT_EQ(*firstOther, kReadVersion);
    }
}

// The two ranges fit when the controller's highest is not below the file's lowest and its lowest
// is not above the file's highest. Each limit is tested at equality and one step beyond it.
TEST(HandshakeLink, VersionRangesMustOverlapWithBothLimitsInclusive) {
    struct Row {
        std::uint8_t high, low;  // the controller's
        bool passes;
    };
    // The file declares 3 to 7.
    const Row rows[] = {
        {3, 1, true},   // controller's highest = file's lowest
        {9, 7, true},   // controller's lowest = file's highest
        {2, 1, false},  // just below
        {9, 8, false},  // just above
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("controller V" + Dec(row.low) + " to V" + Dec(row.high));
        HandshakeRun run({.VersionHigh = row.high, .VersionLow = row.low});
        // Run tells only that the run came to its end; whether the download succeeded is asked
        // separately, so a mismatch still passes this line.
        ASSERT_TRUE(run.Run());
        EXPECT_EQ(run.h.control.LastRunSucceeded(), row.passes);
        const FrmMainTexts& t = run.t();
        if (row.passes) {
            EXPECT_NE(run.h.LogFrom().find(t.HWVer + Dec(row.high) + kCrLfS), std::string::npos);
        } else {
            // The controller's lowest version is named first.
            EXPECT_EQ(run.h.control.LastStopMessage(), t.HWVer + Dec(row.low) + " ～ V" +
                                                           Dec(row.high) + " " + t.AndFileVersion +
                                                           "3 ～ V7 " + t.NotMatch + kCrLfS);
            // The versions are compared before anything is erased, so a controller that does not
            // fit keeps the program it has.
            EXPECT_EQ(run.sim.ReceivedCount(Frame::Clear), 0);
        }
    }
    // The rows above compose the message from the same loaded texts as the link. This one spells
    // it out in full, so a text that is wrong in the language file, or a lost space, shows as
    // well.
    HandshakeRun literal({.VersionHigh = 2, .VersionLow = 1});
    ASSERT_TRUE(literal.Run());
    EXPECT_EQ(literal.h.messages.back(),
              "PLC hardware version: V1 ～ V2  and system file version V3 ～ V7  do not match, "
              "download stopped.\r\n\r\n");
}

// One way a run goes wrong, or goes wrong and recovers.
struct PathRow {
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters
    // and digits.
    std::string name;
    HandshakeSim::Options options;
    // Whether the run ends with the program stored. The controller's memory is compared with the
    // image only then.
    bool succeeds;
    // The message that ends the run (the run's last log message).
    std::function<std::string(const FrmMainTexts&)> last;
    // What the re-send lines name, in order.
    std::function<std::vector<std::string>(const FrmMainTexts&)> resends;
    // Receptions number `gapFrom` and gapFrom + 1 of `gapFrame` lie gapMs apart (0: not checked).
    Frame gapFrame = Frame::Poll;
    // Counted from 1, and only frames of the kind gapFrame count. With 2 and Frame::Write the
    // times compared are those of the second and third write frames received, which in the
    // time-out rows are a frame and its first re-send.
    int gapFrom = 1;
    int gapMs = 0;
};

// Lets GoogleTest print a row by its name in a failure; without it the raw bytes of the struct
// would be printed.
std::ostream& operator<<(std::ostream& os, const PathRow& row) {
    return os << row.name;
}

std::function<std::vector<std::string>(const FrmMainTexts&)> Times(
    int n, std::function<std::string(const FrmMainTexts&)> what) {
    return [n, what](const FrmMainTexts& t) { return std::vector<std::string>(n, what(t)); };
}
std::function<std::string(const FrmMainTexts&)> Text(std::string FrmMainTexts::*field) {
    return [field](const FrmMainTexts& t) { return t.*field; };
}
std::function<std::string(const FrmMainTexts&)> Literal(std::string text) {
    return [text](const FrmMainTexts&) { return text; };
}
std::function<std::string(const FrmMainTexts&)> StopWith(std::string FrmMainTexts::*field) {
    return [field](const FrmMainTexts& t) { return t.*field + kCrLfS + kCrLfS; };
}
std::function<std::string(const FrmMainTexts&)> StopAtAddressWith(
    std::string address, std::string FrmMainTexts::*field) {
    return [address, field](const FrmMainTexts& t) {
        return "Writing Address :0x" + address + kCrLfS + t.*field + kCrLfS + kCrLfS;
    };
}
std::function<std::string(const FrmMainTexts&)> OverTimes(
    std::function<std::string(const FrmMainTexts&)> what) {
    return [what](const FrmMainTexts& t) { return OverTimesLine(t, what(t)); };
}
const auto kSuccess = [](const FrmMainTexts& t) { return SuccessLine(t); };
const auto kNoResends = [](const FrmMainTexts&) { return std::vector<std::string>{}; };

// Time-outs fire in the 11th tick after a frame, a rejected reply is re-sent in the tick it
// arrives in.
constexpr int kTimeoutGap = 1100;
// The reply to a frame is read in the next tick, 100 ms later, and the re-send leaves in that same
// tick.
constexpr int kRejectGap = 100;

// Set member by member: GCC 12 takes the designated form of these two rows for an uninitialised
// table.
HandshakeSim::Options WriteRefusedAt(int frame, std::uint8_t answer) {
    HandshakeSim::Options options;
    options.RefuseWrite = answer;
    // Counts write frames from 1: 2 is the frame for 0x1080 and 3 the one for 0x1100, the
    // addresses the two rows expect in the stop message.
    options.RefuseWriteAt = frame;
    return options;
}

const PathRow kPathRows[] = {
    {"WrongMarker",
     {.WrongMarker = true},
     false,
     StopWith(&FrmMainTexts::RespondError),
     kNoResends},
    {"ClearRefusedWithCan",
     {.RefuseClear = 0x18},
     false,
     StopWith(&FrmMainTexts::ClearSysAreaFail),
     kNoResends},
    {"ClearRefusedWithEsc",
     {.RefuseClear = 0x1B},
     false,
     StopWith(&FrmMainTexts::CannotFreshFlsh),
     kNoResends},
    {"WriteRefusedWithCan", WriteRefusedAt(2, 0x18), false,
     StopAtAddressWith("1080", &FrmMainTexts::AreaWrongStop), kNoResends},
    {"WriteRefusedWithEsc", WriteRefusedAt(3, 0x1B), false,
     StopAtAddressWith("1100", &FrmMainTexts::WrongStop), kNoResends},
    {"VersionFrameTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::ReadVersion, 1, 4}},
     false,
     OverTimes(Text(&FrmMainTexts::ReadHWVersion)),
     Times(3, Text(&FrmMainTexts::ReadHWVersion)),
     Frame::ReadVersion,
     1,
     kTimeoutGap},
    {"PollBeforeClearTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Poll, 1, 4}},
     false,
     OverTimes(Literal("")),
     Times(3, Literal("")),
     Frame::Poll,
     1,
     kTimeoutGap},
    {"ClearFrameTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Clear, 1, 4}},
     false,
     OverTimes(Text(&FrmMainTexts::ClearsysProgramme)),
     Times(3, Text(&FrmMainTexts::ClearsysProgramme)),
     Frame::Clear,
     1,
     kTimeoutGap},
    {"WriteFrameTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Write, 2, 4}},
     false,
     OverTimes(Literal("Writing Address :0x1080")),
     Times(3, Literal("Writing Address :0x1080")),
     Frame::Write,
     2,
     kTimeoutGap},
    // While a poll is answered the time-out names the frame written last.
    {"PollAfterWriteTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Poll, 3, 4}},
     false,
     OverTimes(Literal("Writing Address :0x1000")),
     Times(3, Literal("Writing Address :0x1000")),
     Frame::Poll,
     3,
     kTimeoutGap},
    {"EndByteTimesOutFourTimes",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::End, 1, 4}},
     false,
     OverTimes(Text(&FrmMainTexts::DownLoadFinish)),
     Times(3, Text(&FrmMainTexts::DownLoadFinish)),
     Frame::End,
     1,
     kTimeoutGap},
    {"VersionChecksumAlwaysWrong",
     {.BadVersionChecksum = HandshakeSim::kAlways},
     false,
     OverTimes(Text(&FrmMainTexts::ReadHWVersion)),
     Times(3, Text(&FrmMainTexts::ReadHWVersion)),
     Frame::ReadVersion,
     1,
     kRejectGap},
    {"VersionChecksumWrongOnce",
     {.BadVersionChecksum = 1},
     true,
     kSuccess,
     Times(1, Text(&FrmMainTexts::ReadHWVersion)),
     Frame::ReadVersion,
     1,
     kRejectGap},
    {"RejectedClearReplyIsResentAtOnce",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Clear, 1, 0x55}},
     true,
     kSuccess,
     Times(1, Text(&FrmMainTexts::ClearsysProgramme)),
     Frame::Clear,
     1,
     kRejectGap},
    {"RejectedWriteReplyIsResentAtOnce",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Write, 3, 0x15}},
     true,
     kSuccess,
     Times(1, Literal("Writing Address :0x1100")),
     Frame::Write,
     3,
     kRejectGap},
    {"RejectedEndReplyIsResentAtOnce",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::End, 1, 0x06}},
     true,
     kSuccess,
     Times(1, Text(&FrmMainTexts::DownLoadFinish)),
     Frame::End,
     1,
     kRejectGap},
    {"ThreeTimeOutsOfOneWriteThenAnAnswer",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Write, 2, 3}},
     true,
     kSuccess,
     Times(3, Literal("Writing Address :0x1080")),
     Frame::Write,
     2,
     kTimeoutGap},
    {"ThreeTimeOutsOfTheClearThenAnAnswer",
     {.LoseAnswer = HandshakeSim::LostAnswer{Frame::Clear, 1, 3}},
     true,
     kSuccess,
     Times(3, Text(&FrmMainTexts::ClearsysProgramme)),
     Frame::Clear,
     1,
     kTimeoutGap},
    // A refusal is never ignored, not even as the answer to a poll.
    {"PollRefusedWithCanBeforeTheClear",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Poll, 1, 0x18}},
     false,
     StopWith(&FrmMainTexts::ClearSysAreaFail),
     kNoResends},
    // Before the first write frame the last frame the controller can have refused is the clear.
    {"PollRefusedWithEscBeforeTheFirstWrite",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Poll, 2, 0x1B}},
     false,
     StopWith(&FrmMainTexts::CannotFreshFlsh),
     kNoResends},
    {"PollRefusedWithEscDuringTheTransfer",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Poll, 3, 0x1B}},
     false,
     StopAtAddressWith("1000", &FrmMainTexts::WrongStop),
     kNoResends},
    {"PollRefusedWithCanBeforeTheEndByte",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Poll, 5, 0x18}},
     false,
     StopAtAddressWith("1100", &FrmMainTexts::AreaWrongStop),
     kNoResends},
    // Any other answer to a poll means "go on".
    {"PollAnswersOtherThanRefusalsAreNotJudged",
     {.UnexpectedAnswer = HandshakeSim::OddAnswer{Frame::Poll, 3, 0x55}},
     true,
     kSuccess,
     kNoResends},
    {"StrayBytesBeforeTheMarker",
     {.StrayBeforeMarker = {0x13, 0x00, 'R', 'E', 'A'}},
     true,
     kSuccess,
     kNoResends},
    {"MarkerSplitOverTwoTicks", {.SplitMarkerAfter = 4}, true, kSuccess, kNoResends},
};

// Holds no state of its own: each row builds a fresh run, so no fault carries over to the next
// row.
class HandshakePaths : public ::testing::TestWithParam<PathRow> {};

// Checks a row from several sides: the log names the right re-sends, the line carries exactly as
// many repeated frames, and the controller received them at the expected distance. A re-send that
// is logged but not sent, or sent but not logged, fails here.
TEST_P(HandshakePaths, EndWithTheirMessageAfterTheirResends) {
    const PathRow& row = GetParam();
    HandshakeRun run(row.options);
    ASSERT_TRUE(run.Run());
    const FrmMainTexts& t = run.t();

    EXPECT_EQ(run.h.messages.back(), row.last(t)) << run.h.LogFrom();
    EXPECT_EQ(run.h.control.LastRunSucceeded(), row.succeeds);

    std::vector<std::string> resends;
    // Leaves out the last message, because the line that stops the run after the last re-send
    // begins with the same text and would be counted as one more.
    for (std::size_t i = 0; i + 1 < run.h.messages.size(); ++i)
        if (run.h.messages[i].starts_with(t.ReSend)) resends.push_back(run.h.messages[i]);
    std::vector<std::string> expected;
    for (const std::string& what : row.resends(t)) expected.push_back(ResendLine(t, what));
    EXPECT_EQ(resends, expected);

    // A re-send repeats the frame unchanged; nothing else goes out twice in a row.
    const auto& w = run.h.port.Writes();
    // Counts neighbouring equal frames, so four sendings of one frame give three. In an
    // undisturbed run polls alternate with other frames and no two neighbours are equal. Connect
    // requests are exempt, since a split marker repeats them without a re-send line.
    std::size_t repeats = 0;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i] == w[i - 1] && w[i] != kConnect) ++repeats;
    EXPECT_EQ(repeats, expected.size());

    // Each write frame is logged once, however often it goes out.
    for (std::int32_t address : {0x1000, 0x1080, 0x1100}) {
        const std::string line = WritingLine(address);
        // At most once and not exactly once: a run that stops early never reaches the later
        // addresses.
        EXPECT_LE(std::count(run.h.messages.begin(), run.h.messages.end(), line), 1) << line;
    }

    if (row.gapMs != 0) {
        std::vector<std::int64_t> at;
        for (const HandshakeSim::Reception& r : run.sim.Receptions())
            if (r.frame == row.gapFrame) at.push_back(r.atMs);
        // The later of the two receptions has index gapFrom, so more than gapFrom receptions are
        // needed before the list may be read there.
        ASSERT_GT(at.size(), static_cast<std::size_t>(row.gapFrom));
        EXPECT_EQ(at[static_cast<std::size_t>(row.gapFrom)] -
                      at[static_cast<std::size_t>(row.gapFrom - 1)],
                  row.gapMs);
    }

    if (row.succeeds) {
        EXPECT_TRUE(run.sim.EndReached());
        EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength), run.Range());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakePaths, ::testing::ValuesIn(kPathRows),
                         [](const ::testing::TestParamInfo<PathRow>& info) {
                             return info.param.name;
                         });

// Losing the answer does not mean that the write was lost: the controller has stored the frame
// already. Repeating it unchanged, with the same address, puts the same bytes in the same place.
TEST(HandshakeLink, ALostWriteAnswerIsRepairedByTheIdenticalFrame) {
    HandshakeRun run({.LoseAnswer = HandshakeSim::LostAnswer{Frame::Write, 1, 2}});
    ASSERT_TRUE(run.Run());
    EXPECT_TRUE(run.h.control.LastRunSucceeded());
    // The controller saw the first frame three times and stored it each time.
    EXPECT_EQ(run.sim.RepeatedWrites(), 2);
    EXPECT_EQ(run.sim.MisplacedWrites(), 0);
    const auto& w = run.h.port.Writes();
    // Index 5 is the first write, after connect, version, poll, clear and poll; 6 and 7 are its
    // two re-sends, with no poll in between.
    EXPECT_EQ(w[5], w[6]);
    EXPECT_EQ(w[6], w[7]);
    EXPECT_EQ(w[5].size(), 135u);
    // The bytes sent again do not count: progress ends at 301 and not at 301 plus two more frames.
    EXPECT_EQ(run.h.control.ProgressDone(), kRangeLength);
}

// The end address is inclusive, so a file of 0x400 bytes ends at 0x3FF. The range has to be judged
// before the clear, or the controller would be left erased with no complete program to put in.
TEST(HandshakeLink, ARangeBeyondTheFileStopsBeforeTheControllerIsCleared) {
    HandshakeRun run;
    run.h.session.job.FileEndAddress = static_cast<std::int32_t>(kFileLength);  // one byte too far
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(
        run.h.messages.back(),
        run.t().AreaBeyondFile + "file bytes 0x100……0x400, file length 0x400" + kCrLfS + kCrLfS);
    EXPECT_EQ(run.sim.ReceivedCount(Frame::Clear), 0);
    EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, 16), Bytes(16, 0xA5));
}

TEST(HandshakeLink, AFileCutShortDuringTheRunStillHasItsRangeProgrammedAsRead) {
    HandshakeRun run;
    // Replaces the fixture's file with a longer one and keeps the same bytes in run.image, so the
    // last check compares with the file as it was before the cut.
    run.image = PatternImage(0x3000);
    run.h.SystemFile(run.image);
    run.h.session.job.FileStartAddress = 0x2000;
    run.h.session.job.FileEndAddress = 0x2000 + kRangeLength - 1;
    ASSERT_EQ(run.h.control.Start(), StartResult::Started);
    // Stops at the clear, before any write frame has gone out. The limit of 100 ticks turns a run
    // that never gets there into a failed check instead of an endless loop.
    for (int i = 0; i < 100 && run.state() != HandshakeLink::State::Clear; ++i) run.h.TickOnce();
    ASSERT_EQ(run.state(), HandshakeLink::State::Clear);
    // Leaves 200 of the 301 bytes on the disk. A link that read the file again for each frame
    // would miss the last 101.
    std::filesystem::resize_file(run.h.session.job.DownloadFileName, 0x2000 + 200);
    ASSERT_TRUE(run.h.RunUntilStopped());

    EXPECT_EQ(run.h.control.LastOutcome(), Outcome::Finished) << run.h.LogFrom();
    EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength),
              Bytes(run.image.begin() + 0x2000, run.image.begin() + 0x2000 + kRangeLength));
}

// A far end that answers each write from the tool with the next reply of a script, at once.
class ScriptedController : public sim::SimController {
  public:
    explicit ScriptedController(std::vector<Bytes> replies) : replies_(std::move(replies)) {}
    // Ignores what was sent, so the script must follow the order of the link's frames. Once the
    // script is used up, further frames get no answer, and a reply not yet fetched is replaced by
    // the next.
    void Receive(const Bytes&, const LineSettings&, std::int64_t) override {
        if (next_ < replies_.size()) pending_ = replies_[next_++];
    }
    // Hands the reply over once and leaves nothing pending, so later ticks read an empty line.
    Bytes Transmit(std::int64_t) override { return std::exchange(pending_, {}); }

  private:
    std::vector<Bytes> replies_;
    std::size_t next_ = 0;
    Bytes pending_;
};

// Builds a reply whose sum over bytes 1 to 32 stands at index 33. For 34 bytes that is 5 + 1 + 30
// * 0x20 = 966, or 0xC6 in one byte. A reply of 33 bytes has no room for the sum; one of 35 has a
// filler byte behind it. The limits 5 and 1 fit the file's 3 to 7, so only the length decides.
Bytes VersionReply(std::size_t length) {
    Bytes reply(length, 0x20);
    reply[0] = 0x01;
    reply[1] = 5;
    reply[2] = 1;
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i <= 32 && i < length; ++i) sum += reply[i];
    if (length > 33) reply[33] = static_cast<std::uint8_t>(sum);
    return reply;
}

TEST(HandshakeLink, VersionRepliesOfTheWrongLength) {
    const Bytes marker(handshake::kReplyMarker.begin(), handshake::kReplyMarker.end());
    {
        SCOPED_TRACE("33 bytes wait for the time-out");
        // Stands in for the fixture's own simulator. It is declared before the run and so outlives
        // the port, which is given its address.
        ScriptedController far({marker, VersionReply(33)});
        HandshakeRun run;
        run.h.port.SetController(&far);
        ASSERT_EQ(run.h.control.Start(), StartResult::Started);
        for (int i = 0; i < 11; ++i) run.h.TickOnce();  // connect, then ten ticks of waiting
        EXPECT_EQ(run.h.port.Writes().size(), 2u);
        // The 12th tick is the 11th after the version frame, which went out in the first one, and
        // that is when the time-out fires.
        run.h.TickOnce();
        ASSERT_EQ(run.h.port.Writes().size(), 3u);
        EXPECT_EQ(run.h.port.Writes().back(), kReadVersion);
        EXPECT_EQ(run.h.messages.back(), ResendLine(run.t(), run.t().ReadHWVersion));
    }
    {
        SCOPED_TRACE("35 bytes are summed up to their last but one byte and rejected at once");
        // Summed over bytes 1 to 33, the reply gives 0xC6 + 0xC6 = 0x18C, so 0x8C, while its last
        // byte is the filler 0x20.
        ScriptedController far({marker, VersionReply(35)});
        HandshakeRun run;
        run.h.port.SetController(&far);
        ASSERT_EQ(run.h.control.Start(), StartResult::Started);
        run.h.TickOnce();
        run.h.TickOnce();
        // The third write is already there after the second tick: the reply was rejected on
        // arrival and did not wait for the time-out.
        ASSERT_EQ(run.h.port.Writes().size(), 3u);
        EXPECT_EQ(run.h.port.Writes().back(), kReadVersion);
        EXPECT_EQ(run.h.messages.back(), ResendLine(run.t(), run.t().ReadHWVersion));
    }
    {
        SCOPED_TRACE("34 bytes are taken");
        ScriptedController far({marker, VersionReply(34)});
        HandshakeRun run;
        run.h.port.SetController(&far);
        ASSERT_EQ(run.h.control.Start(), StartResult::Started);
        run.h.TickOnce();
        run.h.TickOnce();
        EXPECT_EQ(run.h.port.Writes().back(), kPoll);
        EXPECT_EQ(run.state(), HandshakeLink::State::PollBeforeClear);
    }
}

// A far end that answers each write from the tool with the next reply of a script, each reply in
// pieces that leave at given times after the write.
class PiecewiseController : public sim::SimController {
  public:
    // In a script, afterMs is the delay after the write that the piece answers. Pieces of one
    // reply must be listed in the order of their times.
    struct Piece {
        std::int64_t afterMs;
        Bytes bytes;
    };
    explicit PiecewiseController(std::vector<std::vector<Piece>> replies)
        : replies_(std::move(replies)) {}
    void Receive(const Bytes&, const LineSettings&, std::int64_t nowMs) override {
        if (next_ >= replies_.size()) return;
        // Turns the delay into a time on the clock: a piece in the queue holds in afterMs the
        // moment at which it leaves.
        for (const Piece& p : replies_[next_]) due_.push_back({nowMs + p.afterMs, p.bytes});
        ++next_;
    }
    Bytes Transmit(std::int64_t nowMs) override {
        Bytes out;
        // Looks only at the front of the queue, so bytes never overtake each other; a piece that
        // is due waits behind an earlier one that is not. Pieces that are due together leave as
        // one block.
        while (!due_.empty() && due_.front().afterMs <= nowMs) {
            out.insert(out.end(), due_.front().bytes.begin(), due_.front().bytes.end());
            due_.pop_front();
        }
        return out;
    }

  private:
    std::vector<std::vector<Piece>> replies_;
    std::size_t next_ = 0;
    std::deque<Piece> due_;
};

TEST(HandshakeLink, AVersionReplyInPiecesIsJudgedOnceItIsWhole) {
    const Bytes marker(handshake::kReplyMarker.begin(), handshake::kReplyMarker.end());
    const Bytes reply = VersionReply(34);
    // The reply leaves in three pieces over three ticks.
    PiecewiseController far({{{0, marker}},
                             {{50, Bytes(reply.begin(), reply.begin() + 1)},
                              {150, Bytes(reply.begin() + 1, reply.begin() + 20)},
                              {250, Bytes(reply.begin() + 20, reply.end())}}});
    HandshakeRun run;
    run.h.port.SetController(&far);
    ASSERT_EQ(run.h.control.Start(), StartResult::Started);
    run.h.TickOnce();  // the marker: read-version frame out
    run.h.TickOnce();
    run.h.TickOnce();
    // The version frame left at the first tick, so the next two have brought 1 and then 20 of the
    // 34 bytes. The link must keep what it has, without judging it and without sending anything.
    EXPECT_EQ(run.state(), HandshakeLink::State::ReadVersion);
    EXPECT_EQ(run.h.port.Writes().size(), 2u);
    run.h.TickOnce();
    EXPECT_EQ(run.state(), HandshakeLink::State::PollBeforeClear);
    EXPECT_EQ(run.h.port.Writes().back(), kPoll);
    // Three ticks of waiting lie well within the 11 of the time-out, so the slow reply costs no
    // re-send.
    EXPECT_EQ(run.h.LogFrom().find(run.t().ReSend), std::string::npos);
}

TEST(HandshakeLink, ControllerBusyTimesAreRiddenOutWithoutResends) {
    // Both times lie under the 1100 ms of a time-out, the clear's with four ticks to spare.
    HandshakeRun run({.ClearBusyMs = 700, .WriteBusyMs = 250});
    ASSERT_TRUE(run.Run());
    EXPECT_TRUE(run.h.control.LastRunSucceeded());
    EXPECT_EQ(run.h.LogFrom().find(run.t().ReSend), std::string::npos);
    EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength), run.Range());
}

TEST(HandshakeLink, ALaterRunStartsAfreshOnTheSameController) {
    HandshakeRun run({.RefuseClear = 0x18});
    ASSERT_TRUE(run.Run());
    EXPECT_FALSE(run.h.control.LastRunSucceeded());
    // Changes the simulator that the port is already connected to, so the second run meets the
    // same controller with only the refusal taken away.
    run.sim.options.RefuseClear = 0;
    // The log goes on across runs; this marks where the second run's messages begin.
    const std::size_t from = run.h.messages.size();
    ASSERT_TRUE(run.Run());
    EXPECT_TRUE(run.h.control.LastRunSucceeded());
    // No presence check the second time.
    EXPECT_EQ(run.h.messages[from], "COM1" + run.t().CommOpenSucess + kCrLfS);
    EXPECT_EQ(run.sim.MemoryAt(kPlcAddress, kRangeLength), run.Range());
}

}  // namespace
}  // namespace qz::test
