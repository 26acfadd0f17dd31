/*
 * Checks what opening a system file leaves behind in the session: job, dialog, status, log and
 * message boxes. Each test writes a small image into a temporary program folder, calls
 * OpenSystemFile with a prompter that records its boxes, and compares the state afterwards. The
 * values come from the parameter block at the end of the file or, without one, from the settings
 * file. The refused openings here each show one box and leave the file unusable. Log and dialog
 * live on between openings in one session, so tests that open twice depend on the order of their
 * calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "JobFixture.h"
#include "job/OpenSystemFile.h"

namespace qz {
namespace {

using jobtest::BlockContent;
using jobtest::Bytes;

// An opening frames the file name with this line before and after it, so it adds three log lines;
// the log counts of 3 and 6 below rest on that.
constexpr const char* kStars = "*************************************\r\n";

class OpenSystemFileTest : public ::testing::Test {
  protected:
    // English texts are loaded with the prefix "E-" and the field name as text, so an expected box
    // such as "E-SysFileEmpty" tells exactly which message was chosen.
    OpenSystemFileTest() {
        folder.UseEnglish();
        // Flag 2 belongs to port 3: the array counts from 0, the port from 1. The first opening
        // carries the flag over to the third port button.
        session.job.ComOptionFlags[2] = true;
        session.job.ComPort = 3;
    }

    // Writes 0x400 filler bytes and then the block of 45 bytes (marker 17, series 8, five values
    // of 4), 1069 in all. A second call with the same name writes to the same path, which the
    // reopening test relies on.
    std::string BlockFile(const BlockContent& content, const std::string& name = "block.sys") {
        return folder.File(jobtest::WithBlock(jobtest::Image(0x400), content), name);
    }

    // A valid block whose five addresses all differ, so a value that lands in the wrong field
    // shows up.
    static BlockContent QZ2Block() {
        BlockContent content;
        // The series text is right-aligned in its 8-byte field: five spaces, then three
        // characters. The same letters at the left are refused.
        content.Series = "     QZ2";
        content.PlcAddress = 0xFF00;
        content.LowVerAddress = 0;
        content.HighVerAddress = 0x1A;
        content.FileStartAddress = 0x100;
        content.FileEndAddress = 0x3FF;
        return content;
    }

    jobtest::ProgramFolder folder;
    // Must stay declared after folder: members are initialised in order of declaration, and this
    // reference binds to a part of folder.
    Session& session = folder.session;
};

TEST_F(OpenSystemFileTest, BlockFileFillsTheJobAndLocksTheFields) {
    const std::string path = BlockFile(QZ2Block());
    std::vector<std::pair<int, std::string>> seen;  // log count and file name at each change
    // Records the state at the moment of each change, because the order of naming the file and
    // logging can't be seen from the final state.
    session.OnStateChanged = [&] {
        seen.emplace_back(session.log.Count(), session.status.OpenedFileName);
    };

    OpenSystemFile(session, path, folder.prompter);

    EXPECT_TRUE(folder.prompter.messages.empty());
    EXPECT_EQ(session.log.Text(),
              std::string(kStars) + "E-FileName\x08\x08" + path + "\r\n" + kStars);
    EXPECT_EQ(session.status.OpenedFileName, path);
    // The file is named (the window shows it in its title) between the second and the third
    // log line.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(2, path));
    // The opened path is also stored in the settings file, under InitPath in the section PATH.
    EXPECT_EQ(folder.Stored("PATH", "InitPath"), path);

    const Job& job = session.job;
    EXPECT_EQ(job.DownloadFileName, path);
    EXPECT_TRUE(job.ParamsFromFile);
    EXPECT_EQ(job.SeriesCode, 2);
    EXPECT_EQ(job.PlcAddress, 0xFF00);
    EXPECT_EQ(job.LowVerAddress, 0);
    EXPECT_EQ(job.HighVerAddress, 0x1A);
    EXPECT_EQ(job.FileStartAddress, 0x100);
    EXPECT_EQ(job.FileEndAddress, 0x3FF);

    const DialogState& dialog = session.dialog;
    EXPECT_TRUE(dialog.Created);
    EXPECT_EQ(dialog.PlcAddressText, "FF00");
    EXPECT_EQ(dialog.LowVerText, "0");
    EXPECT_EQ(dialog.HighVerText, "1A");
    EXPECT_EQ(dialog.FileStartText, "100");
    EXPECT_EQ(dialog.FileEndText, "3FF");
    // The index counts from 0 and the series code from 1, so series 2 is entry 1.
    EXPECT_EQ(dialog.SeriesIndex, 1);
    EXPECT_FALSE(dialog.FieldsEnabled);
    EXPECT_EQ(dialog.PortButtons, (std::array<bool, 8>{false, false, true}));

    EXPECT_TRUE(session.status.FileUsable);
    // Opening makes a file usable but does not accept it; Accepted stays false even on success.
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_EQ(seen.back().second, session.status.OpenedFileName);
}

TEST_F(OpenSystemFileTest, FileWithoutBlockAfterABlockFileTakesTheSettings) {
    OpenSystemFile(session, BlockFile(QZ2Block()), folder.prompter);
    ASSERT_FALSE(session.dialog.FieldsEnabled);
    // The user moves the port; a later opening leaves the buttons alone.
    session.dialog.PortButtons = {false, false, false, false, false, true};
    // Set by hand so that the check at the end proves that a new opening takes an earlier
    // acceptance back.
    session.status.Accepted = true;

    // The texts are hexadecimal with mixed case and leading zeros: 0c000 becomes 0xC000 and is
    // shown as C000, and 0011 becomes 0x11 and is shown as 11. The dialog shows the converted
    // value, not the stored text.
    folder.WriteSettings(
        "[PLC]\nPlcAddress=0c000\nPlcSerial=4\nLowVerAddress=10\nHighVerAddress=0011\n"
        "[FILE]\nFileStartAddress=C000\nFileEndAddress=ffff\n");
    const std::string plain = folder.File(jobtest::Image(0x300), "plain.sys");
    OpenSystemFile(session, plain, folder.prompter);

    EXPECT_TRUE(folder.prompter.messages.empty());
    const Job& job = session.job;
    EXPECT_FALSE(job.ParamsFromFile);
    EXPECT_EQ(job.DownloadFileName, plain);
    EXPECT_EQ(job.SeriesCode, 4);
    EXPECT_EQ(job.PlcAddress, 0xC000);
    EXPECT_EQ(job.LowVerAddress, 0x10);
    EXPECT_EQ(job.HighVerAddress, 0x11);
    EXPECT_EQ(job.FileStartAddress, 0xC000);
    EXPECT_EQ(job.FileEndAddress, 0xFFFF);
    const DialogState& dialog = session.dialog;
    EXPECT_TRUE(dialog.FieldsEnabled);
    EXPECT_EQ(dialog.PlcAddressText, "C000");
    EXPECT_EQ(dialog.HighVerText, "11");
    EXPECT_EQ(dialog.FileEndText, "FFFF");
    EXPECT_EQ(dialog.SeriesIndex, 3);
    EXPECT_EQ(dialog.PortButtons, (std::array<bool, 8>{false, false, false, false, false, true}));
    EXPECT_TRUE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_EQ(session.log.Count(), 6);
}

// A settings text and what must come of it. A series that is refused gives code 0 and index -1,
// which means no entry is selected.
struct StoredCase {
    std::string settings;
    std::uint8_t series;
    int index;
    std::string plcText;
};

class OpenSystemFileStored : public OpenSystemFileTest,
                             public ::testing::WithParamInterface<StoredCase> {};

// Bad stored values do not refuse the file: it stays usable, and the value that fails to convert
// becomes 0.
TEST_P(OpenSystemFileStored, StoredTextsThatDoNotConvert) {
    folder.WriteSettings(GetParam().settings);
    OpenSystemFile(session, folder.File(jobtest::Image(0x100)), folder.prompter);
    EXPECT_EQ(session.job.SeriesCode, GetParam().series) << GetParam().settings;
    EXPECT_EQ(session.dialog.SeriesIndex, GetParam().index) << GetParam().settings;
    EXPECT_EQ(session.dialog.PlcAddressText, GetParam().plcText) << GetParam().settings;
    EXPECT_TRUE(session.status.FileUsable);
}

// The cases sit on the edges of the conversions. Series 258 must give 0; cut down to eight bits it
// would pass as 2. 7FFFFFFF is the largest address that fits a signed 32-bit value, so 80000000
// gives 0. The prefix 0x and a minus sign are not accepted either.
INSTANTIATE_TEST_SUITE_P(
    Settings, OpenSystemFileStored,
    ::testing::Values(
        // A settings file without the keys (step 3 has just created it) gives 1 everywhere.
        StoredCase{"", 1, 0, "1"},
        StoredCase{"[PLC]\nPlcSerial=3\nPlcAddress=FF00\n", 3, 2, "FF00"},
        StoredCase{"[PLC]\nPlcSerial=5\nPlcAddress=xyz\n", 0, -1, "0"},
        StoredCase{"[PLC]\nPlcSerial=0\nPlcAddress=0x100\n", 0, -1, "0"},
        StoredCase{"[PLC]\nPlcSerial=two\nPlcAddress=80000000\n", 0, -1, "0"},
        StoredCase{"[PLC]\nPlcSerial=258\nPlcAddress=7FFFFFFF\n", 0, -1, "7FFFFFFF"},
        // Leading zeros do not count towards the length, as in the dialog.
        StoredCase{"[PLC]\nPlcSerial=2\nPlcAddress=000000000000FF00\n", 2, 1, "FF00"},
        StoredCase{"[PLC]\nPlcSerial=2\nPlcAddress=0080000000\n", 2, 1, "0"},
        StoredCase{"[PLC]\nPlcSerial=2\nPlcAddress=-100\n", 2, 1, "0"}));

TEST_F(OpenSystemFileTest, EmptyNameRefusesAndChangesNothingElse) {
    // These values differ from what a refusal leaves or from the defaults, so the test can tell a
    // cleared field from an untouched one.
    session.status.FileUsable = true;
    session.status.Accepted = true;
    session.status.OpenedFileName = "before";
    session.job.PlcAddress = 0x1234;
    OpenSystemFile(session, "", folder.prompter);
    EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{"E-FileNameCannotEmpty"});
    EXPECT_EQ(session.job.DownloadFileName, "");
    EXPECT_FALSE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_EQ(session.status.OpenedFileName, "before");
    EXPECT_EQ(session.log.Count(), 0);
    EXPECT_EQ(session.job.PlcAddress, 0x1234);
    EXPECT_FALSE(session.dialog.Created);
    // The refusal comes before the step that creates the settings file, so no file may appear.
    EXPECT_FALSE(std::filesystem::exists(folder.SettingsFile()));
}

// The file can be read, so its name and log lines are kept, while the series text is refused
// before any address reaches the job: PlcAddress is still 0x1234.
TEST_F(OpenSystemFileTest, RefusedSeriesTextKeepsLogAndTitle) {
    session.job.PlcAddress = 0x1234;
    session.job.ParamsFromFile = true;
    session.status.FileUsable = true;
    BlockContent content = QZ2Block();
    content.Series = "QZ2     ";
    const std::string path = BlockFile(content);
    OpenSystemFile(session, path, folder.prompter);

    EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{"E-SysFileWrong"});
    EXPECT_EQ(session.job.SeriesCode, 0);
    EXPECT_FALSE(session.job.ParamsFromFile);
    EXPECT_EQ(session.job.PlcAddress, 0x1234);
    EXPECT_EQ(session.log.Count(), 3);
    EXPECT_EQ(session.status.OpenedFileName, path);
    EXPECT_FALSE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_FALSE(session.dialog.Created);
}

// A negative value in the block is named as that, not as text that is no hexadecimal number.
TEST_F(OpenSystemFileTest, ANegativeBlockValueIsNamedAsSuch) {
    BlockContent content = QZ2Block();
    // Stored as the bytes 00 FF FF FF, which is 0xFFFFFF00 unsigned. The box must show it as
    // signed decimal, -256, together with the name of the field and the path.
    content.FileStartAddress = -256;
    const std::string path = BlockFile(content);
    OpenSystemFile(session, path, folder.prompter);
    EXPECT_EQ(folder.prompter.messages,
              std::vector<std::string>{"E-SysFileNegativeValue" + std::string("file start -256 (") +
                                       path + ")"});
    EXPECT_FALSE(session.job.ParamsFromFile);
    EXPECT_FALSE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
}

TEST_F(OpenSystemFileTest, UnreadableFileShowsPathAndReason) {
    session.status.FileUsable = true;
    session.job.ParamsFromFile = true;
    const std::string path = (folder.dir.path() / "vanished.sys").string();
    OpenSystemFile(session, path, folder.prompter);
    ASSERT_EQ(folder.prompter.messages.size(), 1u);
    const std::string& box = folder.prompter.messages[0];
    const std::string head = "E-SysFileCannotOpen" + path + "\n";
    // A search from the end limited to position 0 matches only at the start. The reason after the
    // line break is only required to be there, since its wording is not fixed by this test.
    EXPECT_EQ(box.rfind(head, 0), 0u) << box;
    EXPECT_GT(box.size(), head.size());
    EXPECT_FALSE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_FALSE(session.job.ParamsFromFile);
    EXPECT_EQ(session.log.Count(), 3);

    // A folder is no system file either.
    folder.prompter.messages.clear();
    OpenSystemFile(session, folder.dir.path().string(), folder.prompter);
    EXPECT_EQ(folder.prompter.messages.size(), 1u);
    EXPECT_FALSE(session.status.FileUsable);
}

// Paths that exist but hold no usable content get their own messages, unlike the missing file
// above: one for a pipe, a folder or a device, another for a regular file of length zero.
TEST_F(OpenSystemFileTest, APathThatNamesNoFileOrAnEmptyFileIsRefusedAsSuch) {
    const auto fifo = folder.dir.path() / "pipe.sys";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = folder.File(Bytes{}, "empty.sys");
    struct Case {
        std::string path;
        std::string box;
    };
    for (const Case& c :
         {Case{fifo.string(), "E-SysFileNotRegular" + fifo.string()},
          Case{folder.dir.path().string(), "E-SysFileNotRegular" + folder.dir.path().string()},
          Case{"/dev/null", "E-SysFileNotRegular/dev/null"},
          Case{empty, "E-SysFileEmpty" + empty}}) {
        // Set again for each case, so that the false below comes from this opening and not from
        // the one before.
        session.status.FileUsable = true;
        folder.prompter.messages.clear();
        // Nobody writes into the pipe: a blocking open would never come back.
        OpenSystemFile(session, c.path, folder.prompter);
        EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{c.box});
        EXPECT_FALSE(session.status.FileUsable) << c.path;
        EXPECT_FALSE(session.status.Accepted) << c.path;
    }
    // One byte is a file: the dialog's checks tell that it is too short.
    folder.prompter.messages.clear();
    OpenSystemFile(session, folder.File(Bytes{0x55}, "one.sys"), folder.prompter);
    EXPECT_TRUE(folder.prompter.messages.empty());
    EXPECT_TRUE(session.status.FileUsable);
}

TEST_F(OpenSystemFileTest, ReopeningTheLastNameReadsTheFileAgain) {
    const std::string path = BlockFile(QZ2Block());
    OpenSystemFile(session, path, folder.prompter);
    EXPECT_EQ(session.LastFileName, path);
    // The user edits the file outside, then cancels the file dialog.
    BlockContent changed = QZ2Block();
    changed.PlcAddress = 0x10000;
    // Same default name as before, so the path already held in LastFileName now leads to the
    // changed block.
    BlockFile(changed);
    OpenSystemFile(session, session.LastFileName, folder.prompter);
    EXPECT_EQ(session.job.PlcAddress, 0x10000);
    EXPECT_EQ(session.dialog.PlcAddressText, "10000");
    // Reopening logs its three lines again, even for the same name.
    EXPECT_EQ(session.log.Count(), 6);
}

TEST_F(OpenSystemFileTest, FirstOpeningCreatesTheDialogFromTheFlags) {
    // Clears the flag that the fixture set, so the dialog is created with no port button pressed.
    session.job.ComOptionFlags = {};
    OpenSystemFile(session, folder.File(jobtest::Image(0x100)), folder.prompter);
    EXPECT_TRUE(session.dialog.Created);
    EXPECT_EQ(session.dialog.PortButtons, (std::array<bool, 8>{}));
    // Later flags do not reach the buttons.
    session.job.ComOptionFlags[0] = true;
    OpenSystemFile(session, folder.File(jobtest::Image(0x100)), folder.prompter);
    EXPECT_EQ(session.dialog.PortButtons, (std::array<bool, 8>{}));
}

}  // namespace
}  // namespace qz
