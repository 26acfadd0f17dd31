/*
 * Builds small images in memory, plants an ID code in one of their pages and checks whether
 * CheckIDInDownLoadFile accepts the image for a given job. The job's series and addresses decide
 * which file offset is compared and whether the page is looked at; the expected code is passed in
 * beside them. One test repeats the check through a SystemFileReader on a real file. The last
 * suite covers ReadExpectedIdCode, which takes the expected code from the settings in a program
 * folder.
 */
#include <gtest/gtest.h>

#include "JobFixture.h"
#include "job/IdCheck.h"

namespace qz {
namespace {

using jobtest::Bytes;
using jobtest::kCode;

// The end is the offset of the last byte, not one past it: an image of 0x10000 bytes goes with end
// 0xFFFF. Fields not set here keep the defaults of Job.
Job MakeJob(std::uint8_t series, std::int32_t plc, std::int32_t start, std::int32_t end) {
    Job job;
    job.SeriesCode = series;
    job.PlcAddress = plc;
    job.FileStartAddress = start;
    job.FileEndAddress = end;
    return job;
}

TEST(CheckIDInDownLoadFile, Series1MapsThePageThroughTheStartAddress) {
    // PLC address C000 and file start C000: flash FF00 is file offset FF00.
    Bytes image = jobtest::Image(0x10000);
    jobtest::PutIdCode(image, 0xFF00, kCode);
    const Job job = MakeJob(1, 0xC000, 0xC000, 0xFFFF);
    EXPECT_TRUE(CheckIDInDownLoadFile(image, job, kCode));

    // The same code a page lower, or not swapped, is not found.
    Bytes lower = jobtest::Image(0x10000);
    // The filler bytes are A0 to A6 and the code bytes 11 to 77, so a look at the wrong place
    // can't match by chance.
    jobtest::PutIdCode(lower, 0xFE00, kCode);
    EXPECT_FALSE(CheckIDInDownLoadFile(lower, job, kCode));
    Bytes unswapped = jobtest::Image(0x10000);
    for (std::size_t i = 0; i < kCode.size(); ++i)
        unswapped[0xFF00 + kIdCodePositions[i]] = kCode[i];
    EXPECT_FALSE(CheckIDInDownLoadFile(unswapped, job, kCode));

    // Any single code byte off refuses.
    for (std::size_t i = 0; i < kCode.size(); ++i) {
        // A fresh copy for each round keeps exactly one byte wrong; flipping bits in `image`
        // itself would let the errors pile up and hide a position that is not compared.
        Bytes wrong = image;
        // The ^ 1 picks the other byte of the pair, the same place PutIdCode wrote to.
        wrong[0xFF00 + (kIdCodePositions[i] ^ 1u)] ^= 0x01;
        EXPECT_FALSE(CheckIDInDownLoadFile(wrong, job, kCode)) << "code byte " << i + 1;
    }
}

TEST(CheckIDInDownLoadFile, PageOffsetFollowsPlcAndStartAddresses) {
    // PLC address 100 with file start 0: flash FF00 is file offset FE00.
    Bytes image = jobtest::Image(0x10000);
    jobtest::PutIdCode(image, 0xFE00, kCode);
    EXPECT_TRUE(CheckIDInDownLoadFile(image, MakeJob(1, 0x100, 0, 0xFFFF), kCode));
    // Series 2 and 4 look at FFF00.
    Bytes big = jobtest::Image(0x100000);
    jobtest::PutIdCode(big, 0xFFF00, kCode);
    EXPECT_TRUE(CheckIDInDownLoadFile(big, MakeJob(2, 0, 0, 0xFFFFF), kCode));
    EXPECT_TRUE(CheckIDInDownLoadFile(big, MakeJob(4, 0, 0, 0xFFFFF), kCode));
    // Series 1 looks at flash FF00, which is file offset FF00 here and holds only filler.
    EXPECT_FALSE(CheckIDInDownLoadFile(big, MakeJob(1, 0, 0, 0xFFFFF), kCode));
}

struct RefusalCase {
    const char* name;
    Job job;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckIDRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CheckIDRefuses, WithoutLookingAtThePage) {
    // The code stands wherever any of these jobs could look: only the job refuses.
    Bytes image(0x100000, 0);
    // Every 0x100-aligned page gets the code, so a wrongly computed page offset would still find a
    // match and a refusal can't come from the comparison.
    for (std::size_t page = 0; page + 0x100 <= image.size(); page += 0x100) {
        jobtest::PutIdCode(image, page, kCode);
    }
    EXPECT_FALSE(CheckIDInDownLoadFile(image, GetParam().job, kCode)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CheckIDRefuses,
    ::testing::Values(
        RefusalCase{"series 0", MakeJob(0, 0, 0, 0xFFFFF)},
        RefusalCase{"series 5", MakeJob(5, 0, 0, 0xFFFFF)},
        RefusalCase{"series 1 starting above the page", MakeJob(1, 0x10000, 0, 0xFFFFF)},
        RefusalCase{"series 2 range ending a page short", MakeJob(2, 0, 0, 0xFFEFF)},
        RefusalCase{"series 1 range ending before FFFF", MakeJob(1, 0, 0, 0xFFFE)},
        // The end offset reaches FFFF, but the flash range ends at FFFF - 200 = FDFF: the page
        // at file offset 10100 is not downloaded.
        RefusalCase{"series 1 page past the downloaded range", MakeJob(1, 0, 0x200, 0xFFFF)}));

TEST(CheckIDInDownLoadFile, Series2EndAtFFFFFPassesTheRangeTest) {
    Bytes image = jobtest::Image(0x100000);
    jobtest::PutIdCode(image, 0xFFF00, kCode);
    EXPECT_TRUE(CheckIDInDownLoadFile(image, MakeJob(2, 0, 0, 0xFFFFF), kCode));
    // FFEFF is the last byte before the page at FFF00. Image and code are the same as above, so
    // the end address alone turns the answer.
    EXPECT_FALSE(CheckIDInDownLoadFile(image, MakeJob(2, 0, 0, 0xFFEFF), kCode));
}

TEST(CheckIDInDownLoadFile, PagePartlyPastTheEndComparesWithZeros) {
    const Job job = MakeJob(1, 0xC000, 0xC000, 0xFFFF);
    // Every code position lies past the end of a file of FF80 bytes.
    const Bytes short1 = jobtest::Image(0xFF80);
    EXPECT_TRUE(CheckIDInDownLoadFile(short1, job, IdCode{}));
    EXPECT_FALSE(CheckIDInDownLoadFile(short1, job, kCode));

    // With FFE8 bytes the first two code bytes (file offsets FFDE and FFE2) are in the file.
    Bytes short2 = jobtest::Image(0xFFE8);
    // PutIdCode skips positions past the end of the image, so only 11 and 22 are stored; the other
    // five compare as zeros.
    jobtest::PutIdCode(short2, 0xFF00, kCode);
    EXPECT_TRUE(CheckIDInDownLoadFile(short2, job, IdCode{0x11, 0x22, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(CheckIDInDownLoadFile(short2, job, kCode));
    // A file that ends before the page is all zeros there.
    EXPECT_TRUE(CheckIDInDownLoadFile(Bytes{}, job, IdCode{}));
}

TEST(CheckIDInDownLoadFile, Series3PassesWhateverTheFileHolds) {
    // The start, 7, lies above the end, 3, and the image is empty: neither the range nor the
    // content counts for this series.
    EXPECT_TRUE(CheckIDInDownLoadFile(Bytes{}, MakeJob(3, 0x12345, 7, 3), kCode));
    EXPECT_TRUE(CheckIDInDownLoadFile(Bytes{}, MakeJob(3, 0, 0, 0), std::nullopt));
}

TEST(CheckIDInDownLoadFile, NoConfiguredCodeRefusesBootModeSeries) {
    Bytes image = jobtest::Image(0x10000);
    // The page holds a default IdCode, so the refusal shows that an absent code is not treated as
    // that one.
    jobtest::PutIdCode(image, 0xFF00, IdCode{});
    EXPECT_FALSE(CheckIDInDownLoadFile(image, MakeJob(1, 0xC000, 0xC000, 0xFFFF), std::nullopt));
}

TEST(CheckIDInDownLoadFile, FileReaderGivesTheSameAnswers) {
    jobtest::TempDir dir;
    Bytes image = jobtest::Image(0x10000);
    jobtest::PutIdCode(image, 0xFF00, kCode);
    const auto path = (dir.path() / "id.sys").string();
    // Cut at FFE8 bytes, as in the in-memory test above, so the reader must also supply zeros past
    // the end of the file.
    jobtest::WriteBytes(path, Bytes(image.begin(), image.begin() + 0xFFE8));

    SystemFileReader file;
    ASSERT_TRUE(file.Open(path));
    const Job job = MakeJob(1, 0xC000, 0xC000, 0xFFFF);
    EXPECT_TRUE(CheckIDInDownLoadFile(file, job, IdCode{0x11, 0x22, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(CheckIDInDownLoadFile(file, job, kCode));
    EXPECT_TRUE(file.IsOpen());  // the caller closes it

    jobtest::WriteBytes(path, image);
    // A second reader opens the rewritten, full-length file, so the result doesn't depend on what
    // the first one took in at its Open.
    SystemFileReader whole;
    ASSERT_TRUE(whole.Open(path));
    EXPECT_TRUE(CheckIDInDownLoadFile(whole, job, kCode));
}

struct CodeTextCase {
    std::string settings;
    std::optional<IdCode> expected;
};

class ExpectedIdCodeSetting : public ::testing::TestWithParam<CodeTextCase> {};

TEST_P(ExpectedIdCodeSetting, IsExactlyFourteenHexDigits) {
    jobtest::TempDir dir;
    // An empty text writes no file at all, which covers a folder without settings.
    if (!GetParam().settings.empty()) {
        jobtest::WriteText(dir.path() / std::string(kSettingsFileName), GetParam().settings);
    }
    EXPECT_EQ(ReadExpectedIdCode(Settings(dir.path())), GetParam().expected) << GetParam().settings;
}

// Fourteen zeros give a code, not nullopt. The texts with G, a blank or 0x are fourteen characters
// long, so only the digit check can reject them; the ones with thirteen and fifteen digits test
// the length from both sides.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExpectedIdCodeSetting,
    ::testing::Values(CodeTextCase{"[ID]\nExpectedIdCode=11223344556677\n", kCode},
                      CodeTextCase{"[ID]\nExpectedIdCode=a0B1c2D3e4F5ff\n",
                                   IdCode{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0xFF}},
                      CodeTextCase{"[ID]\nExpectedIdCode=00000000000000\n", IdCode{}},
                      CodeTextCase{"", std::nullopt}, CodeTextCase{"[ID]\nID1=11\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=1122334455667\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=112233445566778\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=1122334455667G\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=11 22334455667\n", std::nullopt},
                      CodeTextCase{"[ID]\nExpectedIdCode=0x112233445566\n", std::nullopt},
                      CodeTextCase{"[PLC]\nExpectedIdCode=11223344556677\n", std::nullopt}));

}  // namespace
}  // namespace qz
