// Whole downloads against the simulated boot firmware: the log, the frames on the line, what the
// controller's flash holds afterwards and what the system file holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "BootModeTestSupport.h"

namespace qz::test {
namespace {

using ::testing::TestWithParam;
using ::testing::Values;

// Runs whole downloads against the simulated controller and compares four results: the log, the
// frames sent, the controller's flash and the system file. The parameterised test crosses the
// three series with the three ways through the ID check, since that path decides whether version
// check and identity write-back take place. The other tests each take one departure from the plain
// run, such as a slow, silent or locked controller, dropped replies, an odd length or a second
// download. Where a number of frames matters, a second undisturbed run often serves as the
// reference.
enum class Flow { BlankAccepted, BlankRefused, Factory };

struct FlowCase {
    std::uint8_t Series;
    Flow Kind;
};

// The array follows the order of the enumerators in Flow, which index it, so a new or moved
// enumerator needs the same change here. Series 2 with Factory gives QZ2Factory.
std::string FlowName(const ::testing::TestParamInfo<FlowCase>& info) {
    const char* kinds[] = {"BlankAccepted", "BlankRefused", "Factory"};
    return "QZ" + Dec(info.param.Series) + kinds[static_cast<int>(info.param.Kind)];
}

ImageJob JobFor(std::uint8_t series) {
    return series == 1 ? QZ1Job() : QZ24Job(series);
}

// The file bytes that hold the identity: every pair exchanged.
Bytes StoredIdentity(const sim::BootSim::Identity& id) {
    Bytes stored;
    // Takes two bytes at a time and reads id[i + 1], so the identity must have an even length. A1
    // B2 C3 D4 is stored as B2 A1 D4 C3.
    for (std::size_t i = 0; i < id.size(); i += 2) {
        stored.push_back(id[i + 1]);
        stored.push_back(id[i]);
    }
    return stored;
}

class DownloadFlows : public TestWithParam<FlowCase> {};

TEST_P(DownloadFlows, ControllerEndsUpWithTheImage) {
    const auto [series, kind] = GetParam();
    const ImageJob job = JobFor(series);
    const auto length = static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1);
    const int blocks = bootmode::BlockCount(series);

    BootRun r(series, SettingsWithId(kFactoryKeys));
    if (kind == Flow::BlankRefused) r.sim.SetIdCode(kExpectedId);
    if (kind == Flow::Factory) r.sim.SetIdCode(kFactoryId);
    r.sim.SetVersion(3, 2);
    const sim::BootSim::Identity identity = r.sim.IdentityBytes();
    r.UseJob(job, kind == Flow::Factory ? 0 : 1);

    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());

    const FrmMainTexts& t = r.t();
    std::string expected = t.ConnectPLCSucess + kNl + t.IDCorrect + kNl;
    if (kind == Flow::BlankRefused) expected += t.HWVer + "3" + kNl;
    // The range ends above the QZ2's and QZ4's version page: the next download finds it blank.
    if (kind == Flow::BlankRefused && series != 1)
        expected += t.VersionPageUnprogrammed + "0xEC000" + kNl;
    expected += ErasedLines(blocks) + t.ClearPLCsysProgramme + kNl;
    if (series != 1) expected += WritingLines(0xF000, 0x1000);
    expected += WritingLines(job.PlcAddress, length);
    expected += "End Address:0x" + Hex(job.PlcAddress + length) + kNl + t.SendFinish + kNl + kNl;
    EXPECT_EQ(r.Log(), expected);

    // The ID codes presented, and the lock bits read.
    std::vector<Bytes> idFrames = r.WritesStartingWith(0xF5);
    ASSERT_EQ(idFrames.size(), kind == Flow::BlankRefused ? 2u : 1u);
    const IdCode& last = kind == Flow::Factory        ? kFactoryId
                         : kind == Flow::BlankRefused ? kExpectedId
                                                      : bootmode::kBlankIdCode;
    EXPECT_EQ(Bytes(idFrames.back().begin() + 5, idFrames.back().end()),
              Bytes(last.begin(), last.end()));
    std::vector<Bytes> lockReads = r.WritesStartingWith(0x71);
    ASSERT_EQ(lockReads.size(), series == 1 ? 0u : static_cast<std::size_t>(blocks));
    for (std::size_t b = 0; b < lockReads.size(); ++b) {
        EXPECT_EQ(lockReads[b], bootmode::LockBitReadFrame(series, static_cast<int>(b) + 1));
    }
    EXPECT_EQ(r.h.port.SettingsHistory().back(), bootmode::RateLineSettings(series));

