/*
 * Looks up interface texts by section and key in an ini-style language file and delivers them as
 * UTF-8 for the text tables of the windows. The three table loaders at the end pass their keys to
 * Language::ReadLanguage, which reads the raw bytes, decodes them as GBK or checks them as UTF-8,
 * and falls back to the built-in English or to "1". Nothing in that path reports an error to the
 * loaders: a failed lookup is just another text. CheckLanguageFile stands apart from it and tells
 * beforehand whether a usable file exists and, if not, why.
 */
#include "config/Language.h"

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "config/KeyFile.h"
#include "config/Text.h"

namespace qz {
namespace {

constexpr std::string_view kNoText = "1";
// Counts a terminator as well, so 127 bytes of a value remain; CutValue applies the same limit to
// the built-in texts.
constexpr std::size_t kValueBufferSize = 128;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text) {
    // The cast matters where char is signed: 0xE4 would otherwise be negative and pass the ASCII
    // test below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so `text` must not be empty; the loop in ValidUtf8 ensures
    // that.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte only. Some lead bytes narrow them below; later bytes always use
    // 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would encode values below U+0800, which fit in two bytes.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 80 to F0 8F would encode values below U+10000, which fit in three bytes.
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads of the following bytes, which would run past the end of a
    // sequence cut short.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Tries several names because iconv implementations differ in which they know. The caller owns the
// descriptor and must close it, unless it is the (iconv_t)-1 that means none was found.
iconv_t OpenGbkDecoder() {
    for (const char* name : {"GBK", "CP936", "GB18030"}) {
        const iconv_t cd = ::iconv_open("UTF-8", name);
        if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
    }
    return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

// Copies valid sequences whole and steps over one byte at a time otherwise. "A" followed by the
// cut sequence E4 BD gives "A" and two U+FFFD, as neither remaining byte starts a sequence.
// Replacements take three bytes each, so the result can outgrow the reserved size.
std::string ValidUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            result.append(kReplacement);
            text.remove_prefix(1);
        } else {
            result.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return result;
}

std::string GbkToUtf8(std::string_view gbk) {
    const iconv_t cd = OpenGbkDecoder();
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without a GBK decoder only the ASCII part of a text can be shown truthfully.
        std::string result;
        for (const char c : gbk) {
            if (static_cast<unsigned char>(c) < 0x80)
                result.push_back(c);
            else
                result.append(kReplacement);
        }
        return result;
    }
    std::string result;
    // iconv wants a pointer to non-const input, hence the copy. It advances `in` and `inLeft` past
    // what it converted, so each round resumes where the last one stopped.
    std::string input(gbk);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char out[256];
    while (inLeft > 0) {
        char* outPtr = out;
        std::size_t outLeft = sizeof out;
        const std::size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Appended before the result is examined: even a failing call may have converted
        // characters ahead of the bad one, and they belong before its U+FFFD.
        result.append(out, static_cast<std::size_t>(outPtr - out));
        if (rc != static_cast<std::size_t>(-1)) break;
        // Only the output buffer was full; the next round continues with an empty one and no
        // replacement is added.
        if (errno == E2BIG) continue;
        result.append(kReplacement);
        if (errno == EILSEQ) {
            // Skip only the byte that started the bad sequence: its follower may be a character
            // of its own (ASCII after a stray lead byte).
            ++in;
            --inLeft;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            // Leaving the loop is necessary, since `inLeft` is still above zero and the same bytes
            // would fail again forever.
            break;  // a character cut short at the end, or an unexpected error
        }
    }
    ::iconv_close(cd);
    return result;
}

namespace {

// The keys of the classic language files, by section. Every other key was added by this
// program later: a language file of the classic set does not hold it.
constexpr std::string_view kClassicFrmMainKeys[] = {
    "frmMainCaption",
    "memDownloadCaption",
    "memDownSetCaption",
    "memFileOpenCaption",
    "factoryDownLoad",
    "satrtDown",
    "QZSeriesPLCDownLoadProgramme",
    "ConnectPLCSucess",
    "RespondError",
    "IDCorrect",
    "IDWrong",
    "ReadPLCInforFail",
    "HWVer",
    "AndFileVersion",
    "NotMatch",
    "ReadPLCIDFail",
    "ClearALLFlash",
    "ClearFlashFail",
    "ClearPLCsysProgramme",
    "WriteAddress",
    "Error",
    "SendFinish",
    "AdjustBT",
    "MatchID",
    "ReadPLCInfor",
    "ReadPLCID",
    "ClearsysProgramme",
    "ReWaite",
    "Waite",
    "TimeoutStop",
    "StopDownLoad",
    "DownLoadStop",
    "OpenCOMM",
    "CommOpenFail",
    "CommOpenSucess",
    "BTShowOne",
    "BTShowTwo",
    "LinkPLC",
    "FileNameCannotEmpty",
    "FileName",
    "QZSeriesPLCTOOL",
    "SysFileWrong",
    "ClearSysAreaFail",
    "CannotFreshFlsh",
    "AreaWrongStop",
    "WrongStop",
    "ReadHWVersion",
    "DownLoadFinish",
    "ReSend",
    "Requist",
    "OverTimesStop",
    "StateRegErr",
    "ReadStateReg",
    "ReadUnlockBit",
    "SetDownLoadParameter",
    "StartAddressOverFileLenth",
    "DownLoadBytesOverFileLenth",
    "EndAddressOverFileLenth",
    "LowVerAddressOverFileLenth",
    "HighVerAddressOverFileLenth",
    "DownLoadParameterError",
    "LowVerMustLowerHighVer",
};

// Keys of the dialog's tables that are absent here, such as FastDownload or SettingsUnreadable,
// fall back to the built-in English text. Adding a key to this list turns that fallback off for
// it.
constexpr std::string_view kClassicComFrmKeys[] = {
    "DownLoadSet",
    "CommSet",
    "PLCSeries",
    "PLCDownLoadAddress",
    "PLCDownLoadAddressInfo",
    "LowVerAddress",
    "HighVerAddress",
    "DownLoadFileAddress",
    "StartAddress",
    "ENDAddress",
    "Hex",
    "CancelButton",
    "OKButton",
    "PleaseSertSeries",
    "AddressCannotNull",
    "LowVerCannotNull",
    "HighVerCannotNull",
    "StartAddressCannotNull",
    "EndAddressCannotNull",
    "PLCDownLoadAddressErr",
    "DownLoadFormate",
    "FileStartAddressForamte",
    "FileEndAddressForamte",
    "LowerVerAddressErr",
    "HighVerAddressErr",
    "FileStartAddressErr",
    "FileEndAddressErr",
    "EndMustBigStart",
    "FileLenthMust",
    "FileLenthSmall",
};

// N is deduced from the array, so the key lists can grow without a count to maintain.
template <std::size_t N>
bool HasKey(const std::string_view (&keys)[N], std::string_view key) {
    for (const std::string_view known : keys) {
        if (EqualsNoCase(known, key)) return true;
    }
    return false;
}

// Cuts before removing NUL bytes, so they count towards the limit: 130 bytes with one NUL among
// the first 127 become 126. The cut ignores character borders; BuiltInEnglishText therefore runs
// ValidUtf8 afterwards.
std::string CutValue(std::string value) {
    if (value.size() > kValueBufferSize - 1) value.resize(kValueBufferSize - 1);
    std::erase(value, '\0');
    return value;
}

}  // namespace

extern const char kBuiltInEnglishTexts[];

// Trimming makes the table key "Waite " match the listed "Waite". Sections other than the two
// tested, STATION among them, have no classic keys, so all their keys may use the built-in
// English.
bool IsClassicLanguageKey(std::string_view section, std::string_view key) {
    const std::string_view s = TrimBlanks(section);
    const std::string_view k = TrimBlanks(key);
    if (EqualsNoCase(s, kFrmMainSection)) return HasKey(kClassicFrmMainKeys, k);
    if (EqualsNoCase(s, kComFrmSection)) return HasKey(kClassicComFrmKeys, k);
    return false;
}

std::string BuiltInEnglishText(std::string_view section, std::string_view key) {
    const std::optional<std::string> value = keyfile::FindValue(kBuiltInEnglishTexts, section, key);
    if (!value) return {};
    return ValidUtf8(CutValue(*value));
}

// The first regular file settles the result even when it is unreadable or lacks a section; later
// folders are then not tried. Something else under the name is only remembered while the search
// goes on.
LanguageFileCheck CheckLanguageFile(const std::vector<std::filesystem::path>& folders,
                                    std::string_view name) {
    LanguageFileCheck check;
    std::optional<std::filesystem::path> other;
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path path = folder / name;
        std::error_code ec;
        // The error_code form keeps a failing lookup from throwing. Links are followed, so a link
        // to a regular file counts as one.
        const std::filesystem::file_status st = std::filesystem::status(path, ec);
        if (std::filesystem::is_regular_file(st)) {
            check.Path = path;
            std::string why;
            const std::optional<std::string> content = keyfile::ReadFile(path, &why);
            if (!content) {
                check.Result = LanguageFileCheck::Kind::Unreadable;
                check.Why = why;
                return check;
            }
            const bool frmMain = keyfile::HasSection(*content, kFrmMainSection);
            const bool comFrm = keyfile::HasSection(*content, kComFrmSection);
            // Result still holds its default, Usable, here.
            if (frmMain && comFrm) return check;
            check.Result = LanguageFileCheck::Kind::Unusable;
            // Tested first because an empty file also lacks both sections and would get the less
            // exact reason.
            if (content->empty())
                check.Why = "the file is empty";
            else if (!frmMain && !comFrm)
                check.Why = "no [FRMMAIN] and no [COMFRM] section";
            else
                check.Why = frmMain ? "no [COMFRM] section" : "no [FRMMAIN] section";
            return check;
        }
        if (!other && std::filesystem::exists(st)) other = path;
    }
    if (other) {
        check.Result = LanguageFileCheck::Kind::NotRegular;
        check.Path = *other;
        std::error_code ec;
        check.Why = std::filesystem::is_directory(*other, ec) ? "a folder, not a file"
                                                              : "not a regular file";
        return check;
    }
    check.Result = LanguageFileCheck::Kind::Missing;
    // With no folders at all, Path stays empty.
    if (!folders.empty()) check.Path = folders.front() / name;
    return check;
}

