// The identity journal: its lines, the folder it makes, a line cut off by a killed writer, which
// runs of a device are unfinished, and the fold of closed runs into the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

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

JournalEntry Ended(const std::string& runId, const std::string& outcome = "finished",
                   std::optional<bool> erased = true) {
    JournalEntry e;
    e.RunId = runId;
    e.Event = kJournalEnded;
    e.Outcome = outcome;
    e.Erased = erased;
    return e;
}

std::vector<std::string> RunIds(const std::vector<UnfinishedRun>& runs) {
    std::vector<std::string> ids;
    for (const UnfinishedRun& r : runs) ids.push_back(r.Started.RunId);
    return ids;
}

TEST(IdentityJournal, AppendsWholeLinesIntoAFolderItMakesAndReadsThemBack) {
    TempDir dir;
    const auto journal = dir.path() / "state" / "qzdownsys" / "identities.jsonl";
    ASSERT_EQ(AppendJournalEntry(journal, Started("r1", "/dev/ttyUSB0")), "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A writer killed in the middle of its line left part of it behind: it stays, on a line of
    // its own.
    {
        std::ofstream out(journal, std::ios::app);
        out << R"({"run_id":"r2","event":"erase-sta)";
    }
    ASSERT_EQ(AppendJournalEntry(journal, Ended("r1")), "");
    EXPECT_NE(ReadText(journal).find("\"erase-sta\n{"), std::string::npos);
    const std::vector<JournalEntry> entries = ReadJournal(journal);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].IdentityHex, "0102030405060708");
    EXPECT_EQ(entries[0].HwVersionLow, std::optional<std::uint8_t>(2));
    EXPECT_EQ(entries[1].Outcome, "finished");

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

TEST(IdentityJournal, AnUnfinishedRunStaysUntilAFinishedRunOrADiscardClosesIt) {
    JournalEntry blank = Started("blank", "/dev/ttyUSB0", "A1");
    blank.IdentityHex = "FFFFFFFFFFFFFFFF";
    JournalEntry discarded;
    discarded.RunId = "gone";
    discarded.Event = kJournalDiscarded;
    JournalEntry resumedBy = Ended("resumed", "finished");
    resumedBy.ResumedBy = "later";
    const std::vector<JournalEntry> entries = {
        Started("old", "/dev/ttyUSB0", "A1"),
        Started("done", "/dev/ttyUSB0", "A1"),
        Ended("done"),
        Started("stopped", "/dev/ttyUSB0", "A1"),
        Ended("stopped", "stopped"),
        Started("lost", "/dev/ttyUSB0", "A1"),
        Ended("lost", "port_lost"),
        Started("resumed", "/dev/ttyUSB0", "A1"),
        Ended("resumed", "stopped"),
        resumedBy,
        Started("early", "/dev/ttyUSB0", "A1"),
        Ended("early", "failed", false),
        Started("gone", "/dev/ttyUSB0", "A1"),
        discarded,
        blank,
        Started("other", "/dev/ttyUSB1", "B2"),
        Started("new", "/dev/ttyUSB3", "A1", "/dev/serial/by-id/usb-A1")};
    struct Case {
        JournalDevice Device;
        std::vector<std::string> Runs;
    };
    for (const Case& c : std::vector<Case>{
             // A stop, a lost port or a stop that a later run did not finish keeps a run
             // unfinished; a finish, a discard or an end before any erase closes it.
             {{"/dev/ttyUSB0", "", ""}, {"lost", "stopped", "old"}},
             {{"/dev/ttyUSB9", "", "A1"}, {"new", "lost", "stopped", "old"}},  // the adapter moved
             {{"/dev/x", "/dev/serial/by-id/usb-A1", ""}, {"new"}},
             {{"/dev/ttyUSB1", "", ""}, {"other"}},
             {{"/dev/ttyUSB2", "", ""}, {}},
             {{"", "", ""}, {}},  // empty names match nothing
         }) {
        EXPECT_EQ(RunIds(UnfinishedRunsOn(entries, c.Device)), c.Runs)
            << c.Device.Device << " " << c.Device.AdapterSerial;
    }
    // "resumed" was closed by the run that finished it; the ended line's outcome is kept.
    const std::vector<UnfinishedRun> lost = UnfinishedRunsOn(entries, {"/dev/ttyUSB0", "", ""});
    EXPECT_EQ(lost.front().LastOutcome, "port_lost");
    EXPECT_EQ(lost.back().LastOutcome, "");
    EXPECT_TRUE(FindUnfinishedRun(entries, "old"));
    EXPECT_FALSE(FindUnfinishedRun(entries, "gone"));
    EXPECT_FALSE(FindUnfinishedRun(entries, "done"));

    EXPECT_FALSE(LastRunFinishedOn(entries, {"/dev/ttyUSB1", "", ""}));
    EXPECT_TRUE(
        LastRunFinishedOn({Started("a", "/dev/ttyUSB5"), Ended("a")}, {"/dev/ttyUSB5", "", ""}));
}

