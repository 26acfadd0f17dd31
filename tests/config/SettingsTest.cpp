/*
 * Checks how single settings are read from and written to an INI file, and how their texts become
 * numbers. The SettingsFile fixture gives each test an empty folder; a test puts exact bytes
 * there, goes through Settings, and compares either the value read or the whole file, so that an
 * unwanted change elsewhere in the file shows as well. A missing or empty entry reads as "1", a
 * rule that the switch tests depend on. The tables at the end need no file: they fix which texts
 * the hex and decimal parsers take and which they refuse with nullopt.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/Settings.h"
#include "config/TempFolder.h"

namespace qz {
namespace {

using test::GetFile;
using test::PutFile;
using test::TempFolder;

class SettingsFile : public ::testing::Test {
  protected:
    void Put(std::string_view content) { PutFile(settings.SettingsPath(), content); }
    std::string Bytes() const { return GetFile(settings.SettingsPath()); }

    // Declared before the settings, which take their folder from it; the other order would use the
    // path before it is built.
    TempFolder folder;
    Settings settings{folder.Path()};
};

TEST_F(SettingsFile, LivesInTheProgramFolder) {
    EXPECT_EQ(settings.SettingsPath(), folder.Path() / "QZDownSys.ini");
    EXPECT_FALSE(settings.Present());
    Put("");
    EXPECT_TRUE(settings.Present());
}

TEST_F(SettingsFile, MissingFileReadsOne) {
    EXPECT_EQ(settings.ReadSetting("COM", "Port"), "1");
    EXPECT_EQ(settings.ReadSetting("Language", "Language"), "1");
    EXPECT_FALSE(settings.Present());
}

TEST_F(SettingsFile, ReadRules) {
    // The Nul entry is given with its length because it holds a zero byte, at which a plain C
    // string would end. The literal is split so that \0 and the digit 2 do not merge into one
    // octal escape. Seven bytes leave out its final newline, so this entry also covers a last line
    // without a line end.
    Put("[language]\n"
        "LANGUAGE=chinese\n"
        "[COM]\n"
        "Port =  3  \n"
        "Empty=\n"
        "; Commented=4\n"
        " =5\n"
        "[PATH]\n"
        "InitPath=/home/eng/sys files/QZ2 v3.sys\n"
        "Long=" +
        std::string(200, '7') + "\n" +
        std::string("Nul=4\0"
                    "2\n",
                    7));
    // Sections and keys match in any case, and blanks around key and value are dropped. An empty
    // value, a commented line, an unknown key and a key that exists only in another section all
    // give "1". Of the 200 sevens 127 come back, and the zero byte is skipped, so 4, NUL, 2 reads
    // as "42".
    const struct {
        const char* section;
        const char* key;
        std::string expected;
    } cases[] = {
        {"Language", "Language", "chinese"},
        {"COM", "Port", "3"},
        {"com", "PORT", "3"},
        {"COM", "Empty", "1"},
        {"COM", "Commented", "1"},
        {"COM", "Baud", "1"},
        {"FILE", "Port", "1"},
        // A blank key never reaches the file, so the entry " =5" cannot answer it.
        {"COM", "", "1"},
        {"COM", "   ", "1"},
        {"", "", "1"},
        {"PATH", "InitPath", "/home/eng/sys files/QZ2 v3.sys"},
        {"PATH", "Long", std::string(127, '7')},
        {"PATH", "Nul", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(settings.ReadSetting(c.section, c.key), c.expected);
    }
}

TEST_F(SettingsFile, LanguageKeyWithoutPortKey) {
    Put("[Language]\nLanguage=English\n");
    EXPECT_EQ(settings.ReadSetting("Language", "Language"), "English");
    EXPECT_EQ(settings.ReadSetting("COM", "Port"), "1");
}

// Runs the same calls twice: without a file, where a refused write must not create one, and over
// an existing file, which must keep every byte.
TEST_F(SettingsFile, BlankArgumentsWriteNothing) {
    const struct {
        const char *section, *key, *value;
    } cases[] = {
        {"COM", "Port", ""}, {"COM", "Port", "  \t "}, {"COM", "", "3"},
        {"COM", "  ", "3"},  {"", "Port", "3"},        {" ", "Port", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.section + "] [" + c.key + "] [" + c.value + "]");
        EXPECT_FALSE(settings.WriteSetting(c.section, c.key, c.value));
        EXPECT_FALSE(settings.Present());
    }
    const std::string before = "[COM]\r\nPort=2\r\n";
    Put(before);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.section + "] [" + c.key + "] [" + c.value + "]");
        EXPECT_FALSE(settings.WriteSetting(c.section, c.key, c.value));
        EXPECT_EQ(Bytes(), before);
    }
}

TEST_F(SettingsFile, FirstWriteCreatesJustThatSectionAndEntry) {
    EXPECT_TRUE(settings.WriteSetting("PLC", "PlcAddress", "C000"));
    // A new file gets plain \n line ends; the hand-edited file in the next test keeps its \r\n.
    EXPECT_EQ(Bytes(), "[PLC]\nPlcAddress=C000\n");
    EXPECT_EQ(settings.ReadSetting("PLC", "PlcAddress"), "C000");
}

TEST_F(SettingsFile, WritesOfADialogConfirmationKeepAHandEditedFile) {
    const std::string head =
        "; written by hand\r\n[Language]\r\nLanguage=chinese\r\n\r\n[COM]\r\nPort=1\r\n";
    const std::string tail = "\r\n[ID]\r\nID1=A5\r\nID2=5A\r\n";
    Put(head + tail);
    EXPECT_TRUE(settings.WriteSetting("COM", "Port", "4"));
    EXPECT_TRUE(settings.WriteSetting("Down", "DownMode", "0"));
    EXPECT_TRUE(settings.WriteSetting("PLC", "PlcAddress", "C000"));
    EXPECT_TRUE(settings.WriteSetting("PLC", "PlcSerial", "2"));
    EXPECT_TRUE(settings.WriteSetting("COM", "Port", "5"));
    // Port is replaced where it stands, so the comment, the blank lines and the [ID] section stay
    // as they were. Sections that did not exist go to the end in the order of their first write,
    // and PlcSerial joins the [PLC] section that the write before it made.
    EXPECT_EQ(Bytes(),
              "; written by hand\r\n[Language]\r\nLanguage=chinese\r\n\r\n[COM]\r\nPort=5\r\n" +
                  tail + "[Down]\r\nDownMode=0\r\n[PLC]\r\nPlcAddress=C000\r\nPlcSerial=2\r\n");
    EXPECT_EQ(settings.ReadSetting("COM", "Port"), "5");
    EXPECT_EQ(settings.ReadSetting("ID", "ID2"), "5A");
}

TEST_F(SettingsFile, WriteThatCannotReachTheFolderAnswersNo) {
    // The folder itself is missing, and a write does not create it here: it answers false, and
    // reading still gives the default.
    const Settings nowhere(folder.Path() / "missing");
    EXPECT_FALSE(nowhere.WriteSetting("COM", "Port", "1"));
    EXPECT_EQ(nowhere.ReadSetting("COM", "Port"), "1");
}

TEST_F(SettingsFile, WritingTheSameValueTwiceGivesTheSameFile) {
    Put("[COM]\r\nPort=1\r\n");
    // ReadRules shows that bare blanks around a value are dropped, so the second value would lose
    // its own if it were stored as a plain copy. Blanks and quotes have to survive the round trip,
    // and a repeated write must not add another layer of protection.
    for (const char* value : {"3", " /home/a b.sys ", "\"quoted\""}) {
        ASSERT_TRUE(settings.WriteSetting("PATH", "InitPath", value));
        const std::string once = Bytes();
        ASSERT_TRUE(settings.WriteSetting("PATH", "InitPath", value));
        EXPECT_EQ(Bytes(), once) << value;
        EXPECT_EQ(settings.ReadSetting("PATH", "InitPath"), value);
    }
}

TEST_F(SettingsFile, AFileThatCannotBeReadSaysSo) {
    EXPECT_EQ(settings.ReadProblem(), "");  // none at all is no problem
    Put("[COM]\nPort=3\n");
    EXPECT_EQ(settings.ReadProblem(), "");
    std::filesystem::remove(settings.SettingsPath());
    std::filesystem::create_directory(settings.SettingsPath());
    // Only some text is asked for when a folder is in the file's place; the wording is left open.
    EXPECT_NE(settings.ReadProblem(), "");
    std::filesystem::remove(settings.SettingsPath());
    // A pipe without a writer would block an ordinary open for reading, so both calls below have
    // to return without waiting on it.
    ASSERT_EQ(::mkfifo(settings.SettingsPath().c_str(), 0600), 0);
    EXPECT_EQ(settings.ReadProblem(), "not a regular file");
    EXPECT_EQ(settings.ReadSetting("COM", "Port"), "1");
}

TEST_F(SettingsFile, ValueTooLongIsAValueTheReaderCuts) {
    // The slash counts too: 1 + 126 = 127 bytes still fit, and 1 + 127 = 128 are one too many.
    Put("[COM]\nDevice1=/" + std::string(126, 'd') + "\nDevice2=/" + std::string(127, 'd') +
        "\nDevice3=\n");
    EXPECT_FALSE(settings.ValueTooLong("COM", "Device1"));  // 127 bytes: whole
    EXPECT_TRUE(settings.ValueTooLong("COM", "Device2"));   // 128 bytes: cut
    EXPECT_EQ(settings.ReadSetting("COM", "Device2").size(), 127u);
    EXPECT_FALSE(settings.ValueTooLong("COM", "Device3"));
    EXPECT_FALSE(settings.ValueTooLong("COM", "Device4"));
}

// ReadSetting answers "1" for a missing or empty entry, so a switch read from that answer alone
// would be on by default. These rows require an entry that really holds the one: C is empty and G
// is missing, and both are off.
TEST_F(SettingsFile, SwitchesAreOnOnlyForAStoredOne) {
    EXPECT_FALSE(ReadSwitch(settings, "Down", "FastLink"));  // no file
    // Storing "off" where nothing was ever stored leaves the folder as it was.
    StoreSwitch(settings, "Down", "FastLink", false);
    EXPECT_FALSE(settings.Present());

    // After trimming, the text has to be exactly "1"; F=01 is off although its number is one.
    Put("[Down]\r\nA=1\r\nB= 1 \r\nC=\r\nD=0\r\nE=yes\r\nF=01\r\n");
    const std::pair<const char*, bool> cases[] = {{"A", true},  {"B", true},  {"C", false},
                                                  {"D", false}, {"E", false}, {"F", false},
                                                  {"G", false}};
    for (const auto& [key, on] : cases) EXPECT_EQ(ReadSwitch(settings, "Down", key), on) << key;

    const std::string before = Bytes();
    // A is already on and E already counts as off, so neither call may touch the file, and E keeps
    // its "yes". Only a change of state is written, as the two calls further down do.
    StoreSwitch(settings, "Down", "A", true);
    StoreSwitch(settings, "Down", "E", false);
    EXPECT_EQ(Bytes(), before);
    StoreSwitch(settings, "Down", "A", false);
    StoreSwitch(settings, "Down", "G", true);
    EXPECT_FALSE(ReadSwitch(settings, "Down", "A"));
    EXPECT_TRUE(ReadSwitch(settings, "Down", "G"));
    EXPECT_EQ(settings.ReadSetting("Down", "A"), "0");
}

// At most eight digits are taken and the result has to fit a signed 32-bit integer: 7FFFFFFF is
// the largest, 80000000 is refused, and so is 000000001, whose nine digits would only make 1.
// Signs, prefixes and blanks are not skipped.
TEST(SettingsValueForms, HexValue) {
    const struct {
        const char* text;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"0", 0},
        {"C000", 0xC000},
        {"c0ff", 0xC0FF},
        {"000000FF", 0xFF},
        {"7FFFFFFF", 0x7FFFFFFF},
        {"80000000", std::nullopt},
        {"FFFFFFFF", std::nullopt},
        {"000000001", std::nullopt},
        {"", std::nullopt},
        {"1G", std::nullopt},
        {"0x10", std::nullopt},
        {"&H10", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 10", std::nullopt},
        {"10 ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseHexValue(c.text), c.expected);
    }
}

// Here the value sets the limit and not the length: 0003 gives 3, while 256 is refused. The long
// row of nines makes sure that an overflow is refused and does not wrap round into the range of a
// byte.
TEST(SettingsValueForms, DecimalByte) {
    const struct {
        const char* text;
        std::optional<std::uint8_t> expected;
    } cases[] = {
        {"0", 0},
        {"1", 1},
        {"8", 8},
        {"255", 255},
        {"0003", 3},
        {"256", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"3a", std::nullopt},
        {"-1", std::nullopt},
        {" 3", std::nullopt},
        {"FF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDecimalByte(c.text), c.expected);
    }
}

// One or two digits, no more: 00A is refused although its value would fit, unlike 0003 in the
// decimal form.
TEST(SettingsValueForms, HexByte) {
    const struct {
        const char* text;
        std::optional<std::uint8_t> expected;
    } cases[] = {
        {"0", 0},
        {"A5", 0xA5},
        {"ff", 0xFF},
        {"0A", 0x0A},
        {"7", 7},
        {"100", std::nullopt},
        {"00A", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"1 ", std::nullopt},
        {"0x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseHexByte(c.text), c.expected);
    }
}

}  // namespace
}  // namespace qz
