/*
 * Plays the user's steps in the settings dialog: open a file, show the dialog, choose series and
 * port, type into the fields, then press OK or Cancel. A file has to be opened first, because that
 * fills the dialog and the job. OK runs the parameter checks and, if they pass, updates the job,
 * stores the settings and marks the job as accepted. A refusal shows one box, stores nothing and
 * withdraws an earlier acceptance. The tests compare the whole settings text before and after, so
 * a stray write is noticed too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "JobFixture.h"
#include "job/OpenSystemFile.h"
#include "job/SettingsDialog.h"

namespace qz {
namespace {

using jobtest::BlockContent;
using jobtest::Bytes;

// A series 1 image that passes every check with PLC address C000, range C000 to 100FF and the
// version bytes at C010 and C011.
Bytes GoodImage() {
    Bytes image = jobtest::Image(0x10100);
    jobtest::PutIdCode(image, 0xFF00, jobtest::kCode);
    // The two version bytes differ, so a test that moves the low address from C010 to C011 can see
    // the value change from 1 to 3.
    image[0xC010] = 1;
    image[0xC011] = 3;
    return image;
}

// Holds no port and no mode, so an accepted OK has to add those two.
constexpr const char* kStoredJob =
    "[PLC]\r\nPlcAddress=C000\r\nPlcSerial=1\r\nLowVerAddress=C010\r\nHighVerAddress=C011\r\n"
    "[FILE]\r\nFileStartAddress=C000\r\nFileEndAddress=100FF\r\n";

class SettingsDialogTest : public ::testing::Test {
  protected:
    SettingsDialogTest() {
        folder.UseEnglish();
        // Flag 0 and ComPort 1 are the same port. Tests that select no other one expect 1 to be
        // stored.
        session.job.ComOptionFlags[0] = true;
        session.job.ComPort = 1;
    }

    // A settings file with the code, a language and `extra`, then a file opened from it.
    void OpenPlain(const std::string& extra = kStoredJob) {
        // Written before the opening, which takes the addresses and the series from here. The code
        // is included because OK refuses a series 1 job without it.
        folder.WriteSettings(
            std::string("[Language]\r\nLanguage=english\r\n[ID]\r\nExpectedIdCode=") +
            jobtest::kCodeText + "\r\n" + extra);
        OpenSystemFile(session, folder.File(GoodImage()), folder.prompter);
        // A failed ASSERT leaves only this helper, not the test that called it, and it needs a
        // function that returns void.
        ASSERT_TRUE(folder.prompter.messages.empty());
        ASSERT_TRUE(session.status.FileUsable);
        ShowSettingsDialog(session);
    }

    std::string Settings() const { return jobtest::ReadText(folder.SettingsFile()); }

    jobtest::ProgramFolder folder;
    Session& session = folder.session;
};

TEST_F(SettingsDialogTest, ShowReloadsTheDialogTexts) {
    // Emptied so that the texts checked below can only come from showing the dialog.
    session.comFrm = {};
    ShowSettingsDialog(session);
    EXPECT_EQ(session.comFrm.DownLoadSet, "E-DownLoadSet");
    EXPECT_EQ(session.comFrm.SetDownLoadParameter, "E-SetDownLoadParameter");
    EXPECT_EQ(session.comFrm.ExpectedIdCodeMissing, "E-ExpectedIdCodeMissing");
}

TEST_F(SettingsDialogTest, SeriesChangesAtOnceAndCancelKeepsIt) {
    OpenPlain();
    ASSERT_EQ(session.job.SeriesCode, 1);
    // Takes the list position, counted from 0: position 2 is series 3. The job changes at once,
    // without waiting for OK.
    SelectSeries(session, 2);
    EXPECT_EQ(session.job.SeriesCode, 3);
    EXPECT_EQ(session.dialog.SeriesIndex, 2);
    // No valid address. Cancel neither parses it nor puts the old text back.
    session.dialog.PlcAddressText = "typed";
    const std::string before = Settings();
    PressCancel(session);
    EXPECT_EQ(session.job.SeriesCode, 3);
    EXPECT_EQ(session.dialog.PlcAddressText, "typed");
    EXPECT_EQ(Settings(), before);
    EXPECT_FALSE(session.status.Accepted);

    SelectSeries(session, -1);
    // No selection is stored as series 0, which the checks refuse.
    EXPECT_EQ(session.job.SeriesCode, 0);
    EXPECT_EQ(session.dialog.SeriesIndex, -1);
}

TEST_F(SettingsDialogTest, AcceptWritesThePortTheFieldsAsTypedAndTheMode) {
    OpenPlain();
    // Lower case and a leading zero: the job gets the number C000, the settings keep the text as
    // typed.
    session.dialog.PlcAddressText = "0c000";
    session.dialog.HighVerText = "00c011";
    SelectSeries(session, 0);
    // Position 7 is port 8; OK turns the pressed button into ComPort and the flags.
    SelectPort(session, 7);
    session.job.DownMode = 16;
    // Taken after the opening, which itself stores the file's path in the settings.
    const std::string before = Settings();
    int changes = 0;
    session.OnStateChanged = [&] { ++changes; };

    EXPECT_TRUE(PressOK(session, folder.prompter));

    EXPECT_TRUE(folder.prompter.messages.empty()) << folder.prompter.messages.front();
    EXPECT_EQ(session.job.ComPort, 8);
    EXPECT_EQ(session.job.ComOptionFlags,
              (std::array<bool, 8>{false, false, false, false, false, false, false, true}));
    EXPECT_TRUE(session.status.Accepted);
    EXPECT_GE(changes, 1);
    EXPECT_EQ(session.job.FileLowVer, 1);
    EXPECT_EQ(session.job.FileHighVer, 3);

    // Exactly these writes, in this order, and nothing else.
    std::string expected = before;
    for (const auto& [section, key, value] :
         std::vector<std::array<std::string, 3>>{{"COM", "Port", "8"},
                                                 {"PLC", "PlcAddress", "0c000"},
                                                 {"PLC", "PlcSerial", "1"},
                                                 {"PLC", "LowVerAddress", "C010"},
                                                 {"PLC", "HighVerAddress", "00c011"},
                                                 {"FILE", "FileStartAddress", "C000"},
                                                 {"FILE", "FileEndAddress", "100FF"},
                                                 {"Down", "DownMode", "16"}}) {
        // Applies the expected writes to the old text with the same key file function. The result
        // includes line order, so writing new keys in another order would fail the comparison.
        expected = keyfile::SetValue(expected, section, key, value);
    }
    EXPECT_EQ(Settings(), expected);
}

TEST_F(SettingsDialogTest, WhatOkStoresAsTypedTheNextOpeningReadsAsTheSameNumbers) {
    OpenPlain();
    // Leading zeros are no part of a number, however many the user types.
    session.dialog.PlcAddressText = "00000000c000";
    session.dialog.LowVerText = "0000000000C010";
    session.dialog.FileEndText = "0000000100ff";
    ASSERT_TRUE(PressOK(session, folder.prompter)) << folder.prompter.messages.front();
    ASSERT_EQ(folder.Stored("PLC", "PlcAddress"), "00000000c000");

    // Cleared so that the values checked below must come from the stored texts.
    session.job.PlcAddress = 0;
    session.job.LowVerAddress = 0;
    session.job.FileEndAddress = 0;
    OpenSystemFile(session, session.LastFileName, folder.prompter);
    EXPECT_EQ(session.job.PlcAddress, 0xC000);
    EXPECT_EQ(session.job.LowVerAddress, 0xC010);
    EXPECT_EQ(session.job.FileEndAddress, 0x100FF);
    // The opening shows the number again without its zeros, and the OK below has to accept that
    // form too.
    EXPECT_EQ(session.dialog.PlcAddressText, "C000");
    EXPECT_TRUE(PressOK(session, folder.prompter));
}

TEST_F(SettingsDialogTest, AcceptWithABlockWritesOnlyPortAndMode) {
    // These values differ from those in the block, so writing the block's values over them would
    // show.
    folder.WriteSettings(std::string("[ID]\nExpectedIdCode=") + jobtest::kCodeText +
                         "\n[PLC]\nPlcAddress=AAA00\nPlcSerial=4\nLowVerAddress=1\n"
                         "HighVerAddress=2\n[FILE]\nFileStartAddress=300\nFileEndAddress=4FF\n");
    BlockContent content;
    content.Series = "     QZ1";
    content.PlcAddress = 0xC000;
    content.LowVerAddress = 0xC010;
    content.HighVerAddress = 0xC011;
    content.FileStartAddress = 0xC000;
    content.FileEndAddress = 0x100FF;
    OpenSystemFile(session, folder.File(jobtest::WithBlock(GoodImage(), content)), folder.prompter);
    ASSERT_TRUE(session.job.ParamsFromFile);
    ShowSettingsDialog(session);
    const std::string before = Settings();

    ASSERT_TRUE(PressOK(session, folder.prompter)) << folder.prompter.messages.front();

    // The expected text starts from the old one and gets two changes, which proves that the PLC
    // and FILE entries stay as they were.
    std::string expected = keyfile::SetValue(before, "COM", "Port", "1");
    expected = keyfile::SetValue(expected, "Down", "DownMode", "1");
    EXPECT_EQ(Settings(), expected);
    EXPECT_EQ(folder.Stored("PLC", "PlcAddress"), "AAA00");
    EXPECT_EQ(folder.Stored("FILE", "FileEndAddress"), "4FF");
    EXPECT_TRUE(session.status.Accepted);
}

TEST_F(SettingsDialogTest, RefusalShowsTheTextAndStoresNothing) {
    OpenPlain();
    // A file end must finish in FF. The refused text stays in the field, so the user can correct
    // it.
    session.dialog.FileEndText = "100FE";
    const std::string before = Settings();
    EXPECT_FALSE(PressOK(session, folder.prompter));
    EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{"E-FileEndAddressForamte"});
    EXPECT_EQ(Settings(), before);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_EQ(session.dialog.FileEndText, "100FE");
}

TEST_F(SettingsDialogTest, MissingCodeIsItsOwnBox) {
    // No ID section here, so the fault shows up at OK; the opening before it does not need the
    // code.
    folder.WriteSettings(kStoredJob);
    OpenSystemFile(session, folder.File(GoodImage()), folder.prompter);
    ShowSettingsDialog(session);
    EXPECT_FALSE(PressOK(session, folder.prompter));
    EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{"E-ExpectedIdCodeMissing"});
    // The code never reaches the log, the boxes or the settings.
    EXPECT_EQ(Settings().find("Expected"), std::string::npos);
}

TEST_F(SettingsDialogTest, ASettingsFileThatCannotBeReadIsItsOwnBox) {
    folder.WriteSettings(std::string(kStoredJob) + "[ID]\r\nExpectedIdCode=" + jobtest::kCodeText +
                         "\r\n");
    OpenSystemFile(session, folder.File(GoodImage()), folder.prompter);
    ShowSettingsDialog(session);
    // The code is in there, but nobody can read it.
    const auto path = folder.SettingsFile();
    // The file is replaced after the opening, so this passes only if OK reads the settings again.
    // The path is now a pipe without a writer, which a blocking read would wait on for good.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(PressOK(session, folder.prompter));
    EXPECT_EQ(
        folder.prompter.messages,
        std::vector<std::string>{"E-SettingsUnreadable" + path.string() + "\nnot a regular file"});
}

TEST_F(SettingsDialogTest, RefusedOkWithdrawsTheJobUntilTheNextAcceptedOne) {
    OpenPlain();
    ASSERT_TRUE(PressOK(session, folder.prompter));
    // A copy, taken to compare with after the refusals.
    const Job accepted = session.job;
    // The PLC address and the lowest version parse before the file start is refused.
    session.dialog.PlcAddressText = "D000";
    session.dialog.LowVerText = "C011";
    session.dialog.FileStartText = "zz";
    DialogField refused = DialogField::None;
    EXPECT_FALSE(PressOK(session, folder.prompter, &refused));
    EXPECT_EQ(refused, DialogField::FileStart);
    EXPECT_FALSE(session.status.Accepted);
    // CheckDialog leaves parsed values in the job it is given, even when it refuses. PressOK must
    // keep D000 and C011 out of the session's job, or a refused OK would alter the accepted one.
    EXPECT_EQ(session.job.PlcAddress, accepted.PlcAddress);
    EXPECT_EQ(session.job.LowVerAddress, accepted.LowVerAddress);
    EXPECT_EQ(session.job.FileStartAddress, accepted.FileStartAddress);
    EXPECT_EQ(session.dialog.FileStartText, "zz");
    EXPECT_EQ(folder.Stored("PLC", "PlcAddress"), "C000");
    EXPECT_EQ(folder.prompter.messages, std::vector<std::string>{"E-FileStartAddressErr"});

    // A value that does not parse at all never reaches the job either.
    session.dialog.FileStartText = "C000";
    session.dialog.PlcAddressText = "xyz";
    EXPECT_FALSE(PressOK(session, folder.prompter, &refused));
    EXPECT_EQ(refused, DialogField::PlcAddress);
    EXPECT_EQ(session.job.PlcAddress, accepted.PlcAddress);

    // The low version field still holds C011 from above. Both version addresses now name the same
    // byte, 3, and equal versions are accepted.
    session.dialog.PlcAddressText = "C000";
    ASSERT_TRUE(PressOK(session, folder.prompter, &refused)) << folder.prompter.messages.back();
    EXPECT_EQ(refused, DialogField::None);
    EXPECT_TRUE(session.status.Accepted);
    EXPECT_EQ(session.job.LowVerAddress, 0xC011);
    EXPECT_EQ(session.job.FileLowVer, 3);
    EXPECT_EQ(folder.Stored("PLC", "LowVerAddress"), "C011");
}

TEST_F(SettingsDialogTest, NewFileDisablesDownloadUntilTheNextOk) {
    OpenPlain();
    ASSERT_TRUE(PressOK(session, folder.prompter));
    // The same file with the same content: opening it is enough to require a new OK.
    OpenSystemFile(session, session.LastFileName, folder.prompter);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_TRUE(session.status.FileUsable);
}

}  // namespace
}  // namespace qz
