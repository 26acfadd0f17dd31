// The language files "QZDownSysCof(C).ini" (GBK) and "QZDownSysCof(E).ini", and the text tables
// of the two windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Texts.h"

namespace qz {

inline constexpr std::string_view kChineseLanguageFile = "QZDownSysCof(C).ini";
inline constexpr std::string_view kEnglishLanguageFile = "QZDownSysCof(E).ini";

// The two sections of a language file.
inline constexpr std::string_view kFrmMainSection = "FRMMAIN";
inline constexpr std::string_view kComFrmSection = "COMFRM";
// The station view's texts.
inline constexpr std::string_view kStationSection = "STATION";

// GBK (code page 936) bytes as UTF-8. A byte that starts no GBK character becomes U+FFFD and the
// decoding goes on with the next byte; a character cut short at the end becomes U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// `text` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

class Language {
  public:
    Language(std::filesystem::path programFolder, std::string languageFile);

    // The text of `key` in `section`, converted to UTF-8 (the Chinese file is GBK, the English
    // file is read as UTF-8, which its plain ASCII is); "1" for a blank key, a missing file,
    // section or key, an empty value and any failure. At most 127 bytes of the raw value are
    // used; a character that the cut splits, or any invalid byte sequence, shows as U+FFFD.
    // A key that this program added to the classic set (IsClassicLanguageKey is false) reads,
    // where the file gives no text for it, as the English text built into the program.
    std::string ReadLanguage(std::string_view section, std::string_view key) const;

    const std::string& LanguageFile() const { return languageFile_; }
    std::filesystem::path FilePath() const { return programFolder_ / languageFile_; }
    bool IsChinese() const { return languageFile_ == kChineseLanguageFile; }

  private:
    std::filesystem::path programFolder_;
    std::string languageFile_;
};

// The key belongs to the classic key set of its section (names match as the reader matches
// them). Only those keys read "1" when the language file lacks them.
bool IsClassicLanguageKey(std::string_view section, std::string_view key);

// The English text built into the program for `key` in `section` (the English language file as
// it was at build time, in UTF-8, cut at 127 bytes); empty when it has none.
std::string BuiltInEnglishText(std::string_view section, std::string_view key);

// What start-up found of the chosen language file.
struct LanguageFileCheck {
    enum class Kind {
        Usable,      // a regular file with both sections
        Missing,     // in none of the language folders
        NotRegular,  // a folder, a pipe or a device stands under the name
        Unreadable,  // a regular file that cannot be read
        Unusable,    // read, but without a [FRMMAIN] or a [COMFRM] section (empty, corrupt)
    };
    Kind Result = Kind::Usable;
    std::filesystem::path Path;  // the file looked at (for Missing: the program folder's)
    std::string Why;             // for the last three: what is wrong, in words
};

// Looks for `name` in `folders` in their order, as ProgramPaths::LanguageFolderFor does: the first
// regular file is the one read. Without one, the first thing of that name that is no regular file
// is reported.
LanguageFileCheck CheckLanguageFile(const std::vector<std::filesystem::path>& folders,
                                    std::string_view name);

// Reads every key of the main window's table, in table order.
FrmMainTexts FrmMainReadLanguageInitFile(const Language& language);

// Reads every key of the dialog's table, in table order.
ComFrmTexts ComFrmReadLanguageInitFile(const Language& language);

// Reads every key of the station view's table; the keys `missing` gets are those that read as
// "1" (in neither the language file nor the built-in English texts).
StationViewTexts StationReadLanguageInitFile(const Language& language,
                                             std::vector<std::string>* missing = nullptr);

}  // namespace qz
