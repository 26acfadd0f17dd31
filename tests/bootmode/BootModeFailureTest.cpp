// Downloads that end in a refusal or failure: each row names the controller's behaviour, and
// the test checks the log, that the run ended as a failure, and how far the controller's flash
// was touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "BootModeTestSupport.h"
#include "job/SystemFile.h"
#include "record/RunRecord.h"

namespace qz::test {
namespace {

using ::testing::TestWithParam;
using ::testing::ValuesIn;

// Drives simulated downloads into a stop and checks what each stop leaves behind. A table row sets
// up the simulated controller, builds the expected log from the run's own text table and says how
// far the flash may have been touched, and one parameterised test plays the rows through the whole
// run. The later tests cover the version comparison, the settings, areas that do not fit the file,
// and a system file that changes or disappears during the run. Several of them halt the run at a
// chosen link state, alter the file and then let it finish, so the order of version check,
// identity write-back, erase and programming decides what they expect.
enum class Touched { Nothing, Erased, Programmed };

// One refused or failed download. Arrange changes the simulator before the run begins. Log is a
// function and not a string because the texts belong to a BootRun, which does not exist yet when
// the table is built.
struct FailureCase {
    const char* Name;
    std::uint8_t Series;
    // 1 is the normal download, which tries the blank code and then the configured one. The rows
    // with 0 present the factory code instead, and so get neither a version check nor an identity
    // write-back.
    std::int32_t DownMode;
    std::function<void(sim::BootSim&)> Arrange;
    // The whole log of the link, from the texts of the run.
    std::function<std::string(const FrmMainTexts&)> Log;
    // Erased means that blocks were erased but no page was programmed; Programmed implies that the
    // erase went before it. The test turns this one value into two checks, one on the erased
    // blocks and one on the programmed pages.
    Touched Flash;
};

// Gives an empty string for n of zero or less, and otherwise the line n times with nothing in
// between, so the line has to bring its own line end.
std::string Times(int n, const std::string& line) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += line;
    return lines;
}

// The log of a step that is never answered: five waits, each followed by a re-send, and then the
// stop at the sixth time-out. The label names the step. In the waiting lines a space stands
// between label and line end, while the stop line joins the label directly to its ending.
std::string TimeoutLines(const FrmMainTexts& t, const std::string& label) {
    return Times(5, t.ReWaite + label + " " + kNl) + t.Waite + label + t.TimeoutStop + kNl + kNl;
}

const FailureCase kFailures[] = {
    {"RateEchoOfAnotherRate", 1, 1, [](sim::BootSim& s) { s.Options().WrongRateEcho = 0xB2; },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + t.RespondError + kNl + kNl; },
     Touched::Nothing},
    {"QZ4EchoingTheQZ1Rate", 4, 1, [](sim::BootSim& s) { s.Options().WrongRateEcho = 0xB3; },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + t.RespondError + kNl + kNl; },
     Touched::Nothing},
    {"StatusNotReadyAfterTheRateSwitch", 2, 1, [](sim::BootSim& s) { s.ScriptBusyReads(1); },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + t.StateRegErr + kNl + kNl; },
     Touched::Nothing},
    {"EveryCodeRefusedInNormalMode", 1, 1,
     [](sim::BootSim& s) { s.Options().RefuseEveryCode = true; },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + t.IDWrong + kNl + kNl; },
     Touched::Nothing},
    {"FactoryCodeRefused", 2, 0, [](sim::BootSim&) {},
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDWrong + kNl + t.FactoryBlankIdHint + kNl + kNl;
     },
     Touched::Nothing},
    {"VersionPageShort", 2, 1,
     [](sim::BootSim& s) {
         s.SetIdCode(kExpectedId);
         s.Options().PageReadReplyLength = 255;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + t.ReadPLCInforFail + kNl + kNl;
     },
     Touched::Nothing},
    {"IdentityPageShort", 1, 1,
     [](sim::BootSim& s) {
         s.SetIdCode(kExpectedId);
         s.SetVersion(3, 2);
         s.Options().PageReadReplyLength = 100;
         s.Options().FullPageReadsFirst = 1;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + t.HWVer + "3" + kNl +
                t.ReadPLCIDFail + kNl + kNl;
     },
     Touched::Nothing},
    {"VersionRangesApart", 4, 1,
     [](sim::BootSim& s) {
         s.SetIdCode(kExpectedId);
         s.SetVersion(7, 6);  // the file takes 2 to 5
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + t.HWVer + "6 ～ V7" +
                t.AndFileVersion + "2 ～ V5" + t.NotMatch + kNl + kNl;
     },
     Touched::Nothing},
    // The failure bit comes with the ready bit, as the flash reports it when the erase ends: the
    // run ends at the failed block, and no later block is asked for.
    {"EraseFailsWithReady", 1, 1, [](sim::BootSim& s) { s.Options().FailEraseBlocks = {2}; },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(2) + t.EraseFailedBlock +
                "2" + kNl + t.ClearFlashFail + kNl + kNl;
     },
     Touched::Erased},
    // Busy answers first, then ready with the failure bit.
    {"EraseFailsAfterBusyAnswers", 2, 1,
     [](sim::BootSim& s) {
         s.Options().FailEraseBlocks = {2};
         s.Options().EraseBusyMs = 1000;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(2) + t.EraseFailedBlock +
                "2" + kNl + t.ClearFlashFail + kNl + kNl;
     },
     Touched::Erased},
    // The last block: the status after the last erase names it.
    {"LastEraseFails", 4, 1,
     [](sim::BootSim& s) {
         s.Options().FailEraseBlocks = {12};
         s.Options().EraseBusyMs = 300;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(12) +
                t.EraseFailedBlock + "12" + kNl + t.ClearFlashFail + kNl + kNl;
     },
     Touched::Erased},
    {"ProgramFails", 1, 1, [](sim::BootSim& s) { s.Options().FailProgramPages = {0xC100}; },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(4) +
                t.ClearPLCsysProgramme + kNl + WritingLine(0xC000) + WritingLine(0xC100) +
                t.WriteAddress + "C100 ～ C1FF" + t.Error + kNl;
     },
     Touched::Programmed},
    {"ProgramFailsInTheFixedArea", 4, 0,
     [](sim::BootSim& s) {
         s.SetIdCode({0xA1, 0xB2, 0xC3, 0x04, 0x05, 0xE6, 0xF7});
         s.Options().FailProgramPages = {0xF000};
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(12) +
                t.ClearPLCsysProgramme + kNl + WritingLine(0xF000) + t.WriteAddress +
                "F000 ～ F0FF" + t.Error + kNl;
     },
     Touched::Programmed},
    {"RateCommandNeverEchoed", 2, 1, [](sim::BootSim& s) { s.DropReplies(0xB2, 6); },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + TimeoutLines(t, t.AdjustBT); },
     Touched::Nothing},
    {"SixthTimeOutOfTheFirstStatus", 1, 1, [](sim::BootSim& s) { s.DropReplies(0x70, 6); },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + TimeoutLines(t, t.ReadStateReg);
     },
     Touched::Nothing},
    {"SilentAtTheBlankCode", 1, 1, [](sim::BootSim& s) { s.Options().SilentFromCommand = 0xF5; },
     [](const FrmMainTexts& t) { return t.ConnectPLCSucess + kNl + TimeoutLines(t, t.MatchID); },
     Touched::Nothing},
    {"SilentAtTheVersionPage", 2, 1,
     [](sim::BootSim& s) {
         s.SetIdCode(kExpectedId);
         s.Options().SilentFromCommand = 0xFF;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + TimeoutLines(t, t.ReadPLCInfor);
     },
     Touched::Nothing},
    {"IdentityPageNeverAnswered", 1, 1,
     [](sim::BootSim& s) {
         s.SetIdCode(kExpectedId);
         s.SetVersion(3, 2);
         s.Options().PageReadReplyLength = 0;
         s.Options().FullPageReadsFirst = 1;
     },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + t.HWVer + "3" + kNl +
                TimeoutLines(t, t.ReadPLCID);
     },
     Touched::Nothing},
    {"SilentAtTheLockBits", 2, 1, [](sim::BootSim& s) { s.Options().SilentFromCommand = 0x71; },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + TimeoutLines(t, t.ReadUnlockBit);
     },
     Touched::Nothing},
    {"SilentAtTheFirstErase", 1, 1, [](sim::BootSim& s) { s.Options().SilentFromCommand = 0x20; },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(1) +
                TimeoutLines(t, t.ClearsysProgramme);
     },
     Touched::Nothing},
    {"SilentAtTheFirstPage", 1, 1, [](sim::BootSim& s) { s.Options().SilentFromCommand = 0x41; },
     [](const FrmMainTexts& t) {
         return t.ConnectPLCSucess + kNl + t.IDCorrect + kNl + ErasedLines(4) +
                t.ClearPLCsysProgramme + kNl + WritingLine(0xC000) +
                TimeoutLines(t, "Writing Address :0xC000");
     },
     Touched::Erased},
};

