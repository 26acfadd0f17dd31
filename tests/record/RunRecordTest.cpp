// The record of a run as a JSON line, appended to a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "record/RunRecord.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

// Sets the record's fields except IdentityOrigin, fast and verify, so the JSON test also sees what
// unset ones give: no identity_origin at all, but false for the two switches. Tests change single
// fields of the copy they get.
RunRecord FullRecord() {
    RunRecord r;
    r.StartUtc = "2026-12-21T13:09:53.120Z";
    r.EndUtc = "2026-12-21T13:10:48.004Z";
    r.Host = "bench-3";
    r.ToolVersion = "3.0";
    r.Port = "COM2";
    r.Device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    r.AdapterSerial = "A10K1234";
    r.Series = "QZ2";
    r.DownloadMode = "normal";
    // The quotes in the name need escaping in the JSON text.
    r.FileName = "/srv/images/QZ2 \"rel\".sys";
    r.FileSize = 69677;
    r.FileSha256 = std::string(64, 'a');
    r.PlcAddress = 0x10000;
    r.RangeStart = 0;
    r.RangeEnd = 0x10FFF;
    r.Result = "failed";
    // A raw line end here would split the record over two lines of the file, so it has to be
    // escaped.
    r.LastMessage = "Erase failed,\r\ndownload stopped.";
    // Agrees with the two times above: from 13:09:53.120 to 13:10:48.004 is 54.884 seconds.
    r.DurationSeconds = 54.884;
    r.BytesProgrammed = 4096;
    r.PagesSkipped = 0;
    r.IdentityHex = "0102030405060708";
    return r;
}

// A last piece without a line end counts as a line too, and a final line end adds no empty one.
// Whether the file ends properly therefore needs its own check on the text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RunRecordJson, OneLineWithEveryField) {
    const std::string line = RunRecordJson(FullRecord());
    // RunRecordJson gives the line without its end; AppendRunRecord adds that when it writes.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(line);
    // Objects compare by keys and values, so a missing field and an extra one both fail, while the
    // order of keys does not matter. Addresses are expected as text in upper-case hex without
    // padding: 0 is "0x0" and 0x10FFF is "0x10FFF".
    const nlohmann::json expected = {
        {"start_utc", "2026-12-21T13:09:53.120Z"},
        {"end_utc", "2026-12-21T13:10:48.004Z"},
        {"host", "bench-3"},
        {"tool_version", "3.0"},
        {"port", "COM2"},
        {"device", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"},
        {"adapter_serial", "A10K1234"},
        {"series", "QZ2"},
        {"download_mode", "normal"},
        {"fast", false},
        {"verify", false},
        {"file_name", "/srv/images/QZ2 \"rel\".sys"},
        {"file_size", 69677},
        {"file_sha256", std::string(64, 'a')},
        {"plc_address", "0x10000"},
        {"range_start", "0x0"},
        {"range_end", "0x10FFF"},
        {"result", "failed"},
        {"last_message", "Erase failed,\r\ndownload stopped."},
        {"duration_s", 54.884},
        {"bytes_programmed", 4096},
        {"pages_skipped", 0},
        {"identity", "0102030405060708"},
    };
    EXPECT_EQ(j, expected) << line;
    // Where the identity came from, once known, beside it.
    RunRecord kept = FullRecord();
    kept.IdentityOrigin = "kept";
    nlohmann::json withOrigin = expected;
    withOrigin["identity_origin"] = "kept";
    EXPECT_EQ(nlohmann::json::parse(RunRecordJson(kept)), withOrigin);
}

// The JSON library's default dump throws on invalid UTF-8, which would lose the whole record over
// one file name. Only the ASCII start of the name is checked, so how the other bytes are replaced
// stays open.
TEST(RunRecordJson, TextThatIsNoUtf8StillMakesValidJson) {
    RunRecord r = FullRecord();
    r.FileName = "/srv/\xB2\xE2\xCA\xD4.sys";  // a GBK file name
    const nlohmann::json j = nlohmann::json::parse(RunRecordJson(r));
    EXPECT_TRUE(j["file_name"].get<std::string>().starts_with("/srv/"));
}

