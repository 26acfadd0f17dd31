// Small system files, program folders and language files for the job tests.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/KeyFile.h"
#include "config/Language.h"
#include "config/LanguageKeys.h"
#include "job/IdCheck.h"
#include "job/Session.h"
#include "support/TestFiles.h"

namespace qz::jobtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr IdCode kCode = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
inline constexpr const char* kCodeText = "11223344556677";

using test::ReadText;
using test::RecordingPrompter;
using test::TempDir;
using test::WriteBytes;
using test::WriteText;

// A language file in which every key's text is `prefix` followed by its field name, so a test
// can tell which key and which file a shown text came from.
inline std::string LanguageFileText(const std::string& prefix) {
    std::string text = "[FRMMAIN]\r\n";
#define QZ_TEST_LINE(field, key) text += std::string(key) + "=" + prefix + #field + "\r\n";
    QZ_FRMMAIN_CAPTIONS(QZ_TEST_LINE)
    QZ_FRMMAIN_MESSAGES(QZ_TEST_LINE)
    QZ_COMFRM_MAIN_MESSAGES(QZ_TEST_LINE)
    text += "[COMFRM]\r\n";
    QZ_COMFRM_CAPTIONS(QZ_TEST_LINE)
    QZ_COMFRM_MESSAGES(QZ_TEST_LINE)
#undef QZ_TEST_LINE
    return text;
}

// The parameter block of a system file, as bytes.
struct BlockContent {
    std::string Marker = "DownloadParameter";
    std::string Series = "     QZ1";  // the 8-byte field
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
};

inline void AppendLittleEndian(Bytes& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes BlockBytes(const BlockContent& content) {
    Bytes out(content.Marker.begin(), content.Marker.end());
    out.insert(out.end(), content.Series.begin(), content.Series.end());
    for (auto v : {content.PlcAddress, content.LowVerAddress, content.HighVerAddress,
                   content.FileStartAddress, content.FileEndAddress}) {
        AppendLittleEndian(out, v);
    }
    return out;
}

// An image of `length` bytes of filler.
inline Bytes Image(std::size_t length) {
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(0xA0 + i % 7);
    return image;
}

// Stores `code` into the ID page that starts at file offset `pageOffset`, pair-swapped the way
// the image holds flash words.
inline void PutIdCode(Bytes& image, std::size_t pageOffset, const IdCode& code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::size_t at = pageOffset + (kIdCodePositions[i] ^ 1u);
        if (at < image.size()) image[at] = code[i];
    }
}

inline Bytes WithBlock(Bytes image, const BlockContent& content) {
    const Bytes block = BlockBytes(content);
    image.insert(image.end(), block.begin(), block.end());
    return image;
}

// A program folder with both language files and a session on it.
class ProgramFolder {
  public:
    ProgramFolder() : session(dir.path()) {
        WriteLanguage(kEnglishLanguageFile, "E-");
        WriteLanguage(kChineseLanguageFile, "C-");
    }

    void WriteLanguage(std::string_view name, const std::string& prefix) {
        WriteText(dir.path() / std::string(name), LanguageFileText(prefix));
    }
    void RemoveLanguage(std::string_view name) {
        std::filesystem::remove(dir.path() / std::string(name));
    }
    void WriteSettings(const std::string& text) { WriteText(SettingsFile(), text); }
    std::filesystem::path SettingsFile() const {
        return dir.path() / std::string(kSettingsFileName);
    }
    std::optional<std::string> Stored(std::string_view section, std::string_view key) const {
        return keyfile::FindValue(ReadText(SettingsFile()), section, key);
    }
    // Loads the English texts without running the start-up.
    void UseEnglish() {
        session.language = Language(dir.path(), std::string(kEnglishLanguageFile));
        session.frmMain = FrmMainReadLanguageInitFile(session.language);
        session.comFrm = ComFrmReadLanguageInitFile(session.language);
    }
    std::string File(const Bytes& bytes, const std::string& name = "image.sys") {
        const auto path = dir.path() / name;
        WriteBytes(path, bytes);
        return path.string();
    }

    TempDir dir;
    Session session;
    RecordingPrompter prompter;
};

}  // namespace qz::jobtest
