// The identity journal: its lines, the folder it makes, a line cut off by a killed writer, and
// which run of a device counts as interrupted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "record/IdentityJournal.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

// Tests a journal of JSON lines that records when a run on a device starts and ends, so that an
// interrupted run can be found later. Started and Ended build the two kinds of entry: a start
// carries the device names and the identity, an end only the run id and the outcome. The run id
// alone ties the two together, and a start without an end is an open run. The tests go through a
// real file, through single lines and through a list in memory.
JournalEntry Started(const std::string& runId, const std::string& device,
                     const std::string& serial = {}, const std::string& byId = {}) {
    JournalEntry e;
    e.RunId = runId;
    e.TimeUtc = "2026-12-21T13:09:53.120Z";
    e.Event = kJournalEraseStarted;
    e.Device = device;
    e.AdapterSerial = serial;
    e.ById = byId;
    e.Series = "QZ2";
    e.IdentityHex = "0102030405060708";
    e.HwVersionLow = 2;
    e.HwVersionHigh = 4;
    e.FileName = "/tmp/a.sys";
    return e;
}

JournalEntry Ended(const std::string& runId) {
    JournalEntry e;
    e.RunId = runId;
    e.Event = kJournalEnded;
    e.Outcome = "finished";
    return e;
}

TEST(IdentityJournal, AppendsWholeLinesIntoAFolderItMakesAndReadsThemBack) {
    TempDir dir;
    // Neither state nor qzdownsys exists yet, so the first append has to make both levels.
    const auto journal = dir.path() / "state" / "qzdownsys" / "identities.jsonl";
    ASSERT_EQ(AppendJournalEntry(journal, Started("r1", "/dev/ttyUSB0")), "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A writer killed in the middle of its line left part of it behind.
    {
        std::ofstream out(journal, std::ios::app);
        // The fragment has no line end. The next entry must not be joined to it, or the end of r1
        // would be lost with it and r1 would look interrupted. The enclosing block closes the
        // stream, so the fragment is in the file before that append.
        out << R"({"run_id":"r2","event":"erase-sta)";
    }
    ASSERT_EQ(AppendJournalEntry(journal, Ended("r1")), "");
    const std::vector<JournalEntry> entries = ReadJournal(journal);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].IdentityHex, "0102030405060708");
    EXPECT_EQ(entries[0].HwVersionLow, std::optional<std::uint8_t>(2));
    EXPECT_EQ(entries[1].Outcome, "finished");

    // Parsed without ReadJournal, to pin the key names as they stand in the file.
    const nlohmann::json first =
        nlohmann::json::parse(ReadText(journal).substr(0, ReadText(journal).find('\n')));
    EXPECT_EQ(first["event"], "erase-started");
    EXPECT_EQ(first["identity"], "0102030405060708");
    EXPECT_FALSE(first.contains("outcome"));
    EXPECT_FALSE(first.contains("job_name"));  // only a released job's run names one
}

TEST(IdentityJournal, LinesWithoutAnIdentityOrEventDoNotCount) {
    for (const char* line :
         {"", "not json", "[]", R"({"run_id":"x","event":"other"})",
          R"({"run_id":"x","event":"erase-started","identity":"12"})", R"({"event":"ended"})"}) {
        EXPECT_FALSE(ParseJournalEntry(line)) << line;
    }
    // A whole entry must pass, or a parser that refuses everything would satisfy the loop above.
    EXPECT_TRUE(ParseJournalEntry(JournalEntryJson(Started("r", "/dev/x"))));
}

TEST(IdentityJournal, TheOpenRunOfADeviceIsTheLatestWithoutAnEnd) {
    // Oldest first, as appending leaves them. Adapter A1 matches old, done and new, and the latest
    // open one, new, wins. Path /dev/ttyUSB0 matches only old and done; done has an end, so old is
    // the answer.
    const std::vector<JournalEntry> entries = {
        Started("old", "/dev/ttyUSB0", "A1"), Started("done", "/dev/ttyUSB0", "A1"), Ended("done"),
        Started("other", "/dev/ttyUSB1", "B2"),
        Started("new", "/dev/ttyUSB3", "A1", "/dev/serial/by-id/usb-A1")};
    struct Case {
        JournalDevice Device;
        std::optional<std::string> Run;
    };
    // Several entries have an empty by-id name, as most of these devices do. If empty matched
    // empty, /dev/ttyUSB2 would wrongly find a run.
    for (const Case& c : std::vector<Case>{
             {{"/dev/ttyUSB0", "", ""}, "old"},    // the path: the finished one is passed
             {{"/dev/ttyUSB9", "", "A1"}, "new"},  // the adapter moved to another node
             {{"/dev/x", "/dev/serial/by-id/usb-A1", ""}, "new"},
             {{"/dev/ttyUSB1", "", ""}, "other"},
             {{"/dev/ttyUSB2", "", ""}, std::nullopt},  // nothing there
             {{"", "", ""}, std::nullopt},              // empty names match nothing
         }) {
        const std::optional<JournalEntry> open = OpenRunOn(entries, c.Device);
        EXPECT_EQ(open ? std::optional<std::string>(open->RunId) : std::nullopt, c.Run)
            << c.Device.Device << " " << c.Device.AdapterSerial;
    }
}

TEST(IdentityJournal, IdentityTextIsSixteenHexDigits) {
    EXPECT_EQ(ParseIdentityHex("a1B2c3D4e5F60718"),
              (std::array<std::uint8_t, 8>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
    // In turn: nothing, 14 digits, 18 digits, and the right length with a letter that is no hex
    // digit.
    for (const char* bad : {"", "A1B2C3D4E5F607", "A1B2C3D4E5F6071800", "G1B2C3D4E5F60718"})
        EXPECT_FALSE(ParseIdentityHex(bad)) << bad;
}

}  // namespace
}  // namespace qz::test
