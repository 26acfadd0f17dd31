#include "config/Language.h"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "config/KeyFile.h"
#include "config/Text.h"

namespace qz {
namespace {

constexpr std::string_view kNoText = "1";
constexpr std::size_t kValueBufferSize = 128;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

iconv_t OpenGbkDecoder() {
    for (const char* name : {"GBK", "CP936", "GB18030"}) {
        const iconv_t cd = ::iconv_open("UTF-8", name);
        if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
    }
    return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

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
    std::string input(gbk);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char out[256];
    while (inLeft > 0) {
        char* outPtr = out;
        std::size_t outLeft = sizeof out;
        const std::size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        result.append(out, static_cast<std::size_t>(outPtr - out));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        result.append(kReplacement);
        if (errno == EILSEQ) {
            // Skip only the byte that started the bad sequence: its follower may be a character
            // of its own (ASCII after a stray lead byte).
            ++in;
            --inLeft;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            break;  // a character cut short at the end, or an unexpected error
        }
    }
    ::iconv_close(cd);
    return result;
}

Language::Language(std::filesystem::path programFolder, std::string languageFile)
    : programFolder_(std::move(programFolder)), languageFile_(std::move(languageFile)) {}

std::string Language::ReadLanguage(std::string_view section, std::string_view key) const {
    if (TrimBlanks(key).empty()) return std::string(kNoText);
    try {
        const std::string raw =
            keyfile::ReadProfileString(FilePath(), section, key, "", kValueBufferSize);
        if (raw.empty()) return std::string(kNoText);
        return IsChinese() ? GbkToUtf8(raw) : ValidUtf8(raw);
    } catch (...) {
        return std::string(kNoText);
    }
}

FrmMainTexts FrmMainReadLanguageInitFile(const Language& language) {
    FrmMainTexts texts;
#define QZ_LOAD(field, key) texts.field = language.ReadLanguage(kFrmMainSection, key);
    QZ_FRMMAIN_CAPTIONS(QZ_LOAD)
    QZ_FRMMAIN_MESSAGES(QZ_LOAD)
#undef QZ_LOAD
    return texts;
}

ComFrmTexts ComFrmReadLanguageInitFile(const Language& language) {
    ComFrmTexts texts;
#define QZ_LOAD_COMFRM(field, key) texts.field = language.ReadLanguage(kComFrmSection, key);
#define QZ_LOAD_FRMMAIN(field, key) texts.field = language.ReadLanguage(kFrmMainSection, key);
    QZ_COMFRM_CAPTIONS(QZ_LOAD_COMFRM)
    QZ_COMFRM_MESSAGES(QZ_LOAD_COMFRM)
    QZ_COMFRM_MAIN_MESSAGES(QZ_LOAD_FRMMAIN)
#undef QZ_LOAD_COMFRM
#undef QZ_LOAD_FRMMAIN
    return texts;
}

}  // namespace qz
