/*
 * Checks how the parameter block at the end of a system file is recognised and decoded. Test files
 * are composed in memory from an image and a BlockContent, then handed to ReadLayout, which
 * returns the file length, the image length and, if the last 45 bytes qualify, the block. Further
 * tests write such bytes to disk and go through SystemFileReader, which must be opened before its
 * layout or bytes are read. Whether a block exists and whether its series is known are separate
 * questions: code 0 marks a refused series in a block that is still valid.
 */
#include <gtest/gtest.h>

#include "JobFixture.h"
#include "job/SystemFile.h"

namespace qz {
namespace {

using jobtest::BlockContent;
using jobtest::Bytes;

// The field is the series text as it stands in the block, padding included; code 0 means that it
// names no known series.
struct SeriesCase {
    std::string field;
    std::uint8_t code;
};

class SeriesText : public ::testing::TestWithParam<SeriesCase> {};

// The quotes around the field make leading and trailing spaces visible when a case fails.
TEST_P(SeriesText, MapsTheFieldToItsCode) {
    EXPECT_EQ(SeriesCodeFromText(GetParam().field), GetParam().code)
        << '"' << GetParam().field << '"';
}

// The field is compared as a whole: eight characters, right-aligned, all upper or all lower case.
// QZ6 and QZ8 share code 3, so the code does not lead back to a single model. The case with the
// zero byte gives its length, since the literal would otherwise lose that byte and test a
// seven-character field.
INSTANTIATE_TEST_SUITE_P(Block, SeriesText,
                         ::testing::Values(SeriesCase{"     QZ1", 1}, SeriesCase{"     qz1", 1},
                                           SeriesCase{"     QZ2", 2}, SeriesCase{"     qz2", 2},
                                           SeriesCase{"     QZ6", 3}, SeriesCase{"     qz6", 3},
                                           SeriesCase{"     QZ8", 3}, SeriesCase{"     qz8", 3},
                                           SeriesCase{"     QZ4", 4}, SeriesCase{"     qz4", 4},
                                           // Left-aligned: the trailing spaces belong to the text.
                                           SeriesCase{"QZ6     ", 0}, SeriesCase{"   QZ6  ", 0},
                                           // Mixed case and unknown models.
                                           SeriesCase{"     Qz6", 0}, SeriesCase{"     qZ1", 0},
                                           SeriesCase{"     QZ3", 0}, SeriesCase{"    QZ61", 0},
                                           SeriesCase{"        ", 0},
                                           // A zero byte after the text is part of it.
                                           SeriesCase{std::string("    QZ1\0", 8), 0},
                                           // A field of another size names nothing.
                                           SeriesCase{"  QZ1", 0}, SeriesCase{"", 0}));

TEST(ParameterBlock, ValuesAreLittleEndianInBlockOrder) {
    BlockContent content;
    content.Series = "     QZ2";
    content.PlcAddress = 0xC000;
    // The four bytes of this value all differ, so any mix-up in their order would show.
    content.LowVerAddress = 0x12345678;
    content.HighVerAddress = 0x10;
    content.FileStartAddress = 0x200;
    // A negative value checks that the field is read as signed: its bytes are FE FF FF FF and must
    // come back as -2, not 4294967294.
    content.FileEndAddress = -2;
    const Bytes file = jobtest::WithBlock(jobtest::Image(0x300), content);
    // The bytes 00 C0 00 00 at L - 20.
    ASSERT_EQ(Bytes(file.end() - 20, file.end() - 16), (Bytes{0x00, 0xC0, 0x00, 0x00}));

    const SystemFileLayout layout = ReadLayout(file);
    ASSERT_TRUE(layout.Block.has_value());
    EXPECT_EQ(layout.Block->SeriesCode, 2);
    EXPECT_EQ(layout.Block->PlcAddress, 0xC000);
    EXPECT_EQ(layout.Block->LowVerAddress, 0x12345678);
    EXPECT_EQ(layout.Block->HighVerAddress, 0x10);
    EXPECT_EQ(layout.Block->FileStartAddress, 0x200);
    EXPECT_EQ(layout.Block->FileEndAddress, -2);
    // The file length counts the block and the image length does not: 0x300 is 768, so the file
    // has 813 bytes, of which 768 are image.
    EXPECT_EQ(layout.FileLength, 0x300u + 45u);
    EXPECT_EQ(layout.ImageLength(), 0x300u);
}

// Each wrong marker has the same 17 characters as the right one, so the block keeps its size and
// only the spelling decides. Once refused, the block counts as image: all 145 bytes, not 100.
TEST(ParameterBlock, MarkerMustMatchExactly) {
    for (const std::string marker :
         {"downloadparameter", "DOWNLOADPARAMETER", "DownloadParametr_", "DownloadParameteR"}) {
        BlockContent content;
        content.Marker = marker;
        const Bytes file = jobtest::WithBlock(jobtest::Image(100), content);
        const SystemFileLayout layout = ReadLayout(file);
        EXPECT_FALSE(layout.Block.has_value()) << marker;
        EXPECT_EQ(layout.ImageLength(), file.size()) << marker;
    }
}

// The lower limit: 45 bytes are enough for a block, which then starts at offset 0 and leaves an
// image of length 0.
TEST(ParameterBlock, FileOfExactlyOneBlockHasAnEmptyImage) {
    BlockContent content;
    content.Series = "     qz8";
    content.FileEndAddress = 0xFF;
    const Bytes file = jobtest::BlockBytes(content);
    ASSERT_EQ(file.size(), 45u);
    const SystemFileLayout layout = ReadLayout(file);
    ASSERT_TRUE(layout.Block.has_value());
    EXPECT_EQ(layout.Block->SeriesCode, 3);
    EXPECT_EQ(layout.Block->FileEndAddress, 0xFF);
    EXPECT_EQ(layout.ImageLength(), 0u);
}

TEST(ParameterBlock, ShortFilesHaveNoBlock) {
    BlockContent content;
    const Bytes block = jobtest::BlockBytes(content);
    for (std::size_t length : {0u, 1u, 17u, 44u}) {
        // Takes the tail of a valid block, so the 44-byte file lacks just its first byte. A reader
        // that did not compare the length first would compute a negative start.
        const Bytes file(block.end() - static_cast<std::ptrdiff_t>(length), block.end());
        const SystemFileLayout layout = ReadLayout(file);
        EXPECT_FALSE(layout.Block.has_value()) << length;
        EXPECT_EQ(layout.ImageLength(), length);
    }
}

// The block is still cut off the image when its series is refused. Were it dropped, the image
// length would be 55 instead of 10 and the block's bytes would pass for image data.
TEST(ParameterBlock, RefusedSeriesStillIsABlock) {
    BlockContent content;
    content.Series = "QZ1     ";
    content.PlcAddress = 0x100;
    const SystemFileLayout layout = ReadLayout(jobtest::WithBlock(jobtest::Image(10), content));
    ASSERT_TRUE(layout.Block.has_value());
    EXPECT_EQ(layout.Block->SeriesCode, 0);
    EXPECT_EQ(layout.ImageLength(), 10u);
}

TEST(ParameterBlock, OnlyTheLast45BytesCount) {
    // A block in the middle of the image is image data.
    BlockContent content;
    Bytes file = jobtest::BlockBytes(content);
    const Bytes tail = jobtest::Image(45);
    // The valid block now ends at offset 45 of 90, and the last 45 bytes are plain image, so no
    // block may be found.
    file.insert(file.end(), tail.begin(), tail.end());
    EXPECT_FALSE(ReadLayout(file).Block.has_value());
}

TEST(SystemFileReader, ReadsTheLayoutAndBytesOfAFile) {
    jobtest::TempDir dir;
    BlockContent content;
    content.Series = "     QZ4";
    content.FileEndAddress = 0x1FF;
    const Bytes file = jobtest::WithBlock(jobtest::Image(0x200), content);
    const auto path = (dir.path() / "a.sys").string();
    jobtest::WriteBytes(path, file);

    SystemFileReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.ErrorText();
    EXPECT_EQ(reader.Length(), file.size());
    const auto layout = reader.Layout();
    ASSERT_TRUE(layout && layout->Block);
    EXPECT_EQ(layout->Block->SeriesCode, 4);
    EXPECT_EQ(layout->Block->FileEndAddress, 0x1FF);

    // A read that runs past the end fills only the front and leaves the rest.
    std::array<std::uint8_t, 8> out{};
    // The fill value differs from zero, which makes bytes that the short read should leave alone
    // recognisable.
    out.fill(0xEE);
    EXPECT_EQ(reader.ReadAt(file.size() - 3, out), std::optional<std::size_t>(3));
    EXPECT_EQ(out[0], file[file.size() - 3]);
    EXPECT_EQ(out[2], file[file.size() - 1]);
    EXPECT_EQ(out[3], 0xEE);
    // Reading from beyond the end is no error: the result holds a count of 0, as distinct from an
    // empty optional.
    EXPECT_EQ(reader.ReadAt(file.size() + 100, out), std::optional<std::size_t>(0));
}

TEST(SystemFileReader, ReportsWhyAFileCannotBeOpened) {
    jobtest::TempDir dir;
    SystemFileReader reader;
    EXPECT_FALSE(reader.Open((dir.path() / "missing.sys").string()));
    EXPECT_FALSE(reader.ErrorText().empty());
    EXPECT_FALSE(reader.IsOpen());

    // A second reader starts without an error text, so the message checked here cannot be left
    // over from the missing file. Linux lets a folder be opened read-only, so this refusal needs
    // more than a failing open call.
    SystemFileReader folder;
    EXPECT_FALSE(folder.Open(dir.path().string()));
    EXPECT_FALSE(folder.ErrorText().empty());
}

}  // namespace
}  // namespace qz
