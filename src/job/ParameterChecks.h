// The checks that the download-settings dialog's OK runs before a job may be downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IdCheck.h"
#include "Job.h"
#include "Session.h"
#include "config/Language.h"

namespace qz {

// The text read as an unsigned hexadecimal number, whole and untrimmed: 0 for the empty text,
// -1 when a character is not a hexadecimal digit or the value is above 7FFFFFFF.
std::int32_t HexTextToLong(std::string_view text);

// The outcome of the dialog's checks: passed, or the message key of the first check that
// failed. The box text is the key's text in the dialog's table, with `Detail` after it.
struct CheckResult {
    std::string ComFrmTexts::*Key = nullptr;  // null when every check passed
    std::string Detail;  // the path and the reason when the system file could not be read

    bool Passed() const { return Key == nullptr; }
    // The language key of `Key` ("" when passed).
    std::string_view KeyName() const;
    // What the message box shows.
    std::string Message(const ComFrmTexts& texts) const;
};

// The control of the dialog that a refusal is about.
enum class DialogField { None, PlcAddress, LowVer, HighVer, FileStart, FileEnd, Series, Port };

// The control that the message of `key` names; None for a message about the file as a whole
// (and for a null key).
DialogField RefusedField(std::string ComFrmTexts::*key);

// The language key of a text field of the dialog's table ("" when it is none of them).
std::string_view ComFrmKeyName(std::string ComFrmTexts::*key);

// Runs the checks in order over the dialog's fields and the job: blank fields, the five
// hexadecimal values (each stored into the job as soon as it is parsed), page alignment, order,
// the least length, then, with the system file job.DownloadFileName open, the range and both
// version offsets inside the image, the ID page (the ExpectedIdCodeMissing key when a series 1,
// 2 or 4 job meets no configured code), the two version bytes (stored into FileLowVer and
// FileHighVer) and their order; last the series and a port button. The first failing check
// wins; values stored before it stay in the job. The file is closed on every way out; a file
// that cannot be opened or read gives SysFileCannotOpen with the path and the reason, a path
// that names no regular file SysFileNotRegular with the path. A file whose image cannot hold
// one 256-byte page is refused with SysFileTooShort before the values are judged.
// `settingsProblem`, why the settings file cannot be read (Settings::ReadProblem), turns a
// missing code into SettingsUnreadable with that reason.
CheckResult CheckDialog(const DialogState& fields, Job& job,
                        const std::optional<IdCode>& expectedId,
                        std::string_view settingsProblem = {});

}  // namespace qz