TEST(AppendRunRecord, AddsOneWholeLinePerRecordAndEndsALastLineLeftWithoutItsEnd) {
    TempDir dir;
    const auto file = dir.path() / "runs.jsonl";
    // The file does not exist yet; the first append creates it.
    ASSERT_EQ(AppendRunRecord(file, FullRecord()), "");
    RunRecord second = FullRecord();
    second.Result = "finished";
    ASSERT_EQ(AppendRunRecord(file, second), "");
    std::vector<std::string> lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "finished");
    EXPECT_TRUE(ReadText(file).ends_with("\n"));

    // What a power cut can leave: the start of a line without its end. It stays, ended, and
    // the record goes on a line of its own.
    WriteText(file, ReadText(file) + "{\"start_utc\":\"2026-");
    // Two whole records, the cut line and the new record make four lines. Without the added line
    // end the new record would be glued to the cut one, and both would be unreadable.
    ASSERT_EQ(AppendRunRecord(file, FullRecord()), "");
    lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "finished");
    EXPECT_EQ(lines[2], "{\"start_utc\":\"2026-");
    EXPECT_EQ(nlohmann::json::parse(lines[3])["result"], "failed");

    // A last line written without its line end (by hand, by another tool) is kept whole.
    WriteText(file, "{\"a\":1}\n{\"b\":2}");
    // Here the unended line is complete JSON, so it must neither be dropped as a fragment nor be
    // joined to the record that follows.
    ASSERT_EQ(AppendRunRecord(file, FullRecord()), "");
    lines = Lines(ReadText(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"b\":2}");
    EXPECT_TRUE(nlohmann::json::accept(lines[2]));
}

TEST(AppendRunRecord, AFileThatCannotBeWrittenIsNamed) {
    TempDir dir;
    // The parent folder is missing and is not created for a record file, so both functions fail
    // with the system's reason.
    const auto file = dir.path() / "no-such-folder" / "runs.jsonl";
    // The check made beforehand and the append itself must report the same problem, so both go
    // through the same expectations.
    for (const std::string& error :
         {CheckRunRecordFile(file), AppendRunRecord(file, FullRecord())}) {
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    }
    // A file that does not exist yet passes as long as its folder does.
    EXPECT_EQ(CheckRunRecordFile(dir.path() / "runs.jsonl"), "");
}

// A record path that names a pipe, a device or a folder is refused at once, with the path and
// what it names; nobody ever reads the pipe, so an open that waited would never return.
TEST(AppendRunRecord, APathThatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir;
    const auto fifo = dir.path() / "runs.fifo";
    // Without a real pipe at this path the case would pass or fail for another reason, so making
    // it is asserted.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir.path() / "runs.d";
    std::filesystem::create_directory(folder);
    const struct {
        std::filesystem::path path;
        std::string what;
    } cases[] = {
        {fifo, "a pipe (FIFO)"},
        {"/dev/null", "a device"},
        {folder, "Is a directory"},
    };
    for (const auto& c : cases) {
        for (const std::string& error :
             {CheckRunRecordFile(c.path), AppendRunRecord(c.path, FullRecord())}) {
            EXPECT_NE(error.find("cannot open the record file " + c.path.string() + ": "),
                      std::string::npos)
                << error;
            EXPECT_NE(error.find(c.what), std::string::npos) << error;
        }
    }
    // The refusals must leave what was there alone: the pipe is not replaced by a file, and
    // nothing is put into the folder.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(RunRecordHelpers, HashTimeAndHex) {
    TempDir dir;
    struct HashCase {
        std::string content, sha256;
    };
    // The well-known SHA-256 values of the empty text and of "abc", in lower-case hex.
    for (const HashCase& c :
         {HashCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          HashCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
        WriteText(dir.path() / "f", c.content);
        EXPECT_EQ(FileSha256(dir.path() / "f"), c.sha256);
    }
    // A file that cannot be read gives no value, which keeps it apart from an empty file, whose
    // hash is a real one.
    EXPECT_FALSE(FileSha256(dir.path() / "missing").has_value());

    EXPECT_EQ(UtcTimeText(0), "1970-01-01T00:00:00.000Z");
    // The argument is in milliseconds since 1970: the last three digits, 007, become the fraction
    // and keep their zeros.
    EXPECT_EQ(UtcTimeText(1798204193007), "2026-12-25T13:09:53.007Z");

    const std::uint8_t bytes[] = {0x00, 0x0A, 0xF1, 0xFF};
    // Each byte takes two upper-case digits, so 0x00 and 0x0A keep their leading zero.
    EXPECT_EQ(HexBytes(bytes, sizeof bytes), "000AF1FF");
}

}  // namespace
}  // namespace qz::test
