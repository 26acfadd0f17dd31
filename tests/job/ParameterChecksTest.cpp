/*
 * Checks the hexadecimal parser and CheckDialog, which turns the dialog's texts into job values
 * and tests them against the system file. World describes a job that passes; a case spoils one or
 * more parts of it, Run writes the file and calls CheckDialog, and the returned key tells which
 * check refused first. The order of the checks is part of what is tested, because it decides which
 * message the user sees. CheckDialog also writes into the job on the way, so several tests look at
 * what a refusal leaves there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "JobFixture.h"
#include "job/ParameterChecks.h"

namespace qz {
namespace {

using jobtest::BlockContent;
using jobtest::Bytes;
using jobtest::kCode;

// A value of -1 means that the text was refused. Accepted numbers end at 7FFFFFFF, so none of them
// can be mistaken for it.
struct HexCase {
    std::string text;
    std::int32_t value;
};

class HexText : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexText, ReadsTheWholeTextAsHexadecimal) {
    // The quotes make leading and trailing spaces visible in a failure message.
    EXPECT_EQ(HexTextToLong(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Empty text gives 0 and not -1, so the parser does not report a blank field; CheckDialog has
// separate checks for that. Signs, spaces, prefixes and suffixes are refused because the whole
// text must be hexadecimal digits. The last case passes its length of 2 explicitly: without it the
// string would end at the zero byte and be the valid text 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexText,
    ::testing::Values(HexCase{"", 0}, HexCase{"0", 0}, HexCase{"00ff", 0xFF},
                      HexCase{"C000", 0xC000}, HexCase{"aBcDeF", 0xABCDEF},
                      HexCase{"7FFFFFFF", 0x7FFFFFFF},
                      // Leading zeros do not count towards the size.
                      HexCase{"000000007FFFFFFF", 0x7FFFFFFF},
                      // Values above 7FFFFFFF are refused like any bad character.
                      HexCase{"80000000", -1}, HexCase{"FFFFFFFF", -1}, HexCase{"100000000", -1},
                      HexCase{"0x10", -1}, HexCase{"10H", -1}, HexCase{" 10", -1},
                      HexCase{"10 ", -1}, HexCase{"-1", -1}, HexCase{"+1", -1}, HexCase{"1G", -1},
                      HexCase{"\xEF\xBC\x91", -1},  // a full-width one
                      HexCase{std::string("1\0", 2), -1}));

// A job that passes every check: series 1, PLC address C000, range C000 to 100FF of an image of
// 10100 bytes, the ID page at file offset FF00, version bytes 2 and 5 at C010 and C011.
struct World {
    // The checks take the addresses from these texts and not from the block, even for a block
    // file.
    DialogState fields;
    // Both input and output: the series, the file name and the block flag go in, while the parsed
    // addresses and the version bytes come out.
    Job job;
    Bytes image;
    // When set, Run writes this block behind the image.
    std::optional<BlockContent> block;
    // Empty means that no code is configured. That is refused for series 1 but passes for series
    // 3.
    std::optional<IdCode> expected = kCode;
    bool noFile = false;

    World() {
        fields.PlcAddressText = "C000";
        fields.LowVerText = "C010";
        fields.HighVerText = "C011";
        fields.FileStartText = "C000";
        fields.FileEndText = "100FF";
        // Button 2 is port 3. The port check needs a pressed button; which one it is does not
        // matter here.
        fields.PortButtons[2] = true;
        job.SeriesCode = 1;
        // 10100 bytes make 100FF, the file end above, the last valid offset.
        image = jobtest::Image(0x10100);
        jobtest::PutIdCode(image, 0xFF00, kCode);
        // The low version must not exceed the high one; 2 and 5 leave room for cases that raise
        // the low byte to 5 (still accepted) or 6 (refused).
        image[0xC010] = 2;
        image[0xC011] = 5;
    }
};

class ChecksTest : public ::testing::Test {
  protected:
    // The file is written here, after the case has made its changes, so edits to image and block
    // take effect. The world is not const because CheckDialog stores its results in the job.
    CheckResult Run(World& world) {
        if (!world.noFile) {
            world.job.DownloadFileName = folder.File(
                world.block ? jobtest::WithBlock(world.image, *world.block) : world.image);
        } else {
            // Nothing creates a file of this name, so opening it fails.
            world.job.DownloadFileName = (folder.dir.path() / "gone.sys").string();
        }
        return CheckDialog(world.fields, world.job, world.expected);
    }

    jobtest::ProgramFolder folder;
};

TEST_F(ChecksTest, WellFormedJobPassesAndReadsTheVersionBytes) {
    World world;
    const CheckResult result = Run(world);
    // The key name is printed on failure and tells which check refused a job that should pass.
    EXPECT_TRUE(result.Passed()) << result.KeyName();
    EXPECT_EQ(world.job.PlcAddress, 0xC000);
    EXPECT_EQ(world.job.LowVerAddress, 0xC010);
    EXPECT_EQ(world.job.HighVerAddress, 0xC011);
    EXPECT_EQ(world.job.FileStartAddress, 0xC000);
    EXPECT_EQ(world.job.FileEndAddress, 0x100FF);
    EXPECT_EQ(world.job.FileLowVer, 2);
    EXPECT_EQ(world.job.FileHighVer, 5);
}

struct RefusalCase {
    const char* name;
    // Applied to a fresh World before the file is written, so a case can change fields, image,
    // block or job alike.
    std::function<void(World&)> change;
    std::string_view key;  // "" for a pass
};

// GoogleTest finds this function through the argument's namespace and prints the case name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ChecksRefuse : public ChecksTest, public ::testing::WithParamInterface<RefusalCase> {};

// Cases with two faults pin the order. Blank fields win over texts that are not hexadecimal and
// over a file that is too short; bad texts win over misaligned values; a file too short for one
// page wins over misaligned values as well. Series 0 is refused before the missing code is
// noticed.
TEST_P(ChecksRefuse, WithTheFirstFailingKey) {
    World world;
    GetParam().change(world);
    const CheckResult result = Run(world);
    EXPECT_EQ(result.KeyName(), GetParam().key) << GetParam().name;
    // A pass has an empty key name, and both ways of asking must agree.
    EXPECT_EQ(result.Passed(), GetParam().key.empty());
}

// The parameters follow the order in which the fields are parsed: PLC address, low version, high
// version, file start, file end.
void Fields(World& w, const std::string& plc, const std::string& low, const std::string& high,
            const std::string& start, const std::string& end) {
    w.fields.PlcAddressText = plc;
    w.fields.LowVerText = low;
    w.fields.HighVerText = high;
    w.fields.FileStartText = start;
    w.fields.FileEndText = end;
}

// Turns the world into a file with a block whose image is `imageLength` bytes; the fields keep
// their texts (the dialog shows the block's values, the checks read the fields).
void UseBlock(World& w, std::size_t imageLength) {
    // Resizing can also cut the image: with FF or 0 bytes the ID page and the version bytes are
    // gone, which is fine for cases that are refused for their length first.
    w.image.resize(imageLength);
    w.block = BlockContent{};
    // Tells the checks that the file ends with a block, so that offsets are measured against the
    // image and not the whole file.
    w.job.ParamsFromFile = true;
}

// The length cases work on PLC address + file end - file start. For the unchanged world that is
// C000 + 100FF - C000 = 100FF, which passes. Starting at C100 gives FFFF, the same as 0 + FFFF -
// 0, and both are refused as too small. FFF00 + FF - 0 = FFFFF is large enough, so that case gets
// as far as the ID check. The file start must lie on a page of 100 hex bytes and the file end must
// finish in FF.
INSTANTIATE_TEST_SUITE_P(
    Order, ChecksRefuse,
    ::testing::Values(
        RefusalCase{"all blank", [](World& w) { Fields(w, "", "", "", "", ""); },
                    "AddressCannotNull"},
        RefusalCase{"address spaces only", [](World& w) { w.fields.PlcAddressText = "   "; },
                    "AddressCannotNull"},
        RefusalCase{"blank low before bad address",
                    [](World& w) { Fields(w, "zz", " ", "", "", ""); }, "LowVerCannotNull"},
        RefusalCase{"blank high", [](World& w) { w.fields.HighVerText = " "; },
                    "HighVerCannotNull"},
        RefusalCase{"blank start", [](World& w) { w.fields.FileStartText = ""; },
                    "StartAddressCannotNull"},
        RefusalCase{"blank end", [](World& w) { w.fields.FileEndText = "  "; },
                    "EndAddressCannotNull"},
        RefusalCase{"address with a space", [](World& w) { w.fields.PlcAddressText = " C000"; },
                    "PLCDownLoadAddressErr"},
        RefusalCase{"address with a prefix", [](World& w) { w.fields.PlcAddressText = "0xC000"; },
                    "PLCDownLoadAddressErr"},
        RefusalCase{"address above 7FFFFFFF",
                    [](World& w) { w.fields.PlcAddressText = "80000000"; },
                    "PLCDownLoadAddressErr"},
        RefusalCase{"bad low before bad high", [](World& w) { Fields(w, "C000", "C010H", "x", "C000", "y"); },
                    "LowerVerAddressErr"},
        RefusalCase{"bad high", [](World& w) { w.fields.HighVerText = "-1"; },
                    "HighVerAddressErr"},
        RefusalCase{"bad start", [](World& w) { w.fields.FileStartText = "C000 "; },
                    "FileStartAddressErr"},
        RefusalCase{"bad end", [](World& w) { w.fields.FileEndText = "100FF "; },
                    "FileEndAddressErr"},
        RefusalCase{"bad end before misaligned address",
                    [](World& w) { Fields(w, "C001", "C010", "C011", "C000", "g"); },
                    "FileEndAddressErr"},
        RefusalCase{"address 1001", [](World& w) { w.fields.PlcAddressText = "C001"; },
                    "DownLoadFormate"},
        RefusalCase{"start not on a page", [](World& w) { w.fields.FileStartText = "C010"; },
                    "FileStartAddressForamte"},
        RefusalCase{"end FE", [](World& w) { w.fields.FileEndText = "100FE"; },
                    "FileEndAddressForamte"},
        RefusalCase{"start 100 end FF",
                    [](World& w) { Fields(w, "FFF00", "C010", "C011", "100", "FF"); },
                    "EndMustBigStart"},
        RefusalCase{"range 0 to FFFF at address 0",
                    [](World& w) { Fields(w, "0", "C010", "C011", "0", "FFFF"); },
                    "FileLenthSmall"},
        RefusalCase{"one byte short of 100FF",
                    [](World& w) { Fields(w, "C000", "C010", "C011", "C100", "100FF"); },
                    "FileLenthSmall"},
        // FFF00 with 0 to FF passes the length test; the ID page is then not in range.
        RefusalCase{"address FFF00 range 0 to FF",
                    [](World& w) { Fields(w, "FFF00", "10", "11", "0", "FF"); },
                    "DownLoadParameterError"},
        // A sum above 7FFFFFFF must not wrap round into a small value.
        RefusalCase{"sum above 7FFFFFFF",
                    [](World& w) { Fields(w, "7FFFFF00", "C010", "C011", "0", "7FFFFFFF"); },
                    "EndAddressOverFileLenth"},
        RefusalCase{"missing file", [](World& w) { w.noFile = true; }, "SysFileCannotOpen"},
        RefusalCase{"start at the file length",
                    [](World& w) { Fields(w, "FFF00", "C010", "C011", "10100", "101FF"); },
                    "StartAddressOverFileLenth"},
        RefusalCase{"end past the file",
                    [](World& w) { w.fields.FileEndText = "101FF"; }, "EndAddressOverFileLenth"},
        // An image of 100FF bytes: the end offset 100FF is one past its last byte.
        RefusalCase{"end one past the last byte", [](World& w) { w.image.resize(0x100FF); },
                    "EndAddressOverFileLenth"},
        RefusalCase{"end past the image of a block file",
                    [](World& w) {
                        // With its block of 2D hex bytes the file is 1012D long, so 101FF lies
                        // outside the image and the file alike. A block file still gets its own
                        // key, not the one for plain files.
                        UseBlock(w, 0x10100);
                        w.fields.FileEndText = "101FF";
                    },
                    "DownLoadBytesOverFileLenth"},
        // With a block of 45 bytes behind it the file is long enough; the image is not.
        RefusalCase{"block file, end one past the image",
                    [](World& w) { UseBlock(w, 0x100FF); }, "DownLoadBytesOverFileLenth"},
        RefusalCase{"block file inside its image", [](World& w) { UseBlock(w, 0x10100); }, ""},
        RefusalCase{"low version at the file length",
                    [](World& w) { w.fields.LowVerText = "10100"; },
                    "LowVerAddressOverFileLenth"},
        RefusalCase{"low version inside the block",
                    [](World& w) {
                        // Offset 10100 is the first byte of the block. It exists in the file, but
                        // a version byte must come from the image.
                        UseBlock(w, 0x10100);
                        w.fields.LowVerText = "10100";
                    },
                    "LowVerAddressOverFileLenth"},
        RefusalCase{"high version at the file length",
                    [](World& w) { w.fields.HighVerText = "10100"; },
                    "HighVerAddressOverFileLenth"},
        RefusalCase{"high version on the last byte",
                    [](World& w) {
                        w.fields.HighVerText = "100FF";
                        // Set to a value above the low version 2, so that the version comparison
                        // cannot refuse the case.
                        w.image[0x100FF] = 9;
                    },
                    ""},
        RefusalCase{"wrong code", [](World& w) { w.image[0xFF00 + 0xDE] ^= 0xFF; },
                    "DownLoadParameterError"},
        RefusalCase{"no expected code", [](World& w) { w.expected.reset(); },
                    "ExpectedIdCodeMissing"},
        // An image that cannot hold one page is refused as such, whatever the fields say.
        RefusalCase{"empty file, misaligned fields",
                    [](World& w) {
                        w.image.clear();
                        // The text 1 parses in all five fields but is misaligned, so without the
                        // length check this would end in DownLoadFormate.
                        Fields(w, "1", "1", "1", "1", "1");
                    },
                    "SysFileTooShort"},
        RefusalCase{"one byte", [](World& w) { w.image.resize(1); }, "SysFileTooShort"},
        RefusalCase{"255 bytes", [](World& w) { w.image.resize(0xFF); }, "SysFileTooShort"},
        RefusalCase{"a block alone", [](World& w) { UseBlock(w, 0); }, "SysFileTooShort"},
        RefusalCase{"a block behind 255 bytes", [](World& w) { UseBlock(w, 0xFF); },
                    "SysFileTooShort"},
        RefusalCase{"one page: the fields are judged",
                    [](World& w) {
                        // 100 hex bytes are exactly one page, the shortest image that is not
                        // refused as too short.
                        w.image.resize(0x100);
                        w.fields.PlcAddressText = "1";
                    },
                    "DownLoadFormate"},
        RefusalCase{"too short, but a field blank first",
                    [](World& w) {
                        w.image.resize(1);
                        w.fields.FileEndText = " ";
                    },
                    "EndAddressCannotNull"},
        RefusalCase{"no expected code, series 3",
                    [](World& w) {
                        // The missing code alone would be refused for series 1. Series 3 passes
                        // without one.
                        w.expected.reset();
                        w.job.SeriesCode = 3;
                    },
                    ""},
        RefusalCase{"series 0 is refused by the ID check before the series check",
                    [](World& w) { w.job.SeriesCode = 0; }, "DownLoadParameterError"},
        RefusalCase{"series 0 without a code",
                    [](World& w) {
                        // Both faults at once: the series must be reported, not the missing code.
                        w.job.SeriesCode = 0;
                        w.expected.reset();
                    },
                    "DownLoadParameterError"},
        RefusalCase{"low version above high", [](World& w) { w.image[0xC010] = 6; },
                    "LowVerMustLowerHighVer"},
        RefusalCase{"equal versions", [](World& w) { w.image[0xC010] = 5; }, ""},
        RefusalCase{"versions compare unsigned",
                    [](World& w) {
                        // 7F is 127 and 80 is 128. Read as signed bytes, 80 would be -128 and the
                        // low version would seem the higher one.
                        w.image[0xC010] = 0x7F;
                        w.image[0xC011] = 0x80;
                    },
                    ""},
        RefusalCase{"no port", [](World& w) { w.fields.PortButtons.fill(false); },
                    "SetDownLoadParameter"},
        RefusalCase{"port 8", [](World& w) {
                        w.fields.PortButtons.fill(false);
                        // The last button of the array, so the search for a pressed one must run
                        // to its end.
                        w.fields.PortButtons[7] = true;
                    },
                    ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "address
        // 1001" becomes address_1001. The results must stay unique: two case names that differ in
        // punctuation alone would clash.
        std::string name;
        for (const char c : std::string(info.param.name)) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(ChecksTest, ValuesParsedBeforeARefusalStayInTheJob) {
    World world;
    world.job.FileLowVer = 0xAA;
    world.job.FileHighVer = 0xBB;
    // Four fields parse and the fifth does not, so the refusal comes when the other addresses are
    // already in the job.
    Fields(world, "1100", "20", "30", "400", "zz");
    EXPECT_EQ(Run(world).KeyName(), "FileEndAddressErr");
    EXPECT_EQ(world.job.PlcAddress, 0x1100);
    EXPECT_EQ(world.job.LowVerAddress, 0x20);
    EXPECT_EQ(world.job.HighVerAddress, 0x30);
    EXPECT_EQ(world.job.FileStartAddress, 0x400);
    EXPECT_EQ(world.job.FileEndAddress, -1);  // the parser's answer is stored before the test
    // The version bytes are read from the file after the texts are parsed, so this refusal leaves
    // the old ones.
    EXPECT_EQ(world.job.FileLowVer, 0xAA);
    EXPECT_EQ(world.job.FileHighVer, 0xBB);

    // A refusal after the version bytes were read keeps them.
    World late;
    // 7 is above the high version 5, and no port is pressed either. The version fault is the one
    // reported, so the port check comes later.
    late.image[0xC010] = 7;
    late.fields.PortButtons.fill(false);
    EXPECT_EQ(Run(late).KeyName(), "LowVerMustLowerHighVer");
    EXPECT_EQ(late.job.FileLowVer, 7);
    EXPECT_EQ(late.job.FileHighVer, 5);

    // A refusal at the file length keeps the old version bytes.
    World beyond;
    beyond.job.FileLowVer = 0xAA;
    beyond.fields.HighVerText = "20000";
    EXPECT_EQ(Run(beyond).KeyName(), "HighVerAddressOverFileLenth");
    EXPECT_EQ(beyond.job.HighVerAddress, 0x20000);
    // The low version offset C010 is valid, yet its byte 2 was not stored: both offsets are
    // checked before either byte is read.
    EXPECT_EQ(beyond.job.FileLowVer, 0xAA);
}

TEST_F(ChecksTest, UnreadableFileNamesThePathAndTheReason) {
    World world;
    world.noFile = true;
    const CheckResult result = Run(world);
    ASSERT_EQ(result.Key, &ComFrmTexts::SysFileCannotOpen);
    // The texts are loaded after the check has run. That works because the result holds a key and
    // the path with the reason; the message is put together when it is asked for.
    folder.UseEnglish();
    const std::string message = result.Message(folder.session.comFrm);
    EXPECT_EQ(message.rfind("E-SysFileCannotOpen" + world.job.DownloadFileName + "\n", 0), 0u)
        << message;
    EXPECT_GT(message.size(), ("E-SysFileCannotOpen" + world.job.DownloadFileName + "\n").size());
}

TEST_F(ChecksTest, APathThatNamesNoFileIsRefusedAsSuch) {
    folder.UseEnglish();
    const auto fifo = folder.dir.path() / "pipe.sys";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         {fifo.string(), folder.dir.path().string(), std::string("/dev/null")}) {
        World world;
        world.job.DownloadFileName = path;
        // Nobody writes into the pipe: a blocking open would never come back.
        const CheckResult result = CheckDialog(world.fields, world.job, world.expected);
        EXPECT_EQ(result.Key, &ComFrmTexts::SysFileNotRegular) << path;
        EXPECT_EQ(result.Message(folder.session.comFrm), "E-SysFileNotRegular" + path);
    }
}

TEST_F(ChecksTest, AMissingCodeFromASettingsFileThatCannotBeReadSaysSo) {
    folder.UseEnglish();
    World world;
    world.expected.reset();
    world.job.DownloadFileName = folder.File(world.image);
    // The last argument tells why the settings could not be read. With the code missing it changes
    // the key from ExpectedIdCodeMissing to SettingsUnreadable, and the message is the text
    // followed by this reason.
    CheckResult result =
        CheckDialog(world.fields, world.job, world.expected, "/p/QZDownSys.ini\nwhy");
    EXPECT_EQ(result.Key, &ComFrmTexts::SettingsUnreadable);
    EXPECT_EQ(result.Message(folder.session.comFrm), "E-SettingsUnreadable/p/QZDownSys.ini\nwhy");
    // With the code at hand the file's state does not matter.
    world.expected = kCode;
    EXPECT_TRUE(CheckDialog(world.fields, world.job, world.expected, "why").Passed());
}

TEST_F(ChecksTest, MessageIsTheTextOfTheKey) {
    folder.UseEnglish();
    World world;
    world.fields.PlcAddressText = "";
    const CheckResult result = Run(world);
    EXPECT_EQ(result.Key, &ComFrmTexts::AddressCannotNull);
    EXPECT_EQ(result.Message(folder.session.comFrm), "E-AddressCannotNull");
    // A result that was never filled counts as a pass and has no text.
    EXPECT_EQ(CheckResult{}.Message(folder.session.comFrm), "");
    EXPECT_EQ(ComFrmKeyName(&ComFrmTexts::LowVerMustLowerHighVer), "LowVerMustLowerHighVer");
}

}  // namespace
}  // namespace qz