Language::Language(std::filesystem::path programFolder, std::string languageFile)
    : programFolder_(std::move(programFolder)), languageFile_(std::move(languageFile)) {}

// The file name alone decides the decoding. When the file gives no text, "GoOn" in FRMMAIN, not a
// classic key, yields its built-in English if there is one, while the classic "ReSend" yields "1".
std::string Language::ReadLanguage(std::string_view section, std::string_view key) const {
    if (TrimBlanks(key).empty()) return std::string(kNoText);
    try {
        // With "" as the default, a missing key and an empty value look alike and take the same
        // fallback.
        const std::string raw =
            keyfile::ReadProfileString(FilePath(), section, key, "", kValueBufferSize);
        if (!raw.empty()) return IsChinese() ? GbkToUtf8(raw) : ValidUtf8(raw);
        if (!IsClassicLanguageKey(section, key)) {
            std::string english = BuiltInEnglishText(section, key);
            if (!english.empty()) return english;
        }
    } catch (...) {
    }
    return std::string(kNoText);
}

FrmMainTexts FrmMainReadLanguageInitFile(const Language& language) {
    FrmMainTexts texts;
// Each table entry expands to one assignment, so a key added to the table needs a field of that
// name in the struct and no change here.
#define QZ_LOAD(field, key) texts.field = language.ReadLanguage(kFrmMainSection, key);
    QZ_FRMMAIN_CAPTIONS(QZ_LOAD)
    QZ_FRMMAIN_MESSAGES(QZ_LOAD)
#undef QZ_LOAD
    return texts;
}

