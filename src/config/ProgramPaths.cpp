/*
 * Chooses the settings file and the ordered list of folders searched for language files. Resolving
 * starts from the portable layout, appends the data folders, then replaces the settings path if
 * another file was named or the program folder holds none. The disk is only asked whether a
 * regular file exists; nothing is created or read.
 */
#include "config/ProgramPaths.h"

#include <algorithm>
#include <system_error>

#include "config/Settings.h"

#ifndef QZ_DATADIR_FROM_BINDIR
#define QZ_DATADIR_FROM_BINDIR "../share/qzdownsys"
#endif
#ifndef QZ_FULL_DATADIR
#define QZ_FULL_DATADIR "/usr/local/share/qzdownsys"
#endif

namespace qz {
namespace {

// The error_code overload does not throw, so a path that cannot be examined counts as no file.
bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// One spelling per folder: "bin/./" and "bin" are the same.
std::filesystem::path NormalFolder(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    // A trailing slash leaves an empty last element: "bin/" becomes "bin" through parent_path. The
    // root "/" has no relative part and stays.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

void AddFolder(std::vector<std::filesystem::path>& folders, const std::filesystem::path& given) {
    std::filesystem::path folder = NormalFolder(given);
    // Folders compare by spelling, links unresolved; a repeat keeps its earlier, higher-priority
    // place.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(std::move(folder));
}

}  // namespace

ProgramPaths ProgramPaths::Portable(const std::filesystem::path& folder) {
    ProgramPaths paths;
    paths.ProgramFolder = folder;
    paths.SettingsFile = folder / kSettingsFileName;
    paths.Origin = SettingsOrigin::ProgramFolder;
    paths.LanguageFolders = {NormalFolder(folder)};
    return paths;
}

std::filesystem::path ProgramPaths::LanguageFolderFor(std::string_view name) const {
    for (const std::filesystem::path& folder : LanguageFolders) {
        if (IsFile(folder / name)) return folder;
    }
    return ProgramFolder;
}

ProgramPaths ResolveProgramPaths(const PathSources& sources) {
    ProgramPaths paths = ProgramPaths::Portable(sources.ProgramFolder);
    for (const std::filesystem::path& folder : sources.DataFolders) {
        AddFolder(paths.LanguageFolders, folder);
    }
    if (!sources.NamedSettingsFile.empty()) {
        paths.SettingsFile = sources.NamedSettingsFile;
        paths.Origin = SettingsOrigin::Named;
    } else if (!IsFile(paths.SettingsFile) && !sources.ConfigHome.empty()) {
        paths.SettingsFile = sources.ConfigHome / kProgramDataName / kSettingsFileName;
        paths.Origin = SettingsOrigin::UserConfig;
    }
    return paths;
}

std::vector<std::filesystem::path> InstalledDataFolders(
    const std::filesystem::path& programFolder) {
    std::vector<std::filesystem::path> folders;
    // From "/usr/local/bin" the default gives "/usr/local/share/qzdownsys", the same as the
    // default full path, so the list then holds one folder.
    AddFolder(folders, programFolder / QZ_DATADIR_FROM_BINDIR);
    AddFolder(folders, QZ_FULL_DATADIR);
    return folders;
}

}  // namespace qz