// Old journals have no "erased" field: a run they ended other than finished counts as erased.
TEST(IdentityJournal, AnEndWithoutTheErasedFieldKeepsTheRunUnfinished) {
    const auto parsed = ParseJournalEntry(R"({"run_id":"r","event":"ended","outcome":"stopped"})");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->Erased);
    EXPECT_EQ(RunIds(UnfinishedRunsOn({Started("r", "/dev/a"), *parsed}, {"/dev/a", "", ""})),
              std::vector<std::string>{"r"});
    const auto line = JournalEntryJson(Ended("r", "failed", false));
    EXPECT_EQ(nlohmann::json::parse(line)["erased"], false);
}

std::multiset<std::string> LinesIn(const std::filesystem::path& file) {
    std::multiset<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

TEST(IdentityJournal, ClosedRunsAreFoldedIntoTheArchiveAndNoLineIsLost) {
    TempDir dir;
    const auto journal = dir.path() / "identities.jsonl";
    std::string text;
    // Closed runs on two devices, an unfinished one among them, and a line that is no entry.
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "r" + std::to_string(i);
        const std::string device = i % 2 == 0 ? "/dev/ttyUSB0" : "/dev/ttyUSB1";
        text += JournalEntryJson(Started(id, device)) + "\n";
        if (i != 1234) text += JournalEntryJson(Ended(id)) + "\n";
        if (i == 10) text += "not json\n";
    }
    WriteText(journal, text);
    const std::multiset<std::string> before = LinesIn(journal);
    ASSERT_GT(std::filesystem::file_size(journal), kJournalFoldBytes);

    // Reading a journal that large folds it first.
    const std::vector<JournalEntry> entries = ReadJournal(journal);
    EXPECT_LT(std::filesystem::file_size(journal), 4096u);
    EXPECT_EQ(RunIds(UnfinishedRunsOn(entries, {"/dev/ttyUSB0", "", ""})),
              std::vector<std::string>{"r1234"});
    // Whether the last run of each device finished is still known.
    EXPECT_TRUE(LastRunFinishedOn(entries, {"/dev/ttyUSB1", "", ""}));

    // The first fold keeps the whole journal as the archive; the journal keeps the open runs.
    EXPECT_EQ(LinesIn(JournalArchivePath(journal)), before);
    for (const std::string& line : LinesIn(journal)) EXPECT_TRUE(before.contains(line)) << line;

    // Later folds append what closed since; no line is lost, none but the kept ones twice.
    ASSERT_EQ(AppendJournalEntry(journal, Ended("r1234")), "");
    const std::multiset<std::string> kept = LinesIn(journal);
    ASSERT_EQ(FoldJournal(journal), "");
    std::multiset<std::string> after = LinesIn(JournalArchivePath(journal));
    EXPECT_EQ(after.size(), before.size() + kept.size() - LinesIn(journal).size());
    after.merge(LinesIn(journal));
    for (const std::string& line : kept) EXPECT_TRUE(after.contains(line)) << line;
    EXPECT_TRUE(UnfinishedRunsOn(ReadJournal(journal), {"/dev/ttyUSB0", "", ""}).empty());
}