    // The system file: identity bytes written back only after the version check.
    const Bytes file = ReadBytes(r.path);
    ASSERT_EQ(file.size(), r.image.size());
    Bytes expectedFile = r.image;
    if (kind == Flow::BlankRefused) {
        const Bytes stored = StoredIdentity(identity);
        std::copy(stored.begin(), stored.end(),
                  expectedFile.begin() + bootmode::IdentityFileOffset(series));
    }
    EXPECT_TRUE(file == expectedFile);

    // The controller's flash.
    std::vector<int> erased(static_cast<std::size_t>(blocks));
    std::iota(erased.begin(), erased.end(), 1);
    EXPECT_EQ(r.sim.ErasedBlocks(), erased);
    std::vector<std::uint32_t> pages;
    if (series != 1) {
        for (std::uint32_t p = 0xF000; p < 0x10000; p += 256) pages.push_back(p);
    }
    for (std::uint32_t p = 0; p < length; p += 256) pages.push_back(job.PlcAddress + p);
    EXPECT_EQ(r.sim.ProgrammedPages(), pages);
    if (series != 1) {
        EXPECT_TRUE(HoldsArea(r.sim, file, 0xF000, 0xF000, 0x1000));
    }
    EXPECT_TRUE(HoldsArea(r.sim, file, job.PlcAddress, job.FileStart, length));
    // The ID page came with the image; a written-back identity came back with it too.
    EXPECT_EQ(r.sim.IdCode(), kExpectedId);
    if (kind == Flow::BlankRefused) {
        EXPECT_EQ(r.sim.IdentityBytes(), identity);
    }

    EXPECT_EQ(r.h.control.ProgressDone(), r.h.control.ProgressTotal());
    EXPECT_EQ(r.h.control.ProgressTotal(), (series == 1 ? 0 : 0x1000) + length);
}

INSTANTIATE_TEST_SUITE_P(Flows, DownloadFlows,
                         Values(FlowCase{1, Flow::BlankAccepted}, FlowCase{1, Flow::BlankRefused},
                                FlowCase{1, Flow::Factory}, FlowCase{2, Flow::BlankAccepted},
                                FlowCase{2, Flow::BlankRefused}, FlowCase{2, Flow::Factory},
                                FlowCase{4, Flow::BlankAccepted}, FlowCase{4, Flow::BlankRefused},
                                FlowCase{4, Flow::Factory}),
                         FlowName);

