// Paths that must name a regular file: what a settings or record path names instead, said
// without opening it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempFolder.h"
#include "config/RegularFile.h"

namespace qz {
namespace {

// An empty answer means that the path names a regular file. Links are followed: one to a file
// passes, while one whose target is gone counts as missing.
TEST(NotARegularFile, SaysWhatThePathNamesInstead) {
    test::TempFolder folder;
    const auto file = folder.Path() / "station.ini";
    test::PutFile(file, "[COM]\r\n");
    const auto link = folder.Path() / "link.ini";
    std::filesystem::create_symlink(file, link);
    const auto fifo = folder.Path() / "pipe.ini";
    // Nothing writes to this pipe, so a check that opened it for reading in the usual way would
    // block and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto dangling = folder.Path() / "dangling.ini";
    std::filesystem::create_symlink(folder.Path() / "gone.ini", dangling);

    // The last row shows that a path below a regular file is not reported as missing but with the
    // system's own reason.
    const struct {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {file, ""},
        {link, ""},
        {folder.Path() / "missing.ini", "does not exist"},
        {dangling, "does not exist"},
        {folder.Path(), "is a folder"},
        {fifo, "is not a regular file: a pipe (FIFO)"},
        {"/dev/null", "is not a regular file: a device"},
        {file / "below-a-file.ini", "cannot be looked at: Not a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(NotARegularFile(c.path.string()), c.expected) << c.path;
}

}  // namespace
}  // namespace qz
