/*
 * Checks a reader and writer of INI text on two levels: FindValue and SetValue, which work on
 * strings, and the profile functions, which work on file paths and replace a file through a
 * temporary and a rename. The string rules are driven by tables, and what SetValue returns goes
 * back into FindValue, so both have to follow the same rules. The path tests work in a TempFolder,
 * and several count its entries to show that no temporary stayed behind. A callback given to
 * SetWriteInterruptHook outlives the call that set it, so a test that installs one has to clear
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/KeyFile.h"
#include "config/TempFolder.h"

namespace qz::keyfile {
namespace {

using test::GetFile;
using test::PutFile;
using test::TempFolder;

// An expected nullopt means that no entry was found. An empty string means that the entry exists
// with nothing behind its =, and the two must not be mixed up.
struct FindCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    std::optional<std::string> expected;
};

// Blanks outside the quotes are dropped before one matching pair of quotes is taken off. In the
// other order the value "  x  " would lose the blanks that its quotes are there to keep.
TEST(KeyFileFind, ReadRules) {
    // The search stops at the first section of the wanted name, even when the key is not in it: in
    // "first section wins" the Port=4 under the second [COM] is not found, because the first [COM]
    // holds only Baud.
    const FindCase cases[] = {
        {"plain entry", "[COM]\nPort=3\n", "COM", "Port", "3"},
        {"names in another case", "[com]\nport=3\n", "COM", "Port", "3"},
        {"blanks around names and value", "  [ COM ]  \n  Port  =  3  \n", "COM", "Port", "3"},
        {"tabs count as blanks", "[COM]\n\tPort\t=\t3\t\n", "COM", "Port", "3"},
        {"caller's names with blanks", "[COM]\nWaite=wait\n", " COM ", "Waite ", "wait"},
        {"value is everything after the first =", "[T]\nA=b=c\n", "T", "A", "b=c"},
        {"inner blanks stay", "[T]\nA= x  y \n", "T", "A", "x  y"},
        {"semicolon inside a value stays", "[T]\nA=x;y\n", "T", "A", "x;y"},
        {"empty value", "[COM]\nPort=\n", "COM", "Port", ""},
        {"blank value", "[COM]\nPort=   \n", "COM", "Port", ""},
        {"quotes keep the blanks inside", "[T]\nA=\"  x  \"\n", "T", "A", "  x  "},
        {"single quotes too", "[T]\nA=' x'\n", "T", "A", " x"},
        {"unmatched quote stays", "[T]\nA=\"x\n", "T", "A", "\"x"},
        {"one quote alone stays", "[T]\nA=\"\n", "T", "A", "\""},
        {"missing section", "[COM]\nPort=3\n", "PLC", "Port", std::nullopt},
        {"missing key", "[COM]\nPort=3\n", "COM", "Baud", std::nullopt},
        {"key of another section", "[A]\nPort=3\n[COM]\nBaud=1\n", "COM", "Port", std::nullopt},
        {"entry before any section", "Port=3\n[COM]\n", "COM", "Port", std::nullopt},
        {"semicolon comment", "[COM]\n;Port=3\n", "COM", "Port", std::nullopt},
        {"hash comment", "[COM]\n  # Port=3\n", "COM", "Port", std::nullopt},
        {"line without =", "[COM]\nPort\n", "COM", "Port", std::nullopt},
        {"key is not a prefix match", "[COM]\nPortA=3\n", "COM", "Port", std::nullopt},
        {"section is not a prefix match", "[COMX]\nPort=3\n", "COM", "Port", std::nullopt},
        {"first entry wins", "[COM]\nPort=3\nPort=4\n", "COM", "Port", "3"},
        {"first section wins", "[COM]\nBaud=1\n[COM]\nPort=4\n", "COM", "Port", std::nullopt},
        {"text after the bracket", "[COM] ; serial\nPort=3\n", "COM", "Port", "3"},
        {"CR LF lines", "[COM]\r\nPort=3\r\n", "COM", "Port", "3"},
        {"last line without line end", "[COM]\nPort=3", "COM", "Port", "3"},
        {"byte order mark", "\xEF\xBB\xBF[COM]\nPort=3\n", "COM", "Port", "3"},
        {"empty content", "", "COM", "Port", std::nullopt},
        {"bytes above 127 in a value", "[T]\nA=\xCF\xC2\xD4\xD8\n", "T", "A", "\xCF\xC2\xD4\xD8"},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindValue(c.content, c.section, c.key), c.expected);
    }
}

// Both contents are given whole, so a change to a comment, a blank line or another section fails
// the case as surely as a wrong value does.
struct SetCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

TEST(KeyFileSet, WriteRulesKeepEveryOtherByte) {
    // This tail starts with an empty line and a comment, which shows where an append lands:
    // Baud=9600 has to follow Port=1 directly, ahead of the empty line, and not go just before
    // [PATH].
    const std::string paths = "\n; folder of the file dialog\n[PATH]\nInitPath=/home/a b.sys\n";
    const SetCase cases[] = {
        {"replace in place", "[COM]\nPort=1\n" + paths, "COM", "Port", "3",
         "[COM]\nPort=3\n" + paths},
        {"replace keeps spelling and blanks", "[com]\n  port = 1  \n", "COM", "Port", "3",
         "[com]\n  port = 3  \n"},
        {"replace an empty value", "[COM]\nPort=\nBaud=9600\n", "COM", "Port", "3",
         "[COM]\nPort=3\nBaud=9600\n"},
        {"replace a quoted value whole", "[T]\nA=\" x \"\n", "T", "A", "y", "[T]\nA=y\n"},
        {"replace only the first duplicate", "[COM]\nPort=1\nPort=2\n", "COM", "Port", "3",
         "[COM]\nPort=3\nPort=2\n"},
        {"append after the section's last entry", "[COM]\nPort=1\n" + paths, "COM", "Baud", "9600",
         "[COM]\nPort=1\nBaud=9600\n" + paths},
        {"append to a section without entries", "[COM]\n;Port=7\n\n[PATH]\n", "COM", "Port", "3",
         "[COM]\nPort=3\n;Port=7\n\n[PATH]\n"},
        {"append where the file has no last line end", "[COM]\nPort=1", "COM", "Baud", "9600",
         "[COM]\nPort=1\nBaud=9600\n"},
        {"key of another section is not replaced", "[A]\nPort=1\n[COM]\n", "COM", "Port", "3",
         "[A]\nPort=1\n[COM]\nPort=3\n"},
        {"new section at the end", "[COM]\nPort=1\n" + paths, "PLC", "PlcAddress", "C000",
         "[COM]\nPort=1\n" + paths + "[PLC]\nPlcAddress=C000\n"},
        {"new section where the file has no last line end", "[COM]\nPort=1", "PLC", "PlcAddress",
         "C000", "[COM]\nPort=1\n[PLC]\nPlcAddress=C000\n"},
        {"new section with the caller's names trimmed", "", " PLC ", " PlcAddress ", "C000",
         "[PLC]\nPlcAddress=C000\n"},
        {"CR LF: replace", "[COM]\r\nPort=1\r\n[PATH]\r\n", "COM", "Port", "3",
         "[COM]\r\nPort=3\r\n[PATH]\r\n"},
        {"CR LF: append", "[COM]\r\nPort=1\r\n[PATH]\r\n", "COM", "Baud", "9600",
         "[COM]\r\nPort=1\r\nBaud=9600\r\n[PATH]\r\n"},
        {"CR LF: new section", "[COM]\r\nPort=1\r\n", "PLC", "PlcSerial", "2",
         "[COM]\r\nPort=1\r\n[PLC]\r\nPlcSerial=2\r\n"},
        // A lone CR ends the last line for the reader; an LF behind it keeps it the line end.
        {"new section behind a last line ended by a lone CR", "[PATH]\r\nInitPath=a.sys\r", "PLC",
         "PlcSerial", "2", "[PATH]\r\nInitPath=a.sys\r\n[PLC]\r\nPlcSerial=2\r\n"},
        {"append behind a last line ended by a lone CR", "[COM]\r\nPort=1\r", "COM", "Baud", "9600",
         "[COM]\r\nPort=1\r\nBaud=9600\r\n"},
        {"byte order mark stays", "\xEF\xBB\xBF[COM]\nPort=1\n", "COM", "Port", "3",
         "\xEF\xBB\xBF[COM]\nPort=3\n"},
        // The reader drops blanks at the ends and one pair of quotes: such values are quoted.
        {"blanks at the ends: quoted", "[PATH]\nInitPath=/a.sys\n", "PATH", "InitPath",
         " /b c.sys ", "[PATH]\nInitPath=\" /b c.sys \"\n"},
        {"a tab at the end: quoted", "", "T", "A", "x\t", "[T]\nA=\"x\t\"\n"},
        {"quotes around it: quoted again", "[T]\nA=1\n", "T", "A", "'q'", "[T]\nA=\"'q'\"\n"},
        {"one quote alone: as it is", "[T]\nA=1\n", "T", "A", "\"", "[T]\nA=\"\n"},
        {"quoted over a quoted value", "[T]\nA=\" x \"\n", "T", "A", " y", "[T]\nA=\" y\"\n"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string after = SetValue(c.before, c.section, c.key, c.value);
        EXPECT_EQ(after, c.after);
        // The round trip is what the quoting is for. Without quotes, " /b c.sys " would come back
        // as "/b c.sys", and 'q' would come back as q.
        EXPECT_EQ(FindValue(after, c.section, c.key), std::string(c.value));
        // Writing the same value again changes nothing.
        EXPECT_EQ(SetValue(after, c.section, c.key, c.value), after);
    }
    // The entry on the last line reads as before once an entry follows it.
    const std::string loneCr = "[PATH]\r\nInitPath=a.sys\r";
    // Adding a section puts an LF behind the lone CR. Had the new text followed the CR in some
    // other way, InitPath could have read back longer or with a stray byte, so its value is
    // compared before and after.
    EXPECT_EQ(FindValue(SetValue(loneCr, "PLC", "PlcSerial", "2"), "PATH", "InitPath"),
              FindValue(loneCr, "PATH", "InitPath"));
}

TEST(KeyFileProfile, ValueIsCutToTheBufferAndLosesItsNuls) {
    TempFolder folder;
    const auto path = folder.Path() / "t.ini";
    const std::string longValue(200, 'x');
    // 200 bytes in all: 10 a, one NUL and 189 b. The cut keeps the first 127 bytes, which are 10
    // a, the NUL and 116 b, and dropping the NUL leaves 126 characters.
    std::string withNul = std::string(10, 'a') + '\0' + std::string(189, 'b');
    PutFile(path, "[T]\nLong=" + longValue + "\nNul=" + withNul + "\nShort=abc\n");

    EXPECT_EQ(ReadProfileString(path, "T", "Long", ""), std::string(127, 'x'));
    // The cut comes first, as in a 128-byte buffer: the NUL then costs one byte of the result.
    EXPECT_EQ(ReadProfileString(path, "T", "Nul", ""),
              std::string(10, 'a') + std::string(116, 'b'));
    // The last argument is a buffer size that includes the place of a terminator, so 3 leaves room
    // for two characters and the default behaves like 128.
    EXPECT_EQ(ReadProfileString(path, "T", "Short", "", 3), "ab");
    EXPECT_EQ(ReadProfileString(path, "T", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileString(folder.Path() / "none.ini", "T", "Short", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileString(folder.Path(), "T", "Short", "dflt"), "dflt");  // a folder
}

TEST(KeyFileProfile, WriteCreatesTheFileAndKeepsItsMode) {
    TempFolder folder;
    const auto path = folder.Path() / "t.ini";
    ASSERT_TRUE(WriteProfileString(path, "PLC", "PlcAddress", "C000"));
    EXPECT_EQ(GetFile(path), "[PLC]\nPlcAddress=C000\n");

    ::chmod(path.c_str(), 0640);
    // The second write replaces the file with a newly created one, so the mode 0640 survives only
    // if the writer copies it over. A mode other than 0600 is used because a new file gets 0600
    // anyway.
    ASSERT_TRUE(WriteProfileString(path, "PLC", "PlcSerial", "2"));
    EXPECT_EQ(GetFile(path), "[PLC]\nPlcAddress=C000\nPlcSerial=2\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.EntryCount(), 1u);
}

// A rename onto the link's own path would put a regular file in the place of the link and leave
// real.ini with its old content. The writer therefore has to resolve the link first and replace
// its target.
TEST(KeyFileProfile, WriteThroughALinkReplacesTheLinkedFile) {
    TempFolder folder;
    const auto real = folder.Path() / "real.ini";
    const auto link = folder.Path() / "link.ini";
    PutFile(real, "[COM]\nPort=1\n");
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(WriteProfileString(link, "COM", "Port", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(GetFile(real), "[COM]\nPort=2\n");
}

TEST(KeyFileProfile, EntriesThatWouldNotReadBackAreRefused) {
    TempFolder folder;
    const auto path = folder.Path() / "t.ini";
    const std::string before = "[PATH]\nInitPath=/a.sys\n";
    PutFile(path, before);
    // Each entry would change its meaning when read again. The first value, for instance, would
    // come back as "/a" and add a second [COM] section with Port=9. The NUL case passes its length
    // 4, since a plain literal would end at the NUL and test only "/a".
    const struct {
        const char* name;
        std::string section, key, value;
    } cases[] = {
        {"line feed in the value", "PATH", "InitPath", "/a\n[COM]\nPort=9"},
        {"carriage return in the value", "PATH", "InitPath", "/a\r.sys"},
        {"NUL in the value", "PATH", "InitPath", std::string("/a\0b", 4)},
        {"line feed in the key", "PATH", "Init\nPath", "/b"},
        {"= in the key", "PATH", "Init=Path", "/b"},
        {"key that reads as a comment", "PATH", ";InitPath", "/b"},
        {"key that reads as a section", "PATH", "[InitPath", "/b"},
        {"] in the section", "PA]TH", "InitPath", "/b"},
        {"blank section", "  ", "InitPath", "/b"},
        {"blank key", "PATH", "\t", "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteProfileString(path, c.section, c.key, c.value));
        EXPECT_EQ(GetFile(path), before);
    }
    // A refused write must not leave a temporary in the folder either.
    EXPECT_EQ(folder.EntryCount(), 1u);
}

// The writer does not create parent folders: both the entry level and the plain file level report
// failure.
TEST(KeyFileProfile, WriteIntoAMissingFolderFails) {
    TempFolder folder;
    EXPECT_FALSE(WriteProfileString(folder.Path() / "no" / "t.ini", "COM", "Port", "1"));
    EXPECT_FALSE(WriteFileAtomic(folder.Path() / "no" / "t.ini", "x"));
}

// A process that has ended: its pid names nobody (until the system hands it out again).
pid_t EndedProcess() {
    // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Reaping the child is needed here: until it is waited for, an ended process keeps its pid as
    // a zombie and would still count as existing.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A temporary is named ".", the file name, ".tmp", the writer's pid, "-" and a suffix of letters
// or digits. Cleaning up during a write has to match that whole form and find the pid gone. The
// kept names each miss one condition: a live pid, another file name, no dash, a dot in the suffix,
// no leading dot or an empty suffix.
TEST(KeyFileProfile, WriteRemovesTemporariesOfWritersThatAreGone) {
    TempFolder folder;
    const auto path = folder.Path() / "QZDownSys.ini";
    PutFile(path, "[COM]\nPort=1\n");
    const std::string dead = std::to_string(EndedProcess());
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const auto named = [&](const std::string& name) { return folder.Path() / name; };
    // Left by killed writers: removed.
    const std::vector<std::string> orphans = {".QZDownSys.ini.tmp" + dead + "-0",
                                              ".QZDownSys.ini.tmp" + dead + "-17"};
    // A running writer's, another file's, and names that are no temporaries of this file.
    const std::vector<std::string> kept = {
        ".QZDownSys.ini.tmp" + parent + "-3", ".QZDownSys.ini.tmp" + self + "-99",
        ".other.ini.tmp" + dead + "-0",       ".QZDownSys.ini.tmp" + dead,
        ".QZDownSys.ini.tmp" + dead + "-x.y", "QZDownSys.ini.tmp" + dead + "-0",
        ".QZDownSys.ini.tmp" + dead + "-"};
    for (const auto& name : orphans) PutFile(named(name), "[COM]\nPort=");
    for (const auto& name : kept) PutFile(named(name), "x");
    // Named as a killed writer's, but a link and a folder: not taken for ours.
    const std::vector<std::string> notFiles = {".QZDownSys.ini.tmp" + dead + "-Lnk123",
                                               ".QZDownSys.ini.tmp" + dead + "-Dir123"};
    std::filesystem::create_symlink(path, named(notFiles[0]));
    std::filesystem::create_directory(named(notFiles[1]));

    ASSERT_TRUE(WriteProfileString(path, "COM", "Port", "2"));
    for (const auto& name : orphans) EXPECT_FALSE(std::filesystem::exists(named(name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(named(name))) << name;
    // symlink_status looks at the link itself and not at the file it points to.
    for (const auto& name : notFiles)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(named(name)))) << name;
    EXPECT_EQ(GetFile(path), "[COM]\nPort=2\n");
    // One settings file, seven kept names, one link and one folder make 10 entries, so the write's
    // own temporary must be gone as well.
    EXPECT_EQ(folder.EntryCount(), 1 + kept.size() + notFiles.size());
}

TEST(KeyFileProfile, WriteLeavesAnotherUsersTemporaryAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempFolder folder;
    const auto path = folder.Path() / "QZDownSys.ini";
    PutFile(path, "[COM]\nPort=1\n");
    // The name has the full form of a dead writer's temporary, so the owner is the only thing that
    // can keep the file from being removed.
    const auto foreign =
        folder.Path() / (".QZDownSys.ini.tmp" + std::to_string(EndedProcess()) + "-Ab12Cd");
    PutFile(foreign, "x");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteProfileString(path, "COM", "Port", "2"));
    EXPECT_TRUE(std::filesystem::exists(foreign));
}

// Someone who may write the folder puts files under every name a writer might choose: the names
// that the counter of earlier versions made, and more. The write still goes through, and its
// temporary file is private.
TEST(KeyFileProfile, NamesTakenInAdvanceDoNotBlockAWrite) {
    TempFolder folder;
    const auto path = folder.Path() / "QZDownSys.ini";
    PutFile(path, "[COM]\nPort=1\n");
    ::chmod(path.c_str(), 0640);
    const std::string prefix = ".QZDownSys.ini.tmp" + std::to_string(::getpid()) + "-";
    // The prefix carries this process's own pid, so these are names that the coming write itself
    // could pick. The pid is alive, so the cleanup does not clear them away first.
    for (int n = 0; n < 200; ++n) PutFile(folder.Path() / (prefix + std::to_string(n)), "");
    for (int n = 0; n < 20; ++n)
        std::filesystem::create_symlink("/nonexistent",
                                        folder.Path() / (prefix + "L" + std::to_string(n)));
    const std::size_t planted = folder.EntryCount() - 1;

    std::filesystem::path seen;
    mode_t seenMode = 0;
    // The hook runs when the temporary is complete but not yet renamed, which is the only moment
    // its name and mode can be seen. Returning true lets the write go on. lstat is used so that a
    // link in the temporary's place would show up as one.
    SetWriteInterruptHook([&](const std::filesystem::path& temp) {
        seen = temp;
        struct stat st {};
        EXPECT_EQ(::lstat(temp.c_str(), &st), 0);
        seenMode = st.st_mode;
        return true;
    });
    const bool written = WriteProfileString(path, "COM", "Port", "2");
    // The lambda holds references to locals of this test, so it is removed before the ASSERT
    // below, which may return early.
    SetWriteInterruptHook({});
    ASSERT_TRUE(written);
    EXPECT_EQ(GetFile(path), "[COM]\nPort=2\n");
    // The random part: six letters or digits, nothing of the planted names.
    const std::string name = seen.filename().string();
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 6) << name;
    EXPECT_TRUE(S_ISREG(seenMode));
    // The replaced file's mode goes onto the new one before the rename.
    EXPECT_EQ(seenMode & 07777, 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The planted files and links are all still there, and the temporary has become the settings
    // file.
    EXPECT_EQ(folder.EntryCount(), 1 + planted);
}

TEST(KeyFileProfile, ANewFileIsPrivate) {
    TempFolder folder;
    const auto path = folder.Path() / "new.ini";
    // With no mask in force, the mode 0600 can only come from the writer. The mask belongs to the
    // whole process and is therefore put back before the ASSERT that may leave the test.
    const mode_t oldMask = ::umask(0);
    const bool written = WriteFileAtomic(path, "[COM]\nPort=1\n");
    ::umask(oldMask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(KeyFileProfile, ReadFileSaysWhyNot) {
    TempFolder folder;
    std::string why;
    EXPECT_FALSE(ReadFile(folder.Path() / "none.ini", &why));
    EXPECT_EQ(why, std::strerror(ENOENT));
    EXPECT_FALSE(ReadFile(folder.Path(), &why));
    EXPECT_EQ(why, std::strerror(EISDIR));
    const auto fifo = folder.Path() / "pipe.ini";
    // Opening a FIFO for reading normally blocks until some process opens it for writing, so a
    // reader that opened it in the plain way would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ReadFile(fifo, &why));  // and does not wait for a writer
    EXPECT_EQ(why, "not a regular file");
}

// Stops every atomic write just before its rename, as a crash or a full disk there would.
class InterruptedWrite : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends the test early, so a hook that refuses writes cannot carry
    // over into later tests.
    void TearDown() override { SetWriteInterruptHook({}); }
};

TEST_F(InterruptedWrite, LeavesTheOldFileWholeAndNoTemporaryBehind) {
    TempFolder folder;
    const auto path = folder.Path() / "QZDownSys.ini";
    const std::string before = "[COM]\r\nPort=1\r\n[PATH]\r\nInitPath=/a.sys\r\n";
    PutFile(path, before);

    int calls = 0;
    // Checks the state just before the rename: the temporary is already complete, the old file is
    // untouched, and both are in the same folder, since a rename is atomic only within one file
    // system. Returning false makes the write fail, and the single call shows that it is not tried
    // again.
    SetWriteInterruptHook([&](const std::filesystem::path& temp) {
        ++calls;
        EXPECT_EQ(temp.parent_path(), path.parent_path());
        EXPECT_EQ(GetFile(temp), "[COM]\r\nPort=5\r\n[PATH]\r\nInitPath=/a.sys\r\n");
        EXPECT_EQ(GetFile(path), before);
        return false;
    });
    EXPECT_FALSE(WriteProfileString(path, "COM", "Port", "5"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(GetFile(path), before);
    EXPECT_EQ(folder.EntryCount(), 1u);

    // The same write goes through once the hook is gone, so the failure above came from the hook
    // and left nothing that blocks a later write.
    SetWriteInterruptHook({});
    EXPECT_TRUE(WriteProfileString(path, "COM", "Port", "5"));
    EXPECT_EQ(GetFile(path), "[COM]\r\nPort=5\r\n[PATH]\r\nInitPath=/a.sys\r\n");
}

TEST_F(InterruptedWrite, OfANewFileLeavesNoFile) {
    TempFolder folder;
    SetWriteInterruptHook([](const std::filesystem::path&) { return false; });
    EXPECT_FALSE(WriteProfileString(folder.Path() / "QZDownSys.ini", "PLC", "PlcAddress", "0"));
    // No old file existed, so an empty folder means that neither the target nor the temporary was
    // left.
    EXPECT_EQ(folder.EntryCount(), 0u);
}

}  // namespace
}  // namespace qz::keyfile