class DownloadFailures : public TestWithParam<FailureCase> {};

// Plays one row from connect to stop. Besides the exact log it checks that the run let go of
// everything: no further wake-up is planned and the port is closed.
TEST_P(DownloadFailures, RunStopsWithItsMessage) {
    const FailureCase& c = GetParam();
    // The factory keys are configured for every row, so that the rows with DownMode 0 get past the
    // check of the settings and fail where they are meant to.
    BootRun r(c.Series, SettingsWithId(kFactoryKeys));
    c.Arrange(r.sim);
    r.UseJob(c.Series == 1 ? QZ1Job() : QZ24Job(c.Series), c.DownMode);
    // A true result only says that the run came to an end. Whether the download worked is asked
    // separately through LastRunSucceeded, which has to be false here.
    ASSERT_TRUE(r.Run());
    EXPECT_EQ(r.Log(), c.Log(r.t()));
    EXPECT_FALSE(r.h.control.LastRunSucceeded());
    EXPECT_FALSE(r.h.control.NextWakeMs());
    EXPECT_FALSE(r.h.port.IsOpen());
    // Both checks compare two booleans, so they fail in either direction: when flash was touched
    // that should not have been, and when a row expected work that never happened.
    EXPECT_EQ(r.sim.ErasedBlocks().empty(), c.Flash == Touched::Nothing);
    EXPECT_EQ(r.sim.ProgrammedPages().empty(), c.Flash != Touched::Programmed);
}

