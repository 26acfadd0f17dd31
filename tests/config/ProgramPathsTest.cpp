/*
 * Checks where the program finds its settings and language files, and with what permissions a
 * settings file is written. A set of path sources goes into ResolveProgramPaths, and the chosen
 * file, its origin and the language folders are compared with a layout built under a TempFolder.
 * The last tests write through Settings::AtFile and look at the mode on disk: a new file and its
 * folder are private, while an existing file keeps the mode it had.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/ProgramPaths.h"
#include "config/Settings.h"
#include "config/TempFolder.h"

namespace qz {
namespace {

using test::GetFile;
using test::PutFile;
using test::TempFolder;

enum class Where { ProgramFolder, UserConfig, Named };

// One layout of the table. With configHomeKnown false the user's folder is handed over as an empty
// path, and the program folder is then expected even though no settings file lies there.
struct SettingsCase {
    const char* name;
    bool fileNextToProgram;
    bool configHomeKnown;
    bool named;
    Where expected;
};

class SettingsLocation : public ::testing::TestWithParam<SettingsCase> {
  protected:
    // Has to stay ahead of the three paths below: they are initialized from it, and members are
    // built in the order of their declaration.
    TempFolder root;
    std::filesystem::path bin = root.Path() / "bin";
    std::filesystem::path config = root.Path() / "config";
    std::filesystem::path station = root.Path() / "station-4.ini";
};

TEST_P(SettingsLocation, NamedThenNextToTheProgramThenTheUsersFolder) {
    const SettingsCase& c = GetParam();
    std::filesystem::create_directories(bin);
    // The file is left empty, so its presence alone and not its content makes the program folder
    // win.
    if (c.fileNextToProgram) PutFile(bin / "QZDownSys.ini", "");
    PathSources sources{bin, c.configHomeKnown ? config : std::filesystem::path(), {}, {}};
    if (c.named) sources.NamedSettingsFile = station;

    const ProgramPaths paths = ResolveProgramPaths(sources);

    switch (c.expected) {
        case Where::ProgramFolder:
            EXPECT_EQ(paths.SettingsFile, bin / "QZDownSys.ini");
            EXPECT_EQ(paths.Origin, SettingsOrigin::ProgramFolder);
            break;
        case Where::UserConfig:
            EXPECT_EQ(paths.SettingsFile, config / "qzdownsys" / "QZDownSys.ini");
            EXPECT_EQ(paths.Origin, SettingsOrigin::UserConfig);
            break;
        case Where::Named:
            EXPECT_EQ(paths.SettingsFile, station);
            EXPECT_EQ(paths.Origin, SettingsOrigin::Named);
            break;
    }
    // Choosing never makes a file or folder.
    EXPECT_FALSE(std::filesystem::exists(config));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SettingsLocation,
    ::testing::Values(SettingsCase{"PortableFolder", true, true, false, Where::ProgramFolder},
                      SettingsCase{"Installed", false, true, false, Where::UserConfig},
                      SettingsCase{"NoUserFolderKnown", false, false, false, Where::ProgramFolder},
                      SettingsCase{"NamedBeatsPortable", true, true, true, Where::Named},
                      SettingsCase{"NamedBeatsUserFolder", false, true, true, Where::Named}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageLocation, FirstFolderHoldingTheFileElseTheProgramFolder) {
    TempFolder root;
    const auto bin = root.Path() / "bin";
    const auto data = root.Path() / "share" / "qzdownsys";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(data);
    PutFile(bin / "QZDownSysCof(E).ini", "");
    PutFile(data / "QZDownSysCof(E).ini", "");
    PutFile(data / "QZDownSysCof(C).ini", "");
    // The same folder twice, once by another spelling, is searched once.
    const ProgramPaths paths =
        ResolveProgramPaths({bin, {}, {bin / ".", data, data / "x" / ".."}, {}});

    EXPECT_EQ(paths.LanguageFolders, (std::vector<std::filesystem::path>{bin, data}));
    // Both folders hold this file, so the earlier one wins. The next file is in the second folder
    // alone, and one found in neither falls back to the program folder.
    EXPECT_EQ(paths.LanguageFolderFor("QZDownSysCof(E).ini"), bin);
    EXPECT_EQ(paths.LanguageFolderFor("QZDownSysCof(C).ini"), data);
    EXPECT_EQ(paths.LanguageFolderFor("other.ini"), bin);
}

TEST(LanguageLocation, InstalledFolderSeenFromTheProgramFolder) {
    const auto folders = InstalledDataFolders("/opt/qz/bin");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), std::filesystem::path("/opt/qz/share/qzdownsys"));
}

// Gives the permission bits, or 0 when the path cannot be looked at, so that a missing file fails
// the comparisons with 0600 and 0700.
mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type: a regular file with mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

TEST(SettingsInTheUsersFolder, FirstWriteMakesAPrivateFileAndItsFolder) {
    TempFolder root;
    const auto file = root.Path() / "config" / "qzdownsys" / "QZDownSys.ini";
    const Settings settings = Settings::AtFile(file, true);
    // A value that cannot be stored leaves nothing behind that would count as a settings file.
    EXPECT_FALSE(settings.WriteSetting("COM", "Port", "1\n2"));
    EXPECT_FALSE(std::filesystem::exists(file));

    // Neither config nor qzdownsys exists at this point, so the write has to make the folders too.
    ASSERT_TRUE(settings.WriteSetting("PLC", "PlcAddress", "C000"));
    EXPECT_EQ(GetFile(file), "[PLC]\nPlcAddress=C000\n");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
    // Later writes replace the file and keep it private.
    ASSERT_TRUE(settings.WriteSetting("COM", "Port", "2"));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(settings.ReadSetting("COM", "Port"), "2");
}

TEST(SettingsInTheUsersFolder, AFileThereKeepsItsMode) {
    TempFolder root;
    const auto file = root.Path() / "QZDownSys.ini";
    PutFile(file, "[COM]\nPort=1\n");
    ::chmod(file.c_str(), 0640);
    // 0640 differs from the 0600 of a new file, so a rewrite that put a fresh file in place
    // without carrying the mode over would show here.
    ASSERT_TRUE(Settings::AtFile(file, true).WriteSetting("COM", "Port", "4"));
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(GetFile(file), "[COM]\nPort=4\n");
}

}  // namespace
}  // namespace qz
