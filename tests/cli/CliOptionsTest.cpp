// qzdown's command line read into its options: what each option takes, the rules between
// options, and a help text that fits a terminal and a man page.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/CliOptions.h"

namespace qz::cli {
namespace {

// Checks how a command line becomes a CliOptions, from two sides. CheckCliOptions gets structures
// filled in by hand and judges whether the options fit together; ParseCliOptions gets the
// arguments as typed, and its refusals include the same combination rules. Both return the error
// as text, empty when the line is accepted, and write their results into the structure passed in.
// Download gives the smallest accepted set, one system file, which the combination tests then
// change. The last test holds the help, usage and version texts to their expected shape.
CliOptions Download() {
    CliOptions o;
    o.SystemFile = "a.sys";
    o.SystemFileCount = 1;
    return o;
}

TEST(CheckCliOptions, RefusesOptionsThatDoNotFitTogether) {
    // Starts from an accepted download and applies one change, so an error can come only from that
    // change.
    const auto with = [](auto change) {
        CliOptions o = Download();
        change(o);
        return o;
    };
    const struct {
        const char* what;
        CliOptions options;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a download", Download(), ""},
        {"no file", with([](CliOptions& o) { o.SystemFileCount = 0; }), "no system file given"},
        {"no file, --help", with([](CliOptions& o) { o.SystemFileCount = 0, o.Help = true; }), ""},
        {"no file, --version", with([](CliOptions& o) { o.SystemFileCount = 0, o.Version = true; }),
         ""},
        {"no file, --where", with([](CliOptions& o) { o.SystemFileCount = 0, o.Where = true; }),
         ""},
        {"--list-ports alone",
         with([](CliOptions& o) { o.SystemFileCount = 0, o.ListPorts = true; }), ""},
        {"--list-ports with a file", with([](CliOptions& o) { o.ListPorts = true; }),
         "--list-ports takes no system file"},
        {"--list-ports with --record", with([](CliOptions& o) {
             // The file count is 0 here, so it is --record that gets refused, under the same
             // message as a system file.
             o.SystemFileCount = 0, o.ListPorts = true, o.RecordFile = "r.jsonl";
         }),
         "--list-ports takes no system file"},
        {"--baud without --fast", with([](CliOptions& o) { o.Baud = 115200; }),
         "--baud needs --fast"},
        {"--baud with --fast", with([](CliOptions& o) { o.Baud = 115200, o.Fast = true; }), ""},
        {"--resume", with([](CliOptions& o) { o.Resume = true; }), ""},
        {"--resume with --factory", with([](CliOptions& o) { o.Resume = true, o.Factory = true; }),
         "--resume serves the normal download, not --factory"},
        {"--identity with --factory",
         with([](CliOptions& o) { o.Identity = "1122334455667788", o.Factory = true; }),
         "--identity serves the normal download, not --factory"},
        {"as many ports as devices", with([](CliOptions& o) {
             // Two ports and two devices make pairs, so equal counts pass.
             o.Ports = {1, 2}, o.Devices = {"/dev/a", "/dev/b"};
         }),
         ""},
        {"more ports than devices", with([](CliOptions& o) {
             o.Ports = {1, 2, 3}, o.Devices = {"/dev/a", "/dev/b"};
         }),
         "--port names 3 ports and --device 2 devices"},
        {"one device for two ports", with([](CliOptions& o) {
             // Two ports cannot share one device. This case has its own wording, while other
             // unequal counts, such as 3 ports and 2 devices, are reported with both numbers.
             o.Ports = {1, 2}, o.Devices = {"/dev/a"};
         }),
         "one --device for 2 ports"},
        {"one port, several devices", with([](CliOptions& o) {
             // The counts need not match when there is a single port: one port goes with two
             // devices.
             o.Ports = {3}, o.Devices = {"/dev/a", "/dev/b"};
         }),
         ""},
    };
    for (const auto& c : cases) {
        // The check may write into its argument, as Port and Device in the next test show, so each
        // case is run on a copy of the constant table entry.
        CliOptions o = c.options;
        EXPECT_EQ(CheckCliOptions(o), c.error) << c.what;
    }
}

TEST(CheckCliOptions, OnePortOrDeviceIsTheRunsOwn) {
    CliOptions o = Download();
    o.Ports = {3};
    o.Devices = {"/dev/ttyUSB1"};
    ASSERT_EQ(CheckCliOptions(o), "");
    // A list with a single entry is also copied into the plain field, so code that serves one
    // controller can read Port and Device directly.
    EXPECT_EQ(o.Port, 3);
    EXPECT_EQ(o.Device, "/dev/ttyUSB1");
    EXPECT_EQ(o.ControllerCount(), 1u);

    // The same object is used again on purpose. Port and Device still hold values from the first
    // check, so finding them empty below proves that the check clears them when there are several.
    o.Ports = {1, 2};
    o.Devices = {"/dev/a", "/dev/b"};
    ASSERT_EQ(CheckCliOptions(o), "");
    EXPECT_FALSE(o.Port);
    EXPECT_FALSE(o.Device);
    EXPECT_EQ(o.ControllerCount(), 2u);
}

// The wrong command lines, each with what the message must say.
TEST(ParseCliOptions, RefusesWhatNoOptionTakes) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, "no system file given"},
        {{"a.sys", "b.sys"}, "more than one system file given"},
        {{"a.sys", "--port", "9"}, "--port takes port numbers from 1 to 8, not '9'"},
        {{"a.sys", "--port", "1,9"}, "--port takes port numbers from 1 to 8, not '1,9'"},
        {{"a.sys", "--port", "1,,2"}, "--port takes port numbers from 1 to 8, not '1,,2'"},
        {{"a.sys", "--port", "1,1"}, "--port 1 is given twice"},
        {{"a.sys", "--port", "1", "--port", "1"}, "--port 1 is given twice"},
        {{"a.sys", "--device", "x", "--device", "x"}, "--device x is given twice"},
        {{"a.sys", "--device="}, "--device needs a device path"},
        {{"a.sys", "--series", "QZ5"}, "--series takes QZ1, QZ2, QZ4, QZ6 or QZ8, not 'QZ5'"},
        {{"a.sys", "--timeout", "0"}, "--timeout takes whole seconds from 1 to 86400, not '0'"},
        {{"a.sys", "--timeout", "86401"}, "from 1 to 86400, not '86401'"},
        {{"a.sys", "--timeout", "1.5"}, "from 1 to 86400, not '1.5'"},
        {{"a.sys", "--fast", "--baud", "57600"}, "--baud takes 115200, not '57600'"},
        {{"a.sys", "--baud", "115200"}, "--baud needs --fast"},
        {{"a.sys", "--record="}, "--record needs a file name"},
        {{"a.sys", "--settings="}, "--settings needs a file path"},
        {{"a.sys", "--plc-address", "80000000"},
         "--plc-address 80000000 is out of range: 0 to 7FFFFFFF"},
        {{"a.sys", "--start=FFFFFF00"}, "--start FFFFFF00 is out of range: 0 to 7FFFFFFF"},
        {{"a.sys", "--end", "123456789ABCDEF01234"},
         "--end 123456789ABCDEF01234 is out of range: 0 to 7FFFFFFF"},
        {{"a.sys", "--low-ver", "100000000"}, "--low-ver 100000000 is out of range"},
        {{"a.sys", "--high-ver", "FFFFFFFF"}, "--high-ver FFFFFFFF is out of range"},
        {{"a.sys", "--list-ports"}, "--list-ports takes no system file"},
        {{"a.sys", "--identity", "112233445566778"},
         "--identity takes 16 hexadecimal digits, not '112233445566778'"},
        {{"a.sys", "--identity", "11223344556677889"}, "--identity takes 16 hexadecimal digits"},
        {{"a.sys", "--identity", "112233445566778G"}, "--identity takes 16 hexadecimal digits"},
        {{"a.sys", "--identity", "-122334455667788"}, "--identity takes 16 hexadecimal digits"},
        {{"a.sys", "--resume=1"}, "--resume"},
        {{"a.sys", "--port", "1,2", "--device", "x"}, "one --device for 2 ports"},
        {{"a.sys", "--inspect", "--compare"}, "one at a time"},
        {{"a.sys", "--doctor", "--read-flash", "o.sys"}, "one at a time"},
        {{"a.sys", "--whole"}, "--whole needs --read-flash"},
        {{"a.sys", "--read-flash="}, "--read-flash needs a file name"},
        {{"a.sys", "--inspect", "--resume"}, "--resume serves a download"},
        {{"a.sys", "--compare", "--port", "1,2"}, "serves one controller"},
        {{"a.sys", "--backup", "--device", "x", "--device", "y"}, "--backup serves one controller"},
        {{"a.sys", "--backup", "--inspect"}, "--backup serves a download"},
        {{"a.sys", "--restore", "b.sys"}, "--restore takes no other system file"},
        {{"--restore", "b.sys", "--factory"}, "--restore downloads a backup"},
        {{"--restore="}, "--restore needs a backup file"},
        // The parser's own words for an option it does not know or a value that is missing or
        // not wanted.
        {{"a.sys", "--frobnicate"}, "frobnicate"},
        {{"a.sys", "--timeout"}, "--timeout"},
        {{"a.sys", "--record"}, "--record"},
        {{"a.sys", "--fast=1"}, "--fast"},
        {{"--where=yes"}, "--where"},
    };
    for (const auto& c : cases) {
        std::ostringstream line;
        for (const std::string& a : c.args) line << a << ' ';
        CliOptions o;
        const std::string error = ParseCliOptions(c.args, o);
        EXPECT_NE(error, "") << line.str();
        EXPECT_NE(error.find(c.error), std::string::npos) << line.str() << "\n" << error;
    }
}