INSTANTIATE_TEST_SUITE_P(Failures, DownloadFailures, ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.Name);
                         });

// Two of the stop texts, letter for letter.
TEST(DownloadFailure, LiteralStopTexts) {
    // The table above takes its expected texts from the same source as the program, so it would
    // not notice a changed wording. These two messages are therefore written out in full.
    BootRun mismatch(1);
    mismatch.sim.SetIdCode(kExpectedId);
    mismatch.sim.SetVersion(7, 6);
    ImageJob job = QZ1Job();
    job.FileLowVer = 3;
    mismatch.UseJob(job, 1);
    ASSERT_TRUE(mismatch.Run());
    EXPECT_TRUE(mismatch.Log().ends_with(
        "PLC hardware version: V6 ～ V7 and system file version V3 ～ V5 do not match, download "
        "stopped.\r\n\r\n"))
        << mismatch.Log();

    // No ID code is set, so the blank code is accepted and the run reaches programming without a
    // version check. The second page, 0xC100, then fails.
    BootRun program(1, SettingsWithId(), sim::BootSimOptions{.FailProgramPages = {0xC100}});
    program.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(program.Run());
    EXPECT_TRUE(program.Log().ends_with(
        "Writing flash addresses (hex) C100 ～ C1FF failed, download stopped.\r\n"))
        << program.Log();
}