// The fold reads the lines it wrote itself by their keys; lines of any other form (another key
// order, blanks, escapes, nested values) it reads as the parser does. Unfinished runs stay in
// the journal whatever form their lines have.
TEST(IdentityJournal, TheFoldTellsOpenRunsInLinesOfAnyForm) {
    TempDir dir;
    const auto journal = dir.path() / "identities.jsonl";
    const std::string dev = R"("device":"/dev/ttyUSB0","identity":"0102030405060708")";
    struct Case {
        const char* name;
        std::string lines;
        bool open;
    };
    const std::vector<Case> cases = {
        {"keys in another order, blanks",
         R"({ "identity": "0102030405060708", "event": "erase-started", "device": "/dev/ttyUSB0", )"
         R"("run_id": "x1" })",
         true},
        {"an escaped quote in the file name",
         R"({"run_id":"x2","event":"erase-started",)" + dev + R"(,"file_name":"a\"b.sys"})", true},
        {"a nested value",
         R"({"run_id":"x3","event":"erase-started",)" + dev + R"(,"extra":{"a":[1,2]}})", true},
        {"stopped after its erase",
         R"({"run_id":"x4","event":"erase-started",)" + dev + "}\n" +
             R"({"run_id":"x4","event":"ended","outcome":"stopped","erased":true})",
         true},
        {"ended before any erase",
         R"({"run_id":"x5","event":"erase-started",)" + dev + "}\n" +
             R"({"run_id":"x5","event":"ended","outcome":"refused","erased":false})",
         false},
        {"finished, the end in another form",
         R"({"run_id":"x6","event":"erase-started",)" + dev + "}\n" +
             R"({"outcome" : "finished", "run_id" : "x6", "event" : "ended"})",
         false},
        {"discarded",
         R"({"run_id":"x7","event":"erase-started",)" + dev + "}\n" +
             R"({"run_id":"x7","event":"discarded","host":"h"})",
         false},
        {"a run id that is no text", R"({"run_id":7,"event":"erase-started",)" + dev + "}", false},
    };
    std::string text;
    std::vector<std::string> open;
    for (const Case& c : cases) {
        text += c.lines + "\n";
        if (c.open) open.insert(open.begin(), std::string(c.lines.substr(c.lines.find("x"), 2)));
    }
    // Closed runs behind them, enough for a fold; the last run of the device is a closed one.
    for (int i = 0; i < 400; ++i) {
        const std::string id = "c" + std::to_string(i);
        text += JournalEntryJson(Started(id, "/dev/ttyUSB0")) + "\n" + JournalEntryJson(Ended(id)) +
                "\n";
    }
    WriteText(journal, text);
    const std::multiset<std::string> before = LinesIn(journal);
    ASSERT_EQ(FoldJournal(journal), "");
    EXPECT_LT(std::filesystem::file_size(journal), kJournalFoldBytes);
    EXPECT_EQ(RunIds(UnfinishedRunsOn(ReadJournal(journal), {"/dev/ttyUSB0", "", ""})), open);
    for (const Case& c : cases) {
        if (!c.open) continue;
        const std::string first = c.lines.substr(0, c.lines.find('\n'));
        EXPECT_TRUE(LinesIn(journal).contains(first)) << c.name;
    }
    EXPECT_EQ(LinesIn(JournalArchivePath(journal)), before);
}

// A pipe where the journal belongs: nothing waits for a writer, and the reason is given.
TEST(IdentityJournal, APipeAtTheJournalPathIsNeitherReadNorWritten) {
    TempDir dir;
    const auto fifo = dir.path() / "identities.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    EXPECT_TRUE(ReadJournal(fifo, &error).empty());
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    error = AppendJournalEntry(fifo, Started("r", "/dev/a"));
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    error.clear();
    EXPECT_TRUE(ReadJournal(dir.path() / "missing.jsonl", &error).empty());
    EXPECT_EQ(error, "");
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
