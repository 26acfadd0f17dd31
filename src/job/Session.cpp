/*
 * Builds a session from a program folder or from ready-made paths, the first form delegating to
 * the second.
 */
#include "Session.h"

#include <utility>

namespace qz {

Session::Session(std::filesystem::path programFolder)
    : Session(ProgramPaths::Portable(programFolder)) {}

// ProgramFolder is declared before Paths, so it is copied before `paths` is moved from.
Session::Session(ProgramPaths paths)
    : ProgramFolder(paths.ProgramFolder),
      Paths(std::move(paths)),
      settings(Settings::AtFile(Paths.SettingsFile, Paths.Origin == SettingsOrigin::UserConfig)),
      language(ProgramFolder, std::string(kChineseLanguageFile)) {
    job.LanguageFile = language.LanguageFile();
    job.SettingsPath = settings.SettingsPath().string();
}

}  // namespace qz
