// The window-independent part of the program's start: language, texts, stored port and mode,
// the first log line and a job status with no file.
#pragma once

#include "Session.h"

namespace qz {

// Shown when the chosen language file is in none of the language folders (the program's folder,
// then the installed one); the start goes on.
inline constexpr std::string_view kLanguageFileMissingText = "Can not find QZDownSysCof.ini";

// The start-up's one warning about the language file `name`, empty when there is none. A missing
// file: kLanguageFileMissingText, then a line with the name and the folders searched. A file that
// cannot be used (not a regular file, unreadable, no [FRMMAIN] or no [COMFRM] section): one line
// with its path and what is wrong.
std::string LanguageFileWarning(const LanguageFileCheck& check,
                                const std::vector<std::filesystem::path>& folders,
                                std::string_view name, const FrmMainTexts& texts);

// Chooses the language file ("chinese" under [Language] Language selects the Chinese file, any
// other value the English one; no settings file: Chinese), warns once when it is missing or
// cannot be used (LanguageFileWarning), loads
// the main window's texts, takes the port, the dialog folder and the download mode from the
// settings file when it is present, logs the first line and leaves the status without a file and
// without an accepted job.
// A stored port that is not a decimal number 1 to 8 means no port (ComPort 0, no flag); a stored
// mode that is not a hexadecimal number means the normal download (1). [Down] FastLink and
// [Down] Verify are on only when stored as "1".
void StartUp(Session& session, Prompter& prompter);

}  // namespace qz