ComFrmTexts ComFrmReadLanguageInitFile(const Language& language) {
    ComFrmTexts texts;
// Two macros, because the dialog takes some of its messages from the main window's section.
#define QZ_LOAD_COMFRM(field, key) texts.field = language.ReadLanguage(kComFrmSection, key);
#define QZ_LOAD_FRMMAIN(field, key) texts.field = language.ReadLanguage(kFrmMainSection, key);
    QZ_COMFRM_CAPTIONS(QZ_LOAD_COMFRM)
    QZ_COMFRM_MESSAGES(QZ_LOAD_COMFRM)
    QZ_COMFRM_MAIN_MESSAGES(QZ_LOAD_FRMMAIN)
#undef QZ_LOAD_COMFRM
#undef QZ_LOAD_FRMMAIN
    return texts;
}

// Appends to `missing` without clearing it, in table order; null means the caller does not want
// the list.
StationViewTexts StationReadLanguageInitFile(const Language& language,
                                             std::vector<std::string>* missing) {
    StationViewTexts texts;
// QZ_LOAD is defined anew for each table because the fields lie in `texts`, `texts.Reasons` and
// `texts.Check`. It expands to two statements, so it fits only where a sequence of statements may
// stand.
#define QZ_LOAD(field, key)                                    \
    texts.field = language.ReadLanguage(kStationSection, key); \
    if (missing != nullptr && texts.field == kNoText) missing->push_back(key);
    QZ_STATION_TEXTS(QZ_LOAD)
#undef QZ_LOAD
#define QZ_LOAD(field, key)                                            \
    texts.Reasons.field = language.ReadLanguage(kStationSection, key); \
    if (missing != nullptr && texts.Reasons.field == kNoText) missing->push_back(key);
    QZ_STATION_REASONS(QZ_LOAD)
#undef QZ_LOAD
#define QZ_LOAD(field, key)                                          \
    texts.Check.field = language.ReadLanguage(kStationSection, key); \
    if (missing != nullptr && texts.Check.field == kNoText) missing->push_back(key);
    QZ_STATION_CHECK_TEXTS(QZ_LOAD)
#undef QZ_LOAD
    return texts;
}

}  // namespace qz
