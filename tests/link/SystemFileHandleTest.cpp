// The system file held open for a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "link/SystemFileHandle.h"
#include "support/Harness.h"

namespace qz::test {
namespace {

// Exercises a handle that reads and patches one regular file in place, against a real six-byte
// file in a temporary folder. SetUp writes that file afresh before each test but leaves the handle
// closed, so a test has to call Open before it can read. Reads move a position that Seek sets, so
// the expected bytes depend on the order of the calls.
class SystemFileHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = (dir.path() / "image.sys").string();
        WriteBytes(path, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
    }
    TempDir dir;
    std::string path;
    SystemFileHandle file;
};

TEST_F(SystemFileHandleTest, ReadsNeverPastTheEnd) {
    ASSERT_TRUE(file.Open(path)) << file.ErrorText();
    EXPECT_EQ(file.Length(), 6);
    ASSERT_TRUE(file.Seek(4));
    // Only two bytes remain at offset 4. An end computed as position plus count would wrap round
    // to 3 here, so the count has to be cut to what is left.
    EXPECT_EQ(file.Read(std::numeric_limits<std::size_t>::max()), (Bytes{0x14, 0x15}));
    EXPECT_EQ(file.Read(16), Bytes{});
    EXPECT_EQ(file.ReadByte(), std::nullopt);
    ASSERT_TRUE(file.Seek(1));
    EXPECT_EQ(file.Read(2), (Bytes{0x11, 0x12}));
    // Seek(1) and a read of two bytes leave the position at 3.
    EXPECT_EQ(file.ReadByte(), 0x13);
    EXPECT_FALSE(file.Seek(-1));
}

TEST_F(SystemFileHandleTest, WritesReachTheFileAndReadingGoesOnAfterThem) {
    ASSERT_TRUE(file.Open(path)) << file.ErrorText();
    ASSERT_TRUE(file.WriteAt(2, {0xA2, 0xA3})) << file.ErrorText();
    ASSERT_TRUE(file.Seek(0));
    EXPECT_EQ(file.Read(6), (Bytes{0x10, 0x11, 0xA2, 0xA3, 0x14, 0x15}));
    file.Close();
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // Read through the path and not the handle, so the patched bytes must be in the file itself.
    EXPECT_EQ(ReadBytes(path), (Bytes{0x10, 0x11, 0xA2, 0xA3, 0x14, 0x15}));
    EXPECT_FALSE(file.WriteAt(0, {0x00}));
    EXPECT_EQ(file.Read(4), Bytes{});
}

TEST_F(SystemFileHandleTest, MissingFileGivesTheSystemsReason) {
    EXPECT_FALSE(file.Open((dir.path() / "gone.sys").string()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.ErrorText(), std::strerror(ENOENT));
}

TEST_F(SystemFileHandleTest, APathThatNamesNoFileIsRefusedWithoutWaiting) {
    const std::string fifo = (dir.path() / "pipe.sys").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // Nobody ever writes into the pipe: a blocking open would never come back.
    for (const Case& c : {Case{fifo, "not a regular file: a pipe (FIFO)"},
                          Case{"/dev/null", "not a regular file: a device"},
                          Case{dir.path().string(), std::strerror(EISDIR)}}) {
        // One handle serves all cases, so each failed Open has to replace the reason left by the
        // one before.
        EXPECT_FALSE(file.Open(c.path)) << c.path;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(file.NotRegular()) << c.path;
        EXPECT_EQ(file.ErrorText(), c.reason);
    }
    // A file opens again, and is no longer taken for something else.
    ASSERT_TRUE(file.Open(path)) << file.ErrorText();
    EXPECT_FALSE(file.NotRegular());
    EXPECT_EQ(file.Read(2), (Bytes{0x10, 0x11}));
}

}  // namespace
}  // namespace qz::test