// Several controllers of one file: each run reads the file into a copy of its own at the start,
// puts its controller's identity into that copy and programs the copy; the file stays as it was,
// even when it cannot be written at all.
TEST(DownloadFlow, ARunOnItsOwnImageCopyLeavesTheFileAndProgramsTheIdentityFromTheCopy) {
    for (const std::uint8_t series : {1, 2}) {
        SCOPED_TRACE("QZ" + Dec(series));
        const ImageJob job = JobFor(series);
        const auto length = static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1);
        BootRun r(series);
        r.sim.SetIdCode(kExpectedId);
        r.sim.SetVersion(3, 2);
        r.sim.SetIdentity({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
        r.UseJob(job, 1);
        // Taken away after the file was created and before the run starts. With a file that can
        // only be read, any attempt at a write-back would end the run for an ordinary user.
        std::filesystem::permissions(r.path, std::filesystem::perms::owner_read);
        // Must be set before the run, since the image is read at its start. From then on the
        // identity goes into the copy in memory and not into the file.
        r.h.control.SetImageInMemory(true);

        ASSERT_TRUE(r.Run());
        EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
        EXPECT_TRUE(ReadBytes(r.path) == r.image);

        Bytes expectedCopy = r.image;
        const Bytes stored = StoredIdentity(r.sim.IdentityBytes());
        std::copy(stored.begin(), stored.end(),
                  expectedCopy.begin() + bootmode::IdentityFileOffset(series));
        ASSERT_NE(r.h.control.imageCopy(), nullptr);
        EXPECT_TRUE(r.h.control.imageCopy()->bytes() == expectedCopy);
        EXPECT_TRUE(HoldsArea(r.sim, expectedCopy, job.PlcAddress, job.FileStart, length));
        // The expected copy above was built from the controller's identity after the run, so it
        // would agree even with a wrong one. This comparison with the bytes set before the run
        // closes that gap.
        EXPECT_EQ(r.sim.IdentityBytes(),
                  (sim::BootSim::Identity{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
    }
}

// Fixes the wording itself, with addresses and line ends, which the tests built from the text
// table cannot do. The last page line ends at 0x101FF, and the end address is one higher.
TEST(DownloadFlow, LiteralLinesOfAQZ1Download) {
    BootRun r(1);
    r.sim.SetIdCode(kExpectedId);
    r.sim.SetVersion(3, 2);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(r.Run());
    const std::string log = r.Log();
    EXPECT_TRUE(
        log.starts_with("Connected to the PLC.\r\n"
                        "ID code accepted.\r\n"
                        "PLC hardware version: V3\r\n"
                        "Erased block 1\r\n"))
        << log;
    EXPECT_NE(log.find("PLC system program area erased\r\n"
                       "Writing Address :0xC000……0xC0FF\r\n"),
              std::string::npos);
    EXPECT_TRUE(
        log.ends_with("Writing Address :0x10100……0x101FF\r\n"
                      "End Address:0x10200\r\n"
                      "System program download complete.\r\n\r\n"))
        << log;
    // The configured code never shows.
    EXPECT_EQ(r.h.LogFrom().find(kExpectedIdText), std::string::npos);
}

TEST(DownloadFlow, SyncBytesGoOutUntilTheUserStops) {
    BootRun r(2, SettingsWithId(), sim::BootSimOptions{.NoAnswer = true});
    r.UseJob(QZ24Job(2), 1);
    r.Start();
    for (int i = 0; i < 60; ++i) r.h.TickOnce();
    ASSERT_TRUE(r.h.control.Running());
    const std::vector<Bytes>& writes = r.h.port.Writes();
    // Start() sends the first byte and each of the 60 ticks one more.
    ASSERT_EQ(writes.size(), 61u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // Sixteen 0x00, then 0xB0, again and again.
        EXPECT_EQ(writes[i], Bytes{i % 17 == 16 ? std::uint8_t{0xB0} : std::uint8_t{0x00}}) << i;
    }
    EXPECT_EQ(r.Log(), "");
    // The same command that starts a download stops one that is running. As a silent controller
    // never brings the sync to an end, this is the way out of it.
    r.h.control.DownloadCommand();
    EXPECT_FALSE(r.h.control.Running());
    EXPECT_EQ(r.Log(), r.t().DownLoadStop + kNl + kNl);
}

// Only DownMode 1 is the normal download: any other value presents the factory code and makes
// neither the version check nor the identity write-back; the end of the run sets it back to 1.
TEST(DownloadFlow, DownModeOtherThanOneIsTheFactoryDownload) {
    BootRun r(4, SettingsWithId(kFactoryKeys));
    r.sim.SetIdCode(kFactoryId);
    r.UseJob(QZ24Job(4), 2);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
    const std::vector<Bytes> idFrames = r.WritesStartingWith(0xF5);
    ASSERT_EQ(idFrames.size(), 1u);
    EXPECT_EQ(idFrames[0], bootmode::IdCheckFrame(4, kFactoryId));
    // A page read begins with 0xFF. With none sent, neither the version nor the identity can have
    // been read.
    EXPECT_TRUE(r.WritesStartingWith(0xFF).empty());
    EXPECT_TRUE(r.Log().starts_with(r.t().ConnectPLCSucess + kNl + r.t().IDCorrect + kNl +
                                    "Erased block 1" + kNl));
    EXPECT_EQ(ReadBytes(r.path), r.image);
    // Set back by the end of the run, so that a factory download does not carry over into the next
    // one.
    EXPECT_EQ(r.h.session.job.DownMode, 1);
}

// A line on which the controller's first answer comes with a second byte behind it.
class DoubledFirstAnswer : public sim::SimController {
  public:
    explicit DoubledFirstAnswer(sim::BootSim& inner) : inner_(inner) {}
    // Passed through unchanged: what the inner controller receives is the same as without this
    // wrapper, and only its answer differs.
    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override {
        inner_.Receive(data, line, nowMs);
    }
    Bytes Transmit(std::int64_t nowMs) override {
        Bytes out = inner_.Transmit(nowMs);
        // Matches only an answer that consists of exactly one 0xB0, and only the first time. Later
        // connect answers pass unaltered, which lets the run succeed in the end.
        if (!doubled_ && out == Bytes{0xB0}) {
            doubled_ = true;
            out.push_back(0xB0);
        }
        return out;
    }

  private:
    sim::BootSim& inner_;
    bool doubled_ = false;
};

TEST(DownloadFlow, TwoBytesInOneTickAreNoConnectAnswer) {
    BootRun r(1);
    DoubledFirstAnswer line(r.sim);
    r.h.port.SetController(&line);
    r.UseJob(QZ1Job(), 1);
    r.Start();
    // Start() sends byte 0 and ticks 1 to 16 send bytes 1 to 16, the last of them 0xB0. Tick 17
    // finds the doubled answer, and its own byte is 0x00, the start of the next round.
    for (int i = 0; i < 17; ++i) r.h.TickOnce();
    // The tick that saw 0xB0 0xB0 went on syncing.
    EXPECT_EQ(r.h.port.Writes().back(), Bytes{0x00});
    EXPECT_EQ(r.Log(), "");
    // The next connect code is answered with a single 0xB0.
    ASSERT_TRUE(r.h.RunUntilStopped());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    EXPECT_TRUE(r.Log().starts_with(r.t().ConnectPLCSucess + kNl + r.t().IDCorrect + kNl));
}

TEST(DownloadFlow, LockedBlockIsClearedAndReadAgain) {
    BootRun r(2, SettingsWithId(), sim::BootSimOptions{.LockedBlocks = {3}});
    r.UseJob(QZ24Job(2), 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    std::vector<Bytes> lockFrames;
    for (const Bytes& w : r.h.port.Writes()) {
        // Keeps reads and clears in one list, so that their order to each other can be checked.
        if (w[0] == 0x71 || w[0] == 0x75) lockFrames.push_back(w);
    }
    // Ten blocks give ten reads; the locked block adds one clear and one repeated read. The
    // indices below rely on this count, so a wrong one ends the test here.
    ASSERT_EQ(lockFrames.size(), 12u);
    EXPECT_EQ(lockFrames[2], (Bytes{0x71, 0xFF, 0x0D}));
    EXPECT_EQ(lockFrames[3], Bytes{0x75});
    // Block 3 is read again after the clear, and only then does the run move on to block 4. The
    // result of the clear is confirmed and not assumed.
    EXPECT_EQ(lockFrames[4], (Bytes{0x71, 0xFF, 0x0D}));
    EXPECT_EQ(lockFrames[5], (Bytes{0x71, 0xFF, 0x0E}));
    EXPECT_FALSE(r.sim.Locked(3));
}

// A controller that takes its time: busy status replies only bring more status reads.
TEST(DownloadFlow, BusyControllerIsPolledWithoutChangingTheLog) {
    sim::BootSimOptions slow{
        .EraseBusyMs = 700, .ProgramBusyMs = 150, .BusyReadsAfterOperation = 2};
    BootRun quick(1);
    BootRun r(1, SettingsWithId(), slow);
    quick.UseJob(QZ1Job(), 1);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(quick.Run());
    ASSERT_TRUE(r.Run());
    EXPECT_EQ(r.Log(), quick.Log());
    // Four erases and 0x42 pages make 70 operations. Two extra status reads for each of them would
    // already come to 140, so a margin of 100 shows that the slow controller really was polled.
    EXPECT_GT(r.WritesStartingWith(0x70).size(), quick.WritesStartingWith(0x70).size() + 100);
    // The same page frames in the same order: a busy status must not lead to a page being sent
    // again.
    EXPECT_EQ(r.WritesStartingWith(0x41), quick.WritesStartingWith(0x41));
    EXPECT_TRUE(HoldsArea(r.sim, r.image, 0xC000, 0xC000, 0x4200));
}

// Replies take their time on the line, as on a real port: a page read of 256 bytes at 38400
// baud still arrives within one tick.
TEST(DownloadFlow, RunsWithLineTiming) {
    BootRun r(4, SettingsWithId(), sim::BootSimOptions{.LineTiming = true, .TurnaroundMs = 2});
    // Without this code the blank one would be accepted and no page would be read. At ten bits a
    // byte, 256 bytes at 38400 baud take about 67 ms, the longest reply in the run.
    r.sim.SetIdCode(kExpectedId);
    r.sim.SetVersion(3, 2);
    r.UseJob(QZ24Job(4), 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
}

TEST(DownloadFlow, FiveTimeOutsThenAnAnswerGoOn) {
    BootRun r(1);
    r.sim.DropReplies(0x70, 5);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    std::string waits;
    for (int i = 0; i < 5; ++i) waits += r.t().ReWaite + r.t().ReadStateReg + " " + kNl;
    EXPECT_TRUE(r.Log().starts_with(r.t().ConnectPLCSucess + kNl + waits + r.t().IDCorrect + kNl))
        << r.Log();
    // Five re-sends of the status read and nothing else.
    BootRun reference(1);
    reference.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(reference.Run());
    EXPECT_EQ(r.WritesStartingWith(0x70).size(), reference.WritesStartingWith(0x70).size() + 5);
    // The total grows by the same five as the status reads, which rules out that another command
    // was repeated as well.
    EXPECT_EQ(r.h.port.Writes().size(), reference.h.port.Writes().size() + 5);
}

TEST(DownloadFlow, TimeOutWhileProgrammingRepeatsOnlyTheStatusRead) {
    BootRun r(1);
    r.UseJob(QZ1Job(), 1);
    r.Start();
    // Stops ticking once three pages are done, so the next status read belongs to the fourth page,
    // 0xC300. The limit of 2000 keeps a run that stands still from looping without end.
    for (int i = 0; i < 2000 && r.h.control.ProgressDone() < 0x300; ++i) r.h.TickOnce();
    r.sim.DropReplies(0x70, 1);
    ASSERT_TRUE(r.h.RunUntilStopped());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    const std::string waited = r.t().ReWaite + "Writing Address :0xC300 " + kNl;
    // The wait stands directly between the lines of two neighbouring pages. A page sent again
    // after the time-out would put a second line for 0xC300 here.
    EXPECT_NE(r.Log().find(WritingLine(0xC300) + waited + WritingLine(0xC400)), std::string::npos)
        << r.Log();
    EXPECT_EQ(r.sim.ProgrammedPages().size(), 0x42u);
}

TEST(DownloadFlow, OddAreaLengthEndsWithItsLoneByteInPlace) {
    ImageJob job = QZ1Job();
    job.FileEnd = 0xC100;  // 0x101 bytes
    BootRun r(1);
    r.UseJob(job, 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.Log().ends_with(WritingLine(0xC100) + "End Address:0xC101" + kNl +
                                  r.t().SendFinish + kNl + kNl));
    EXPECT_TRUE(HoldsArea(r.sim, r.image, 0xC000, 0xC000, 0x100));
    // The bytes of each pair change places on the way to the controller, so the lone byte at file
    // offset 0xC100 lands at 0xC101. Its partner does not exist, and 0xC100 holds 0xFF.
    EXPECT_EQ(r.sim.Flash()[0xC100], 0xFF);
    EXPECT_EQ(r.sim.Flash()[0xC101], r.image[0xC100]);
}

TEST(DownloadFlow, SecondDownloadToTheSameController) {
    BootRun r(2);
    r.UseJob(QZ24Job(2), 1);
    ASSERT_TRUE(r.Run());
    ASSERT_TRUE(r.h.control.LastRunSucceeded());
    // The controller now carries the file's ID code and still runs at 38400 baud.
    r.sim.SetVersion(3, 2);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
    EXPECT_NE(r.Log().find(r.t().HWVer + "3" + kNl), std::string::npos);
    // Counted over both runs: one frame in the first, where the blank code was accepted, and two
    // in the second, where it was refused and the configured code followed.
    EXPECT_EQ(r.WritesStartingWith(0xF5).size(), 3u);
}

}  // namespace
}  // namespace qz::test