TEST(ParseCliOptions, TheLooksAndTheBackup) {
    CliOptions read;
    EXPECT_EQ(ParseCliOptions({"a.sys", "--read-flash=out.sys", "--whole", "--fast"}, read), "");
    EXPECT_EQ(read.ReadFlashFile, "out.sys");
    EXPECT_TRUE(read.Whole && read.Look() && !read.Doctor);
    CliOptions restore;
    EXPECT_EQ(ParseCliOptions({"--restore", "kept.sys", "--backup"}, restore), "");
    EXPECT_EQ(restore.SystemFile, "kept.sys");
    EXPECT_TRUE(restore.Backup && !restore.Look());
    CliOptions doctor;
    EXPECT_EQ(ParseCliOptions({"a.sys", "--doctor", "--device", "/dev/ttyUSB0"}, doctor), "");
    EXPECT_TRUE(doctor.Doctor && !doctor.Look());
}

TEST(ParseCliOptions, ReadsEveryOptionInBothForms) {
    CliOptions o;
    // Values come both as --name=value and as a separate argument. Repeated lists add up: --port
    // 1,3 and then --port=5 give three ports, which need the three devices to satisfy the pairing
    // rule. The -- ends the options, so the last argument is a file name despite its dashes.
    ASSERT_EQ(ParseCliOptions({"--settings=st.ini",
                               "--port",
                               "1,3",
                               "--port=5",
                               "--device",
                               "/a",
                               "--device=/b",
                               "--device",
                               "/c",
                               "--timeout=90",
                               "--fast",
                               "--verify",
                               "--baud",
                               "115200",
                               "--series",
                               "qz8",
                               "--plc-address",
                               "7fffffff",
                               "--low-ver=10",
                               "--high-ver",
                               "1A",
                               "--start",
                               "0",
                               "--end",
                               "FFFF",
                               "--record",
                               "r.jsonl",
                               "--resume",
                               "--identity",
                               "C0ffee0102A0B0C0",
                               "--",
                               "--odd-name.sys"},
                              o),
              "");
    EXPECT_EQ(o.SystemFile, "--odd-name.sys");
    EXPECT_EQ(o.SettingsFile, "st.ini");
    EXPECT_EQ(o.Ports, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(o.Devices, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(o.ControllerCount(), 3u);
    EXPECT_TRUE(o.Fast && o.Verify);
    EXPECT_FALSE(o.Factory);
    EXPECT_EQ(o.TimeoutSeconds, 90);
    EXPECT_EQ(o.Baud, 115200);
    // The series name is accepted in lower case. The index is not the position in the error
    // message's list, where QZ8 comes fifth.
    EXPECT_EQ(o.SeriesIndex, 2);
    // Job fields stay text exactly as typed, lower case included. This value is also the largest
    // address accepted; 80000000, one more, is refused in the test above.
    EXPECT_EQ(o.PlcAddress, "7fffffff");
    EXPECT_EQ(o.LowVer, "10");
    EXPECT_EQ(o.HighVer, "1A");
    EXPECT_EQ(o.Start, "0");
    EXPECT_EQ(o.End, "FFFF");
    EXPECT_EQ(o.RecordFile, "r.jsonl");
    EXPECT_TRUE(o.Resume);
    EXPECT_EQ(o.Identity, "C0ffee0102A0B0C0");
    // Just the job fields are named: --fast, --baud and --identity were given too but are absent.
    // --start counts although its value is 0.
    EXPECT_EQ(o.JobOptionNames(),
              (std::vector<std::string>{"--series", "--plc-address", "--low-ver", "--high-ver",
                                        "--start", "--end"}));

    // A file name that is no UTF-8 (GBK bytes) reaches the file system byte for byte.
    CliOptions gbk;
    // Each hex escape ends at the next backslash or at the dot. A letter from a to f or a digit
    // directly after one would be read as part of it and change the bytes.
    ASSERT_EQ(ParseCliOptions({"/srv/\xB2\xE2\xCA\xD4.sys", "--record=/srv/\xB2\xE2.jsonl"}, gbk),
              "");
    EXPECT_EQ(gbk.SystemFile, "/srv/\xB2\xE2\xCA\xD4.sys");
    EXPECT_EQ(gbk.RecordFile, "/srv/\xB2\xE2.jsonl");

    // A job field that is not a number goes on as typed: the dialog's checks name it.
    CliOptions typed;
    // Range is enforced here, but text that is no number passes, and so does an empty --start,
    // unlike an empty --record or --device.
    ASSERT_EQ(ParseCliOptions({"a.sys", "--plc-address", "12G4", "--start="}, typed), "");
    EXPECT_EQ(typed.PlcAddress, "12G4");
    EXPECT_EQ(typed.Start, "");

    CliOptions factory;
    // Tested on a line of its own because --resume and --identity in the long line above both
    // exclude --factory.
    ASSERT_EQ(ParseCliOptions({"a.sys", "--factory"}, factory), "");
    EXPECT_TRUE(factory.Factory);

    CliOptions help;
    // The result is ignored because --frobnicate makes the line an error. What counts is that -h
    // is still noticed after it, so Help is set even when parsing fails.
    ParseCliOptions({"a.sys", "--frobnicate", "-h"}, help);
    EXPECT_TRUE(help.Help);
}

TEST(HelpText, FitsATerminalAndGivesAManPageItsSynopsis) {
    const std::string help = HelpText();
    // The newline belongs to the expected text, so nothing may follow FILE on the first line.
    EXPECT_TRUE(help.starts_with("Usage: qzdown [options] FILE\n")) << help;
    std::istringstream lines(help);
    // std::getline drops the newline, so the limit of 80 is for the visible text, counted in
    // bytes.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // Spelled out by hand with the value placeholders, so a new option is covered only once it is
    // added here. Each entry has to appear in the help text letter for letter, spaces included.
    for (const char* option : {"--settings <INI>",
                               "--where",
                               "--port <K[,K...]>",
                               "--device <PATH>",
                               "--factory",
                               "--timeout <SECONDS>",
                               "--fast",
                               "--verify",
                               "--baud <115200>",
                               "--series <S>",
                               "--plc-address <HEX>",
                               "--low-ver <HEX>",
                               "--high-ver <HEX>",
                               "--start <HEX>",
                               "--end <HEX>",
                               "--record <FILE>",
                               "--resume",
                               "--identity <HEX>",
                               "--list-ports",
                               "-h, --help",
                               "--version",
                               "Exit status"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_TRUE(UsageText().starts_with("Usage: qzdown")) << UsageText();
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(VersionText().rfind("qzdown ", 0), 0u);
}

}  // namespace
}  // namespace qz::cli
