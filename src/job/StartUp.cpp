#include "StartUp.h"

#include "config/Text.h"

namespace qz {

std::string LanguageFileWarning(const LanguageFileCheck& check,
                                const std::vector<std::filesystem::path>& folders,
                                std::string_view name, const FrmMainTexts& texts) {
    switch (check.Result) {
        case LanguageFileCheck::Kind::Usable:
            return {};
        case LanguageFileCheck::Kind::Missing: {
            std::string list;
            for (const std::filesystem::path& folder : folders)
                list += (list.empty() ? "" : ", ") + folder.string();
            return std::string(kLanguageFileMissingText) + "\n" + std::string(name) + ": " +
                   texts.LanguageFileNotFound + list;
        }
        case LanguageFileCheck::Kind::NotRegular:
        case LanguageFileCheck::Kind::Unreadable:
        case LanguageFileCheck::Kind::Unusable:
            break;
    }
    return texts.LanguageFileUnusable + check.Path.string() + " (" + check.Why + ")";
}

void StartUp(Session& session, Prompter& prompter) {
    Job& job = session.job;
    job.ComOptionFlags.fill(false);

    const bool settingsPresent = session.settings.Present();
    std::string languageFile(kChineseLanguageFile);
    if (settingsPresent && session.settings.ReadSetting("Language", "Language") != "chinese") {
        languageFile = std::string(kEnglishLanguageFile);
    }
    job.LanguageFile = languageFile;
    session.language = Language(session.Paths.LanguageFolderFor(languageFile), languageFile);
    session.frmMain = FrmMainReadLanguageInitFile(session.language);

    // One box, before the window shows: its words are the added texts, which read in English
    // when the file cannot give them.
    if (const std::string warning =
            LanguageFileWarning(CheckLanguageFile(session.Paths.LanguageFolders, languageFile),
                                session.Paths.LanguageFolders, languageFile, session.frmMain);
        !warning.empty()) {
        prompter.ShowMessage(warning);
    }

    job.DownMode = 1;
    job.ComPortChecked = false;
    job.SettingsPath = session.settings.SettingsPath().string();

    if (settingsPresent) {
        // The port indexes the eight port flags: anything but 1 to 8 means no port.
        const auto port = ParseDecimalByte(session.settings.ReadSetting("COM", "Port"));
        job.ComPort = (port && *port >= 1 && *port <= 8) ? *port : 0;
        session.InitPath = session.settings.ReadSetting("PATH", "InitPath");
        // Only 0 (factory) and 1 (normal) are download modes: anything else would show the
        // normal download's caption and run without its version check, so it reads as 1.
        const auto mode = ParseHexValue(session.settings.ReadSetting("Down", "DownMode"));
        job.DownMode = mode == 0 ? 0 : 1;
        if (job.ComPort != 0) job.ComOptionFlags[job.ComPort - 1] = true;
    }
    job.FastLink = ReadSwitch(session.settings, "Down", "FastLink");
    job.Verify = ReadSwitch(session.settings, "Down", "Verify");

    session.log.AddMessage(session.frmMain.QZSeriesPLCDownLoadProgramme + std::string(kCrLf));
    session.status = JobStatus{};
    session.NotifyStateChanged();
}

}  // namespace qz
