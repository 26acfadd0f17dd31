// Where the program finds its settings file and its language files: in its own folder when they
// are there (the portable layout), else in the user's configuration folder and the installed
// data folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qz {

// The folder name below the user's configuration folder and below <prefix>/share.
inline constexpr std::string_view kProgramDataName = "qzdownsys";

// Why the settings file is the one it is.
enum class SettingsOrigin {
    ProgramFolder,  // QZDownSys.ini next to the program
    UserConfig,     // $XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini
    Named,          // named on the command line
};

struct ProgramPaths {
    std::filesystem::path ProgramFolder;
    std::filesystem::path SettingsFile;
    SettingsOrigin Origin = SettingsOrigin::ProgramFolder;
    // Searched in this order for the language files; the program folder comes first.
    std::vector<std::filesystem::path> LanguageFolders;

    // Everything in one folder.
    static ProgramPaths Portable(const std::filesystem::path& folder);

    // The folder that holds the language file `name`: the first one in LanguageFolders that
    // does, else the program folder.
    std::filesystem::path LanguageFolderFor(std::string_view name) const;
};

// What the paths are chosen from; the shells fill it from the running system.
struct PathSources {
    std::filesystem::path ProgramFolder;
    // The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config, as QStandardPaths
    // gives it); empty when unknown, and the settings file then stays in the program folder.
    std::filesystem::path ConfigHome;
    // The installed data folders, searched after the program folder.
    std::vector<std::filesystem::path> DataFolders;
    // A settings file named on the command line; empty for none.
    std::filesystem::path NamedSettingsFile;
};

// The settings file: the named one; else QZDownSys.ini in the program folder when that file
// exists; else the one in the user's configuration folder, whether it exists yet or not.
ProgramPaths ResolveProgramPaths(const PathSources& sources);

// <prefix>/share/qzdownsys as seen from the program folder <prefix>/bin (so a moved or
// DESTDIR-installed tree finds its own files), then the configured prefix's folder.
std::vector<std::filesystem::path> InstalledDataFolders(const std::filesystem::path& programFolder);

}  // namespace qz
