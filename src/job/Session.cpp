#include "Session.h"

namespace qz {

Session::Session(std::filesystem::path programFolder)
    : ProgramFolder(programFolder),
      settings(programFolder),
      language(programFolder, std::string(kChineseLanguageFile)) {
    job.LanguageFile = language.LanguageFile();
    job.SettingsPath = settings.SettingsPath().string();
}

}  // namespace qz