// The controller's range is the single version 4, which lies inside the file's 3 to 5. Neither end
// of one range equals an end of the other, so a comparison of end points for equality would refuse
// it.
TEST(DownloadFailure, OverlappingVersionRangesAreAccepted) {
    BootRun r(1);
    r.sim.SetIdCode(kExpectedId);
    r.sim.SetVersion(4, 4);
    ImageJob job = QZ1Job();
    job.FileLowVer = 3;
    job.FileHighVer = 5;
    r.UseJob(job, 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    EXPECT_NE(r.Log().find(r.t().HWVer + "4" + kNl), std::string::npos);
}

// The controller's range [PlcVerLow, PlcVerHigh] against the file's range 3 to 5.
struct VersionCase {
    std::uint8_t PlcVerHigh;
    std::uint8_t PlcVerLow;
    bool Accepted;
};

class VersionRanges : public TestWithParam<VersionCase> {};

// Two ranges overlap when the controller's highest is at least the file's lowest and its lowest at
// most the file's highest. For 3 and 1 that gives 3 >= 3 and 1 <= 5, so it is accepted; for 7 and
// 6 the second part fails, as 6 > 5.
TEST_P(VersionRanges, AcceptedWhenTheRangesOverlap) {
    const VersionCase& c = GetParam();
    BootRun r(1);
    r.sim.SetIdCode(kExpectedId);
    r.sim.SetVersion(c.PlcVerHigh, c.PlcVerLow);
    ImageJob job = QZ1Job();
    job.FileLowVer = 3;
    job.FileHighVer = 5;
    r.UseJob(job, 1);
    ASSERT_TRUE(r.Run());
    const FrmMainTexts& t = r.t();
    const std::string head = t.ConnectPLCSucess + kNl + t.IDCorrect + kNl;
    if (c.Accepted) {
        EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
        // On acceptance only the controller's highest version is logged. The refusal below names
        // both ends of both ranges.
        EXPECT_TRUE(r.Log().starts_with(head + t.HWVer + Dec(c.PlcVerHigh) + kNl)) << r.Log();
    } else {
        EXPECT_EQ(r.Log(), head + t.HWVer + Dec(c.PlcVerLow) + " ～ V" + Dec(c.PlcVerHigh) +
                               t.AndFileVersion + "3 ～ V5" + t.NotMatch + kNl + kNl);
        EXPECT_TRUE(r.sim.ErasedBlocks().empty());
    }
}

// The values sit on both sides of each limit: highest 3 is accepted and 2 refused, lowest 5 is
// accepted and 6 refused. The pair 255 and 0 takes the ends of the one-byte range.
INSTANTIATE_TEST_SUITE_P(Versions, VersionRanges,
                         ::testing::Values(VersionCase{3, 1, true},  // highest = the file's lowest
                                           VersionCase{7, 5, true},  // lowest = the file's highest
                                           VersionCase{7, 1, true},  // around the file's range
                                           VersionCase{2, 1, false}, VersionCase{7, 6, false},
                                           VersionCase{255, 0, true}));

// ---------------------------------------------------------------------------------------------
// Configuration and file faults that the link stops at before anything is invented.

TEST(DownloadFailure, InvalidFactoryKeyStopsBeforeAnyIdCheck) {
    // ID1 and ID2 are taken as they stand, and ID3 is the first key that is refused, so the
    // message names it alone. The keys are judged after the connect but before any code frame goes
    // out.
    BootRun r(2, "[ID]\r\nID1=11\r\nID2=22\r\nID3=&H12\r\n");
    r.UseJob(QZ24Job(2), 0);
    ASSERT_TRUE(r.Run());
    EXPECT_EQ(r.Log(), r.t().ConnectPLCSucess + kNl + r.t().FactoryIdInvalid + "ID3" + kNl);
    EXPECT_TRUE(r.WritesStartingWith(0xF5).empty());
}

TEST(DownloadFailure, MissingExpectedCodeStopsAfterTheBlankCode) {
    BootRun r(1, "[ID]\r\nID1=11\r\n");
    r.sim.SetIdCode(kExpectedId);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(r.Run());
    EXPECT_EQ(r.Log(),
              r.t().ConnectPLCSucess + kNl + r.h.session.comFrm.ExpectedIdCodeMissing + kNl);
    // Exactly one code frame: the blank code was presented and refused, and with no configured
    // code to follow it the run ends without a second try.
    EXPECT_EQ(r.WritesStartingWith(0xF5).size(), 1u);
}

struct AreaCase {
    const char* Name;
    ImageJob Job;
    const char* Detail;
};

class AreaBeyondTheFile : public TestWithParam<AreaCase> {};

// The area is checked before the line is used, so not even a sync byte may have been written. The
// log is taken from LogFrom() because the run ends before the connect message with which the other
// expected logs begin.
TEST_P(AreaBeyondTheFile, RunStopsBeforeTheFirstByte) {
    BootRun r(GetParam().Job.Series);
    r.UseJob(GetParam().Job, 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.LogFrom().ends_with(r.t().LinkPLC + kNl + r.t().AreaBeyondFile +
                                        GetParam().Detail + kNl))
        << r.h.LogFrom();
    EXPECT_TRUE(r.h.port.Writes().empty());
    EXPECT_FALSE(r.h.control.Running());
}

// File ends are inclusive. In MainArea the last byte asked for is 0x102FF, while a file of 0x10200
// bytes ends at 0x101FF. In FixedArea the main range 0 to 0x7FFF fits, and only the extra area at
// 0xF000 does not. In EmptyRange the end lies one before the start, which gives a length of zero
// and is refused too.
INSTANTIATE_TEST_SUITE_P(Areas, AreaBeyondTheFile,
                         ::testing::Values(
                             // The fixed area needs 64 KiB of file.
                             AreaCase{"FixedArea",
                                      {2, 0x0, 0x0, 0x7FFF, 0x8000},
                                      "file bytes 0xF000……0xFFFF, file length 0x8000"},
                             AreaCase{"MainArea",
                                      {1, 0xC000, 0xC000, 0x102FF, 0x10200},
                                      "file bytes 0xC000……0x102FF, file length 0x10200"},
                             AreaCase{"EmptyRange",
                                      {1, 0xC000, 0xC000, 0xBFFF, 0x10200},
                                      "file bytes 0xC000……0xBFFF, file length 0x10200"}),
                         [](const ::testing::TestParamInfo<AreaCase>& info) {
                             return std::string(info.param.Name);
                         });

// The run programs the file as it read it at its start, whatever becomes of the file meanwhile.
TEST(DownloadFlow, AFileChangedDuringTheRunStillGetsTheBytesReadAtTheStartProgrammed) {
    struct Change {
        const char* Name;
        std::function<void(const std::filesystem::path&, const Bytes&)> Apply;
    };
    const Change changes[] = {
        {"cut short",
         [](const auto& path, const Bytes&) { std::filesystem::resize_file(path, 0xC100); }},
        {"rewritten in place",
         [](const auto& path, const Bytes& image) {
             Bytes other = image;
             // XOR with a value other than zero changes each byte of the area, so a single byte
             // read from the file after this point would make the comparison fail.
             for (std::size_t i = 0xC000; i < other.size(); ++i) other[i] ^= 0x5A;
             WriteBytes(path, other);
         }},
        {"replaced by another file",
         [](const auto& path, const Bytes& image) {
             const std::filesystem::path next = path.string() + ".new";
             WriteBytes(next, Bytes(image.size(), 0x00));
             // The rename puts a different file under the old name, whereas the two cases before
             // it change the contents of the same file. Both ways of losing the original are
             // covered.
             std::filesystem::rename(next, path);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.Name);
        BootRun r(1);
        r.sim.SetIdCode(kExpectedId);
        r.sim.SetVersion(3, 2);
        r.UseJob(QZ1Job(), 1);
        r.Start();
        // By this state the identity has been written back and the blocks are erased, but no page
        // has been programmed. An earlier change could disturb the write-back, and a later one
        // would leave pages that no longer prove anything.
        r.RunUntilState(BootModeLink::State::EraseFinished);
        ASSERT_TRUE(r.h.control.Running()) << r.Log();
        // The file as it stands after the identity write-back is what the controller gets.
        const Bytes programmed = ReadBytes(r.path);
        change.Apply(r.path, programmed);
        ASSERT_TRUE(r.h.RunUntilStopped());
        EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
        // 0x4200 bytes from 0xC000 are the whole main area of the QZ1 image, up to 0x101FF. Even
        // the file cut to 0xC100 bytes must not shorten it.
        EXPECT_TRUE(HoldsArea(r.sim, programmed, 0xC000, 0xC000, 0x4200));
        ASSERT_NE(r.h.control.imageCopy(), nullptr);
        EXPECT_TRUE(r.h.control.imageCopy()->bytes() == programmed);
        // The record's hash: the file as the run read it, before the identity write-back.
        EXPECT_EQ(r.h.control.SnapshotSha256(), BytesSha256(r.image));
    }
}

// The identity write-back of a QZ1, with the version check passed.
class IdentityWriteBack : public ::testing::Test {
  protected:
    IdentityWriteBack() : r(1) {
        r.sim.SetIdCode(kExpectedId);
        r.sim.SetVersion(3, 2);
    }
    // The write-back comes before the first erase. When it fails, the controller must still hold
    // its old program, so an empty list of erased blocks is part of the check.
    void ExpectStoppedUntouched(const std::string& tail) {
        EXPECT_TRUE(r.Log().ends_with(tail)) << r.Log();
        EXPECT_FALSE(r.h.control.LastRunSucceeded());
        EXPECT_TRUE(r.sim.ErasedBlocks().empty());
    }
    BootRun r;
};

// The shortened job is valid as an area, 0xC000 to 0xFFFF, and so passes the check at the start.
// It is the eight identity bytes at 0x10004 to 0x1000B that find no place in an image of 0x10000
// bytes.
TEST_F(IdentityWriteBack, IdentityBeyondTheEndOfTheFileIsNotWritten) {
    ImageJob job = QZ1Job();
    job.FileEnd = 0xFFFF;
    job.FileLength = 0x10000;
    r.UseJob(job, 1);
    ASSERT_TRUE(r.Run());
    ExpectStoppedUntouched(r.t().IdentityWriteFail + r.path.string() +
                           " (the identity bytes 0x10004……0x1000B lie beyond the image, which "
                           "ends at 0x10000)" +
                           kNl);
    EXPECT_EQ(ReadBytes(r.path), r.image);
}

TEST_F(IdentityWriteBack, ParameterBlockIsNeverOverwritten) {
    ImageJob job = QZ1Job();
    job.FileEnd = 0xFFFF;
    job.FileLength = 0x10000;
    Bytes file = MakeSystemImage(job);
    const std::string block = std::string(kParameterMarker) + "     QZ1";
    // The block follows the image directly. Its text ending and the five numbers alone make 28
    // bytes, so offsets 0x10004 to 0x1000B do exist in this file, and a check against the plain
    // file size would let the identity overwrite them.
    file.insert(file.end(), block.begin(), block.end());
    for (std::int32_t v : {0xC000, 0x100, 0x101, 0xC000, 0xFFFF}) {
        // Four bytes for each number, lowest first: 0xC000 becomes 00 C0 00 00.
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    r.UseJob(job, 1, file);
    ASSERT_TRUE(r.Run());
    ExpectStoppedUntouched(r.t().IdentityWriteFail + r.path.string() +
                           " (the identity bytes 0x10004……0x1000B lie beyond the image, which "
                           "ends at 0x10000)" +
                           kNl);
    EXPECT_EQ(ReadBytes(r.path), file);
}

TEST_F(IdentityWriteBack, ReadOnlyFileStopsTheRun) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    r.UseJob(QZ1Job(), 1);
    // The permission is taken away only after UseJob has put the file in place. Reading still
    // works, so the run gets through the connect and the version check and fails at the
    // write-back.
    std::filesystem::permissions(r.path, std::filesystem::perms::owner_read);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.Log().ends_with(r.t().IdentityWriteFail + r.path.string() + " (" +
                                  std::strerror(EACCES) + ")" + kNl))
        << r.Log();
    EXPECT_TRUE(r.sim.ErasedBlocks().empty());
    EXPECT_EQ(ReadBytes(r.path), r.image);
}

TEST_F(IdentityWriteBack, FileGoneBeforeTheWrite) {
    r.UseJob(QZ1Job(), 1);
    r.Start();
    // Halts after the version check and before the write-back. The image has been read by then, so
    // removing the file affects the write only.
    r.RunUntilState(BootModeLink::State::IdentityPage);
    std::filesystem::remove(r.path);
    ASSERT_TRUE(r.h.RunUntilStopped());
    ExpectStoppedUntouched(r.t().IdentityWriteFail + r.path.string() + " (" +
                           std::strerror(ENOENT) + ")" + kNl);
}

TEST_F(IdentityWriteBack, FileThatCannotBeReopenedStopsTheRun) {
    r.UseJob(QZ1Job(), 1);
    r.Start();
    r.RunUntilState(BootModeLink::State::IdentityPage);
    // The open file is written; its name now leads to something else.
    std::filesystem::remove(r.path);
    // The name exists again but leads to a directory. The expected text is therefore the one for a
    // file that cannot be opened, with EISDIR as its reason, and not the write failure with ENOENT
    // of the test before.
    std::filesystem::create_directory(r.path);
    ASSERT_TRUE(r.h.RunUntilStopped());
    ExpectStoppedUntouched(r.t().SysFileCannotOpen + r.path.string() + " (" +
                           std::strerror(EISDIR) + ")" + kNl);
}

}  // namespace
}  // namespace qz::test
