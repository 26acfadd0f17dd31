/*
 * Runs StartUp on a session whose files were laid out beforehand and checks what it leaves there:
 * the job's settings, the window texts, the first log line and the warnings given to the prompter.
 * The files have to be in place before the call, because the settings and the language file are
 * read while it runs. Most tests share a fixture that pairs one program folder with its session.
 * Tests of other layouts build a Session of their own from ResolveProgramPaths, which lets
 * program, settings and data folders differ. The texts of each language file carry a prefix, so a
 * caption shows which file it came from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "JobFixture.h"
#include "job/StartUp.h"

namespace qz {
namespace {

class StartUpTest : public ::testing::Test {
  protected:
    // The session reference binds into this object, so folder has to be declared first: members
    // are initialised in declaration order. GoogleTest builds a new fixture for each test, so no
    // session state passes from one test to the next.
    jobtest::ProgramFolder folder;
    Session& session = folder.session;
};

TEST_F(StartUpTest, WithoutSettingsTheChineseTextsAndNoPort) {
    // The session is first filled with values that differ from the expected ones. Without this the
    // checks below could pass on defaults although StartUp had reset nothing.
    session.job.ComOptionFlags.fill(true);
    session.job.DownMode = 7;
    session.job.ComPortChecked = true;
    session.status = JobStatus{"earlier.sys", true, true};
    int changes = 0;
    // The callback refers to the local counter while the session belongs to the fixture, so it may
    // be called only as long as this body runs.
    session.OnStateChanged = [&] { ++changes; };

    StartUp(session, folder.prompter);

    EXPECT_TRUE(folder.prompter.messages.empty());
    EXPECT_EQ(session.job.LanguageFile, kChineseLanguageFile);
    EXPECT_TRUE(session.language.IsChinese());
    EXPECT_EQ(session.job.ComPort, 0);
    // A value-initialised array is all false, which goes with port 0: no port is chosen, so no
    // port option is marked.
    EXPECT_EQ(session.job.ComOptionFlags, (std::array<bool, 8>{}));
    EXPECT_EQ(session.job.DownMode, 1);
    EXPECT_FALSE(session.job.ComPortChecked);
    EXPECT_EQ(session.job.SettingsPath, folder.SettingsFile().string());
    EXPECT_EQ(session.InitPath, "");
    EXPECT_EQ(session.frmMain.satrtDown, "C-satrtDown");
    EXPECT_EQ(session.frmMain.frmMainCaption, "C-frmMainCaption");
    EXPECT_EQ(session.status.OpenedFileName, "");
    EXPECT_FALSE(session.status.FileUsable);
    EXPECT_FALSE(session.status.Accepted);
    EXPECT_EQ(session.frmMain.memFileOpenCaption, "C-memFileOpenCaption");
    EXPECT_EQ(session.log.Count(), 1);
    // The prefix shows that the line was written with the loaded texts, so the language file has
    // to be read before the first log entry.
    EXPECT_EQ(session.log.Text(), "C-QZSeriesPLCDownLoadProgramme\r\n");
    // A lower bound, so StartUp may report its changes one by one or together; it must not stay
    // silent.
    EXPECT_GE(changes, 1);
    // The start reads the settings file but never creates it.
    EXPECT_FALSE(std::filesystem::exists(folder.SettingsFile()));
}

// The settings string is the whole content of the settings file, and chinese is the choice
// expected from it.
struct LanguageCase {
    std::string settings;
    bool chinese;
};

class StartUpLanguage : public StartUpTest, public ::testing::WithParamInterface<LanguageCase> {};

// The choice is checked in three places that must agree: the language object, the file name kept
// in the job, and the texts themselves, whose prefix is C- or E-.
TEST_P(StartUpLanguage, ChineseOnlyForTheExactWord) {
    folder.WriteSettings(GetParam().settings);
    StartUp(session, folder.prompter);
    const std::string prefix = GetParam().chinese ? "C-" : "E-";
    EXPECT_EQ(session.language.IsChinese(), GetParam().chinese);
    EXPECT_EQ(session.job.LanguageFile,
              GetParam().chinese ? kChineseLanguageFile : kEnglishLanguageFile);
    EXPECT_EQ(session.frmMain.frmMainCaption, prefix + "frmMainCaption");
    EXPECT_EQ(session.log.Text(), prefix + "QZSeriesPLCDownLoadProgramme\r\n");
}

// The comparison is case-sensitive, so "Chinese" selects English. The last two cases have a
// settings file without a Language key and also give English, whereas no settings file at all
// gives Chinese, as the first test shows.
INSTANTIATE_TEST_SUITE_P(Settings, StartUpLanguage,
                         ::testing::Values(LanguageCase{"[Language]\nLanguage=chinese\n", true},
                                           LanguageCase{"[Language]\nLanguage=Chinese\n", false},
                                           LanguageCase{"[Language]\nLanguage=english\n", false},
                                           LanguageCase{"[COM]\nPort=2\n", false},
                                           LanguageCase{"", false}));

// Comparing the whole vector also proves that there is one warning and no second. The expected
// text ends after a single folder, so it relies on the fixture's session searching just that one.
TEST_F(StartUpTest, MissingLanguageFileWarnsOnceAndTextsRead1) {
    folder.RemoveLanguage(kChineseLanguageFile);
    StartUp(session, folder.prompter);
    // The classic words, then the file's name and the folders searched.
    ASSERT_EQ(folder.prompter.messages,
              std::vector<std::string>{"Can not find QZDownSysCof.ini\nQZDownSysCof(C).ini: not in "
                                       "any of these folders: " +
                                       session.Paths.LanguageFolders.front().string()});
    EXPECT_EQ(session.frmMain.frmMainCaption, "1");
    EXPECT_EQ(session.frmMain.satrtDown, "1");
    EXPECT_EQ(session.frmMain.memDownSetCaption, "1");
    EXPECT_EQ(session.log.Text(), "1\r\n");
    // A text that this program added reads in English rather than as "1" and its details.
    EXPECT_TRUE(session.frmMain.IdentityPageOutsideRange.starts_with("The download range"));
}

// A language file that is there but gives no texts: one box that names it and says what is wrong;
// the start goes on with the texts it gives.
struct UnusableCase {
    // Becomes the suffix of the test's name, so it has to be unique within the suite and made of
    // letters and digits.
    const char* name;
    // Puts the unusable object at the path it is given; nothing exists there when it is called.
    std::function<void(const std::filesystem::path&)> make;
    // The exact reason expected in parentheses at the end of the warning.
    const char* why;
    const char* caption;  // the window title that the file gives
};

class StartUpUnusableLanguage : public StartUpTest,
                                public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(StartUpUnusableLanguage, OneWarningNamingTheFile) {
    const auto path = folder.dir.path() / std::string(kEnglishLanguageFile);
    // The fixture's own file has to go first, because mkfifo and create_directory cannot make
    // their object where a regular file already stands.
    std::filesystem::remove(path);
    GetParam().make(path);
    // English is chosen so that the file just replaced is the one StartUp reads; the Chinese file
    // stays as it was.
    folder.WriteSettings("[Language]\nLanguage=english\n");
    StartUp(session, folder.prompter);
    ASSERT_EQ(folder.prompter.messages.size(), 1u);
    EXPECT_EQ(folder.prompter.messages[0],
              "The language file cannot be used, the program's texts read as 1: " + path.string() +
                  " (" + GetParam().why + ")");
    EXPECT_EQ(session.frmMain.frmMainCaption, GetParam().caption);
    EXPECT_EQ(session.log.Count(), 1);
}

// A warning does not discard the texts that can be read. With only [FRMMAIN] present the caption
// is still "Title"; in the cases without that section it falls back to "1". The pipe has no
// writer, so a blocking open for reading would hang the test instead of failing it.
INSTANTIATE_TEST_SUITE_P(
    Files, StartUpUnusableLanguage,
    ::testing::Values(
        UnusableCase{"Empty", [](const auto& p) { jobtest::WriteText(p, ""); }, "the file is empty",
                     "1"},
        UnusableCase{"Corrupt",
                     [](const auto& p) {
                         // The length is given because the literal holds a zero byte: built from
                         // the bare pointer, the string would end after three bytes instead of 16.
                         jobtest::WriteText(p,
                                            std::string("\x1F\x8B\x08\0garbage=1\n\xFF\xFE", 16));
                     },
                     "no [FRMMAIN] and no [COMFRM] section", "1"},
        UnusableCase{
            "DialogSectionMissing",
            [](const auto& p) { jobtest::WriteText(p, "[FRMMAIN]\r\nfrmMainCaption=Title\r\n"); },
            "no [COMFRM] section", "Title"},
        UnusableCase{"MainSectionMissing",
                     [](const auto& p) { jobtest::WriteText(p, "[COMFRM]\r\nHex=H\r\n"); },
                     "no [FRMMAIN] section", "1"},
        UnusableCase{"Folder", [](const auto& p) { std::filesystem::create_directory(p); },
                     "a folder, not a file", "1"},
        UnusableCase{"Pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     "not a regular file", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The name exists in the program folder but is a directory, so a search that tests only for
// existence would stop there. The D- prefix proves that the file of the data folder was read, and
// no warning may appear.
TEST_F(StartUpTest, AFolderInTheProgramFolderGivesWayToTheInstalledFile) {
    jobtest::TempDir data;
    jobtest::WriteText(data.path() / std::string(kChineseLanguageFile),
                       jobtest::LanguageFileText("D-"));
    folder.RemoveLanguage(kChineseLanguageFile);
    std::filesystem::create_directory(folder.dir.path() / std::string(kChineseLanguageFile));
    // The third group lists the data folders, which are searched after the program folder. No
    // settings file is written, so the Chinese file is the one looked for.
    Session installed(ResolveProgramPaths({folder.dir.path(), {}, {data.path()}, {}}));
    StartUp(installed, folder.prompter);
    EXPECT_TRUE(folder.prompter.messages.empty());
    EXPECT_EQ(installed.frmMain.frmMainCaption, "D-frmMainCaption");
}

// The Chinese file is still there but must not stand in for the chosen one: the caption reads "1",
// not the Chinese text.
TEST_F(StartUpTest, MissingEnglishFileWarnsWhenEnglishIsChosen) {
    folder.RemoveLanguage(kEnglishLanguageFile);
    folder.WriteSettings("[Language]\nLanguage=english\n");
    StartUp(session, folder.prompter);
    EXPECT_EQ(folder.prompter.messages.size(), 1u);
    EXPECT_EQ(session.frmMain.frmMainCaption, "1");
}

// The settings are appended to a [Language] section, so the file exists in each case. Port 0 means
// that no port is chosen.
struct StoredCase {
    std::string settings;
    std::uint8_t port;
    std::int32_t downMode;
};

class StartUpStored : public StartUpTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StartUpStored, PortAndModeFromTheSettings) {
    folder.WriteSettings("[Language]\nLanguage=english\n" + GetParam().settings);
    StartUp(session, folder.prompter);
    EXPECT_EQ(session.job.ComPort, GetParam().port) << GetParam().settings;
    std::array<bool, 8> flags{};
    // Ports count from 1 and flags from 0: port 3 sets flags[2], port 8 sets flags[7]. Port 0 has
    // to be left out because its index would be -1.
    if (GetParam().port != 0) flags[GetParam().port - 1] = true;
    EXPECT_EQ(session.job.ComOptionFlags, flags) << GetParam().settings;
    EXPECT_EQ(session.job.DownMode, GetParam().downMode) << GetParam().settings;
}

// Ports 1 to 8 are accepted and everything else gives 0. The value 300 does not fit the 8-bit
// field, and the expected result is 0, not the wrapped 44. DownMode "10" is 16 in hexadecimal and
// so no mode, while "00" is 0; the nine-digit value exceeds 32 bits and also ends as 1.
INSTANTIATE_TEST_SUITE_P(
    Values, StartUpStored,
    ::testing::Values(
        // A missing or empty key reads as "1".
        StoredCase{"", 1, 1}, StoredCase{"[COM]\nPort=\n", 1, 1},
        StoredCase{"[COM]\nPort=3\n[Down]\nDownMode=1\n", 3, 1},
        StoredCase{"[COM]\nPort=8\n[Down]\nDownMode=0\n", 8, 0},
        StoredCase{"[COM]\nPort=0\n", 0, 1}, StoredCase{"[COM]\nPort=9\n", 0, 1},
        StoredCase{"[COM]\nPort=255\n", 0, 1}, StoredCase{"[COM]\nPort=300\n", 0, 1},
        StoredCase{"[COM]\nPort=COM3\n", 0, 1}, StoredCase{"[COM]\nPort=-1\n", 0, 1},
        // DownMode is read as hexadecimal; only 0 and 1 are modes, anything else is the
        // normal download.
        StoredCase{"[Down]\nDownMode=10\n", 1, 1}, StoredCase{"[Down]\nDownMode=2\n", 1, 1},
        StoredCase{"[Down]\nDownMode=FFFFFFF\n", 1, 1}, StoredCase{"[Down]\nDownMode=00\n", 1, 0},
        StoredCase{"[Down]\nDownMode=zz\n", 1, 1},
        StoredCase{"[Down]\nDownMode=123456789\n", 1, 1}));

TEST_F(StartUpTest, DialogFolderFromTheSettings) {
    folder.WriteSettings("[PATH]\nInitPath=/srv/firmware/qz2.sys\n");
    StartUp(session, folder.prompter);
    // The value is kept whole, file name included, although the test creates no such path.
    EXPECT_EQ(session.InitPath, "/srv/firmware/qz2.sys");
}

// An installed program: bin/ beside share/qzdownsys, the settings in the user's folder.
struct InstalledCase {
    const char* name;
    bool languageInProgramFolder;
    bool languageInDataFolder;
    // P- stands for the file of the program folder, D- for that of the data folder, and a bare "1"
    // for no file found.
    const char* expectedTitle;
};

class StartUpInstalled : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(StartUpInstalled, LanguageFileFromTheFirstFolderThatHoldsIt) {
    jobtest::TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto data = dir.path() / "share" / "qzdownsys";
    const auto config = dir.path() / "config";
    std::filesystem::create_directories(bin);
    // The data folder exists in every layout, even without a language file, so the search has to
    // look for the file and not merely for the folder.
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(config / "qzdownsys");
    const std::string name(kEnglishLanguageFile);
    if (GetParam().languageInProgramFolder)
        jobtest::WriteText(bin / name, jobtest::LanguageFileText("P-"));
    if (GetParam().languageInDataFolder)
        jobtest::WriteText(data / name, jobtest::LanguageFileText("D-"));
    // English is chosen by the settings file in the user's folder.
    jobtest::WriteText(config / "qzdownsys" / std::string(kSettingsFileName),
                       "[Language]\nLanguage=english\n[COM]\nPort=3\n");

    // The plain config folder is passed although the settings lie in its qzdownsys subfolder, so
    // the resolving step has to add that part.
    Session session(ResolveProgramPaths({bin, config, {data}, {}}));
    jobtest::RecordingPrompter prompter;
    StartUp(session, prompter);

    // Port 3 proves that the settings file was found: without one the port would be 0, and with
    // the key missing it would be 1.
    EXPECT_EQ(session.job.ComPort, 3);
    EXPECT_EQ(session.frmMain.frmMainCaption, GetParam().expectedTitle);
    const bool found = GetParam().languageInProgramFolder || GetParam().languageInDataFolder;
    EXPECT_EQ(prompter.messages.size(), found ? 0u : 1u);
    // Not found anywhere: the program folder is named, as before.
    EXPECT_EQ(session.language.FilePath().parent_path(),
              GetParam().languageInProgramFolder || !found ? bin : data);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StartUpInstalled,
    ::testing::Values(InstalledCase{"ProgramFolderFirst", true, true, "P-frmMainCaption"},
                      InstalledCase{"DataFolder", false, true, "D-frmMainCaption"},
                      InstalledCase{"Neither", false, false, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz
