/*
 * Checks how texts are looked up in a language file, decoded to UTF-8 and collected into the text
 * tables of the main window and the dialog. A lookup finds the raw value, cuts it to 127 bytes and
 * only then decodes it, as GBK or UTF-8 depending on the file; a missing or empty text becomes "1"
 * or a built-in English text. The first tests write small files into a TempFolder, while the later
 * ones read the delivered files in QZ_LANG_DIR. The QZ_FRMMAIN_ and QZ_COMFRM_ list macros apply a
 * given macro to each field and key, so the table tests follow the lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/KeyFile.h"
#include "config/Language.h"
#include "config/TempFolder.h"
#include "config/Text.h"

namespace qz {
namespace {

using test::GetFile;
using test::PutFile;
using test::TempFolder;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
const std::string kXia = "\xCF\xC2";      // GBK of the character 下
const std::string kZai = "\xD4\xD8";      // GBK of the character 载

std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Chinese and English differ only in the file name they use, and that name decides how the bytes
// are decoded. Calling one of them again in the same test overwrites its file.
class LanguageFile : public ::testing::Test {
  protected:
    Language Chinese(std::string_view content) {
        PutFile(folder.Path() / kChineseLanguageFile, content);
        return Language(folder.Path(), std::string(kChineseLanguageFile));
    }
    Language English(std::string_view content) {
        PutFile(folder.Path() / kEnglishLanguageFile, content);
        return Language(folder.Path(), std::string(kEnglishLanguageFile));
    }

    TempFolder folder;
};

// Section and key are compared without regard to case or outer blanks. The unquoted Waite loses
// its last blank, and the quoted Kept keeps it. A value that is present but empty reads "1", just
// as a missing one does.
TEST_F(LanguageFile, LookupRules) {
    const Language language = English(
        "[FRMMAIN]\r\n"
        "Waite=Too many time-outs: \r\n"
        "SendFinish = Done. \r\n"
        "Empty=\r\n"
        "Kept=\"Reason: \"\r\n"
        "Long=" +
        std::string(200, 'x') +
        "\r\n"
        "[ comfrm ]\r\n"
        "hex=H (hex)\r\n");
    const struct {
        const char* section;
        const char* key;
        std::string expected;
    } cases[] = {
        {"FRMMAIN", "Waite ", "Too many time-outs:"},
        {"frmmain", "SENDFINISH", "Done."},
        {"FRMMAIN", "Kept", "Reason: "},
        {"FRMMAIN", "Empty", "1"},
        {"FRMMAIN", "Missing", "1"},
        {"FRMMAIN", "", "1"},
        {"FRMMAIN", " ", "1"},
        {"FRMMAIN", "Long", std::string(127, 'x')},
        {"COMFRM", "Hex", "H (hex)"},
        {"COMFRM", "SendFinish", "1"},
        {"OTHER", "Hex", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(language.ReadLanguage(c.section, c.key), c.expected);
    }
}

TEST_F(LanguageFile, ChineseFileIsReadAsGbk) {
    // Some literals are split right after a hex escape, because the escape would otherwise swallow
    // a following hex digit: "\xFF" "A" written as one piece would be a single escape FFA.
    const Language language = Chinese(
        "[FRMMAIN]\r\n"
        "SendFinish=" +
        kXia + kZai +
        "OK\r\n"
        "Cut=" +
        Repeat(kXia, 64) +
        "\r\n"
        "Fits=A" +
        Repeat(kXia, 63) +
        "\r\n"
        "Stray=\xFF"
        "A" +
        kXia +
        "\r\n"
        "BadTrail=\xCF"
        "0" +
        kZai + "\r\n");
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "SendFinish"), "下载OK");
    // 128 bytes: the cut at 127 leaves the first byte of the last character.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Cut"), Repeat("下", 63) + kBad);
    // One A and 63 characters of two bytes make exactly 127 bytes, so nothing is cut.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Fits"), std::string("A").append(Repeat("下", 63)));
    // FF starts no GBK character, so it alone is replaced, and decoding picks up again at the A.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Stray"), kBad + "A下");
    // 0 cannot be the second byte of a GBK character. Only CF is replaced, and the 0 is kept as a
    // character of its own.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "BadTrail"), kBad + "0载");
}

TEST_F(LanguageFile, EnglishFileIsReadAsUtf8) {
    const Language language = English(
        "[FRMMAIN]\r\n"
        "Plain=Download complete.\r\n"
        "Utf8=COM1 \xE2\x80\xA6\r\n"
        "Gbk=" +
        kXia +
        "A\r\n"
        "Cut=" +
        std::string(126, 'x') + "\xE2\x80\xA6\r\n");
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Plain"), "Download complete.");
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Utf8"), "COM1 …");
    // The two GBK bytes are not valid UTF-8, and each gives its own replacement character.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Gbk"), kBad + kBad + "A");
    // 126 x leave room for one byte of the three-byte character, and that lone E2 becomes a single
    // replacement character.
    EXPECT_EQ(language.ReadLanguage("FRMMAIN", "Cut"), std::string(126, 'x') + kBad);
}

// Replacement goes byte by byte, not once per broken sequence: the surrogate ED A0 80 gives three
// marks, and the cut-off E4 B8 gives two. Valid sequences pass through unchanged.
TEST(TextConversion, InvalidUtf8BecomesReplacementCharacters) {
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"ASCII", "abc", "abc"},
        {"two, three and four bytes", "\xC3\xA4\xE4\xB8\x8B\xF0\x9F\x98\x80",
         "\xC3\xA4\xE4\xB8\x8B\xF0\x9F\x98\x80"},
        {"lone continuation byte",
         "a\x80"
         "b",
         "a" + kBad + "b"},
        {"overlong slash", "\xC0\xAF", kBad + kBad},
        {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"cut short", "\xE4\xB8", kBad + kBad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValidUtf8(c.in), c.out);
    }
    EXPECT_EQ(GbkToUtf8(""), "");
    EXPECT_EQ(GbkToUtf8("H(16"
                        "\xBD\xF8\xD6\xC6"
                        ")"),
              "H(16进制)");
    EXPECT_EQ(GbkToUtf8("\xCF"), kBad);
}

// Without a file the classic texts read "1"; the texts that this program added read in English.
#define QZ_EXPECT_ONE_OR_ENGLISH(section)                      \
    [&](const std::string& text, std::string_view key) {       \
        SCOPED_TRACE(key);                                     \
        if (IsClassicLanguageKey(section, key)) {              \
            EXPECT_EQ(text, "1");                              \
        } else {                                               \
            EXPECT_EQ(text, BuiltInEnglishText(section, key)); \
            EXPECT_NE(text, "1");                              \
        }                                                      \
    }

TEST_F(LanguageFile, WithoutAFileClassicTextsReadOneAndAddedOnesEnglish) {
    // Neither file has been written into the fresh folder, so constructing a Language must also
    // work when its file does not exist.
    for (const std::string_view name : {kChineseLanguageFile, kEnglishLanguageFile}) {
        SCOPED_TRACE(name);
        const Language language(folder.Path(), std::string(name));
        // The check is bound to a section because a key counts as classic or added only together
        // with its section.
        const auto main = QZ_EXPECT_ONE_OR_ENGLISH(kFrmMainSection);
        const auto dialog = QZ_EXPECT_ONE_OR_ENGLISH(kComFrmSection);
        const FrmMainTexts texts = FrmMainReadLanguageInitFile(language);
// The lists supply no separators, so the semicolon belongs to the macro.
#define QZ_CHECK_MAIN(field, key) main(texts.field, key);
        QZ_FRMMAIN_CAPTIONS(QZ_CHECK_MAIN)
        QZ_FRMMAIN_MESSAGES(QZ_CHECK_MAIN)
        const ComFrmTexts dialogTexts = ComFrmReadLanguageInitFile(language);
#define QZ_CHECK_DIALOG(field, key) dialog(dialogTexts.field, key);
// The last group of the dialog table lives in the dialog's struct but is read from the main
// window's section, so it needs the other check.
#define QZ_CHECK_DIALOG_MAIN(field, key) main(dialogTexts.field, key);
        QZ_COMFRM_CAPTIONS(QZ_CHECK_DIALOG)
        QZ_COMFRM_MESSAGES(QZ_CHECK_DIALOG)
        QZ_COMFRM_MAIN_MESSAGES(QZ_CHECK_DIALOG_MAIN)
#undef QZ_CHECK_MAIN
#undef QZ_CHECK_DIALOG
#undef QZ_CHECK_DIALOG_MAIN

        // A few of each kind by name, so that the split itself is checked.
        EXPECT_EQ(texts.frmMainCaption, "1");
        EXPECT_EQ(texts.SendFinish, "1");
        EXPECT_EQ(texts.Waite, "1");
        EXPECT_EQ(texts.ReadUnlockBit, "1");
        EXPECT_EQ(dialogTexts.Hex, "1");
        EXPECT_EQ(dialogTexts.FileLenthSmall, "1");
        EXPECT_EQ(dialogTexts.LowVerMustLowerHighVer, "1");
        EXPECT_EQ(texts.SysFileCannotOpen, "The system file cannot be opened: ");
        EXPECT_TRUE(texts.IdentityPageOutsideRange.starts_with("The download range would erase"));
        EXPECT_EQ(dialogTexts.FastDownload, "Fast download");
        EXPECT_EQ(dialogTexts.SettingsUnreadable,
                  "The settings file QZDownSys.ini cannot be read: ");
        // Both tables hold this text, and it must read the same in each.
        EXPECT_EQ(dialogTexts.SysFileNotRegular, texts.SysFileNotRegular);
    }
}

#undef QZ_EXPECT_ONE_OR_ENGLISH

// A language file of the classic set, or one that a user keeps from an older version: the keys
// it has are its own, a classic key it lacks reads "1", an added one reads in English. The
// English text belongs to the section of the key.
TEST_F(LanguageFile, AnAddedKeyThatTheFileLacksReadsInEnglish) {
    const std::string chinese =
        "[FRMMAIN]\r\nSendFinish=" + kXia + kZai + "\r\nVerified=V-own\r\n[COMFRM]\r\nHex=H\r\n";
    // SendFinish and Verified show that an entry in the file wins for both kinds of key.
    // IdentityPageOutsideRange is asked for in both sections: it has an English text in the main
    // one and reads "1" in the dialog's.
    const Language language = Chinese(chinese);
    const struct {
        std::string_view section, key;
        std::string expected;
    } cases[] = {
        {kFrmMainSection, "SendFinish", "下载"},
        {kFrmMainSection, "Verified", "V-own"},
        {kFrmMainSection, "RespondError", "1"},
        {kFrmMainSection, "IdentityPageOutsideRange",
         BuiltInEnglishText(kFrmMainSection, "IdentityPageOutsideRange")},
        {kFrmMainSection, " identitypageoutsiderange ",
         BuiltInEnglishText(kFrmMainSection, "IdentityPageOutsideRange")},
        {kComFrmSection, "IdentityPageOutsideRange", "1"},
        {kComFrmSection, "VerifyAfterDownload", "Verify after download"},
        {kComFrmSection, "OKButton", "1"},
        {kFrmMainSection, "NoSuchKey", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + std::string(c.key));
        EXPECT_EQ(language.ReadLanguage(c.section, c.key), c.expected);
    }
    // If the built-in text were empty, the comparisons above could pass with both sides empty.
    EXPECT_FALSE(BuiltInEnglishText(kFrmMainSection, "IdentityPageOutsideRange").empty());
    // An empty value counts as missing, as for a classic key.
    const Language empty = English("[FRMMAIN]\nFactoryIdInvalid=\nSendFinish=\n");
    EXPECT_EQ(empty.ReadLanguage(kFrmMainSection, "FactoryIdInvalid"),
              BuiltInEnglishText(kFrmMainSection, "FactoryIdInvalid"));
    EXPECT_EQ(empty.ReadLanguage(kFrmMainSection, "SendFinish"), "1");
}

// SetDownLoadParameter stands in both sections with different values, which shows where it is read
// from. PleaseSertSeries stands only in the main section but is looked up in the dialog's, so it
// reads "1".
TEST_F(LanguageFile, DialogTableTakesItsLastGroupFromTheMainSection) {
    const Language language = English(
        "[FRMMAIN]\n"
        "SetDownLoadParameter=from FRMMAIN\n"
        "PleaseSertSeries=from FRMMAIN\n"
        "[COMFRM]\n"
        "SetDownLoadParameter=from COMFRM\n"
        "Hex=H\n");
    const ComFrmTexts texts = ComFrmReadLanguageInitFile(language);
    EXPECT_EQ(texts.SetDownLoadParameter, "from FRMMAIN");
    EXPECT_EQ(texts.PleaseSertSeries, "1");
    EXPECT_EQ(texts.Hex, "H");
}

// Every key of both tables, with the section it is read from.
struct KeyOfTable {
    // Both members are views that own no text, so the section constants and the keys from the
    // lists have to outlive the vector that AllKeys returns.
    std::string_view section;
    std::string_view key;
};

std::vector<KeyOfTable> AllKeys() {
    std::vector<KeyOfTable> keys;
// The field name is dropped, since only the key and its section matter here.
#define QZ_MAIN_KEY(field, key) keys.push_back({kFrmMainSection, key});
#define QZ_DIALOG_KEY(field, key) keys.push_back({kComFrmSection, key});
    QZ_FRMMAIN_CAPTIONS(QZ_MAIN_KEY)
    QZ_FRMMAIN_MESSAGES(QZ_MAIN_KEY)
    QZ_COMFRM_CAPTIONS(QZ_DIALOG_KEY)
    QZ_COMFRM_MESSAGES(QZ_DIALOG_KEY)
    QZ_COMFRM_MAIN_MESSAGES(QZ_MAIN_KEY)
#undef QZ_MAIN_KEY
#undef QZ_DIALOG_KEY
    return keys;
}

// How many lines of the file give an entry of this key, in any section.
int EntryLines(const std::string& content, std::string_view key) {
    int count = 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string_view line(content.data() + pos, end - pos);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos &&
            EqualsNoCase(TrimBlanks(line.substr(0, eq)), TrimBlanks(key))) {
            ++count;
        }
        // Steps over the LF. After a last line without one, pos passes the end and the loop stops:
        // for "A=1\nA=2" it goes 0, 4, 8 against a size of 7, with two entries counted.
        pos = end + 1;
    }
    return count;
}

class DeliveredLanguageFile : public ::testing::TestWithParam<std::string_view> {
  protected:
    Language Delivered() const { return Language(QZ_LANG_DIR, std::string(GetParam())); }
};

// Expects a local variable named texts, which is why the test below opens a block for each table.
// "1" betrays a missing or empty classic text, and a replacement character betrays bytes in the
// wrong encoding or a character cut in half.
#define QZ_EXPECT_FILLED(field, key)    \
    EXPECT_NE(texts.field, "1") << key; \
    EXPECT_EQ(texts.field.find(kBad), std::string::npos) << key;

TEST_P(DeliveredLanguageFile, FillsEveryTextOfBothTables) {
    const Language language = Delivered();
    {
        const FrmMainTexts texts = FrmMainReadLanguageInitFile(language);
        QZ_FRMMAIN_CAPTIONS(QZ_EXPECT_FILLED)
        QZ_FRMMAIN_MESSAGES(QZ_EXPECT_FILLED)
    }
    {
        const ComFrmTexts texts = ComFrmReadLanguageInitFile(language);
        QZ_COMFRM_CAPTIONS(QZ_EXPECT_FILLED)
        QZ_COMFRM_MESSAGES(QZ_EXPECT_FILLED)
        QZ_COMFRM_MAIN_MESSAGES(QZ_EXPECT_FILLED)
    }
}

#undef QZ_EXPECT_FILLED

// Looks at the raw entries, because ReadLanguage would hide two faults: an added key that is
// absent reads in English, and a text that is too long comes back cut. One entry in the whole
// file, found in the expected section, also means that it stands under the right heading.
TEST_P(DeliveredLanguageFile, EveryKeyOnceAndNoTextCut) {
    const std::optional<std::string> content = keyfile::ReadFile(Delivered().FilePath());
    ASSERT_TRUE(content.has_value());
    for (const KeyOfTable& k : AllKeys()) {
        SCOPED_TRACE(std::string(k.section) + "/" + std::string(k.key));
        EXPECT_EQ(EntryLines(*content, k.key), 1);
        const std::optional<std::string> raw = keyfile::FindValue(*content, k.section, k.key);
        ASSERT_TRUE(raw.has_value());
        // The limit applies to the bytes as stored, before decoding, so a GBK text may have at
        // most 63 characters of two bytes.
        EXPECT_LE(raw->size(), 127u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, DeliveredLanguageFile,
                         ::testing::Values(kChineseLanguageFile, kEnglishLanguageFile),
                         [](const auto& info) {
                             // Test names in gtest may hold only letters, digits and underscores,
                             // so a file name with a dot could not serve as one.
                             return info.param == kChineseLanguageFile ? "Chinese" : "English";
                         });

TEST(DeliveredEnglishFile, IsPlainAscii) {
    const std::string content = GetFile(std::filesystem::path(QZ_LANG_DIR) / kEnglishLanguageFile);
    // An empty content would skip the loop and let the test pass without checking anything.
    ASSERT_FALSE(content.empty());
    // Where char is signed, a byte such as CF is negative and would pass as below 0x80 without the
    // cast.
    for (const char c : content) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
}

TEST(DeliveredChineseFile, KeepsTheDesignedCaptions) {
    const Language language(QZ_LANG_DIR, std::string(kChineseLanguageFile));
    const FrmMainTexts main = FrmMainReadLanguageInitFile(language);
    EXPECT_EQ(main.frmMainCaption, "QZ系列PLC系统程序下载工具(V3)");
    EXPECT_EQ(main.memDownloadCaption, "下载");
    EXPECT_EQ(main.memDownSetCaption, "设置参数");
    EXPECT_EQ(main.memFileOpenCaption, "打开文件");
    const ComFrmTexts dialog = ComFrmReadLanguageInitFile(language);
    // The pairs refer to the strings inside dialog and do not copy them, so dialog has to stay
    // alive until the loop is done.
    const std::pair<const std::string&, const char*> captions[] = {
        {dialog.DownLoadSet, "下载设置"},
        {dialog.CommSet, "端口设置"},
        {dialog.PLCSeries, "PLC系列"},
        {dialog.PLCDownLoadAddress, "PLC下载地址"},
        {dialog.PLCDownLoadAddressInfo, "PLC下载地址："},
        {dialog.LowVerAddress, "最低版本地址："},
        {dialog.HighVerAddress, "最高版本地址："},
        {dialog.DownLoadFileAddress, "下载文件地址"},
        {dialog.StartAddress, "起始地址："},
        {dialog.ENDAddress, "结束地址："},
        {dialog.Hex, "H(16进制)"},
        {dialog.CancelButton, "取消"},
        {dialog.OKButton, "确定"},
        {dialog.FastDownload, "快速下载"},
        {dialog.VerifyAfterDownload, "下载后校验"},
    };
    for (const auto& [text, designed] : captions) EXPECT_EQ(text, designed);
}

}  // namespace
}  // namespace qz
