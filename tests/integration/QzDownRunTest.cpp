// Whole downloads through the real programs: qzdown in a program folder of its own, talking to
// qzsim over a pseudo-terminal in real time. Each case checks what a script relies on: the exit
// status, the log on standard output, the message on standard error, and for a finished run the
// memory the simulated controller was left with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "support/Harness.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using samples::SampleJob;
using tools::ChildProcess;
using tools::ChildResult;

const std::string kCrLfText = "\r\n";

FrmMainTexts EnglishMainTexts() {
    return FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)));
}
ComFrmTexts EnglishDialogTexts() {
    return ComFrmReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)));
}

struct QzDownResult {
    ChildResult Process;
    std::string Out;
    std::string Err;
};

// A program folder holding qzdown, the language files and a settings file that maps COM1 to the
// simulator's link, with the simulator that serves it.
class QzDownRun : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        // The tool reads its settings from the folder it runs from, so it runs from a copy.
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        test::CopyLanguageFiles(folder_);
        link_ = dir_.path() / "ttyQZ";
        settingsText_ = samples::DemoSettingsText(link_.string());
        test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
    }

    std::filesystem::path WriteSample(const SampleJob& sample) {
        const auto path = dir_.path() / sample.Name;
        samples::WriteFile(path, samples::BuildSystemFile(sample));
        return path;
    }

    void StartSim(std::vector<std::string> options) {
        std::vector<std::string> argv = {QZSIM_PATH, "--link", link_.string(), "--dump-flash",
                                         (dir_.path() / "flash.bin").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(sim_.Start(argv, dir_.path() / "sim.out", dir_.path() / "sim.err"))
            << sim_.Error();
        ASSERT_TRUE(tools::WaitForPath(link_, 10s)) << tools::ReadText(dir_.path() / "sim.err");
    }

    // Stops the simulator and gives the memory it was left with.
    std::vector<std::uint8_t> StopSim() {
        sim_.Signal(SIGTERM);
        const ChildResult r = sim_.Wait(10s);
        EXPECT_TRUE(r.Exited && r.ExitCode == 0) << tools::ReadText(dir_.path() / "sim.err");
        return samples::ReadFile(dir_.path() / "flash.bin");
    }

    void StartQzDown(std::vector<std::string> args) {
        args.insert(args.begin(), (folder_ / "qzdown").string());
        ASSERT_TRUE(tool_.Start(args, dir_.path() / "qzdown.out", dir_.path() / "qzdown.err"))
            << tool_.Error();
    }

    QzDownResult WaitQzDown(std::chrono::milliseconds timeout = 60s) {
        QzDownResult r;
        r.Process = tool_.Wait(timeout);
        r.Out = tools::ReadText(dir_.path() / "qzdown.out");
        r.Err = tools::ReadText(dir_.path() / "qzdown.err");
        return r;
    }

    QzDownResult RunQzDown(std::vector<std::string> args) {
        StartQzDown(std::move(args));
        return WaitQzDown();
    }

    std::string Output() const { return tools::ReadText(dir_.path() / "qzdown.out"); }

    void ExpectSettingsUntouched() {
        EXPECT_EQ(tools::ReadText(folder_ / std::string(kSettingsFileName)), settingsText_);
    }

    test::TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path link_;
    std::string settingsText_;
    ChildProcess sim_;
    ChildProcess tool_;
};

std::string Describe(const QzDownResult& r) {
    return "exit " + std::to_string(r.Process.ExitCode) + " signal " +
           std::to_string(r.Process.Signal) + "\n--- stdout\n" + r.Out + "\n--- stderr\n" + r.Err;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::int64_t from,
                                std::int64_t length) {
    if (from < 0 || from + length > static_cast<std::int64_t>(bytes.size())) return {};
    return {bytes.begin() + from, bytes.begin() + from + length};
}

// The end of a finished run: the end address, the SendFinish text, and the empty line that
// StopDownload leaves behind a message that brings its own line end.
std::string FinishedTail(std::uint32_t endAddress) {
    return "End Address:0x" + Hex(endAddress) + kCrLfText + EnglishMainTexts().SendFinish +
           kCrLfText + kCrLfText;
}

TEST_F(QzDownRun, BootModeDownloadProgramsTheFlashAndWritesTheIdentityBack) {
    // The controller holds the installation's code from an earlier download: the blank code is
    // refused, the version page and the identity page are read, and the identity goes into the
    // file before it is programmed.
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ1", "--id-code", samples::IdCodeText(samples::kDemoIdCode),
              "--identity", "0102030405060708", "--version-high", "4", "--version-low", "2"});

    const QzDownResult r = RunQzDown({file.string()});
    const auto flash = StopSim();

    ASSERT_TRUE(r.Process.Exited) << Describe(r);
    EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(r.Out.starts_with(EnglishMainTexts().QZSeriesPLCDownLoadProgramme)) << r.Out;
    EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << r.Out;
    EXPECT_NE(r.Out.find(EnglishMainTexts().HWVer + "4" + kCrLfText), std::string::npos) << r.Out;

    const auto after = samples::ReadFile(file);
    // The identity bytes, each pair exchanged as the image keeps them.
    EXPECT_EQ(Slice(after, 0x10004, 8),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}));
    EXPECT_EQ(Slice(flash, sample.PlcAddress, sample.DownloadLength()),
              samples::FlashBytes(after, sample.FileStartAddress, sample.DownloadLength()));
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, ASecondDownloadToTheSameControllerFindsTheCodeOfTheFirst) {
    // A controller fresh from the factory: blank ID area, so the first run presents nothing
    // else. The second run meets the code the first one programmed, at the rate the first one
    // left the controller in, through a device the tool has closed and opened again.
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ1"});

    const QzDownResult first = RunQzDown({file.string()});
    ASSERT_EQ(first.Process.ExitCode, 0) << Describe(first);
    EXPECT_EQ(first.Out.find(EnglishMainTexts().HWVer), std::string::npos) << first.Out;

    const QzDownResult second = RunQzDown({file.string()});
    const auto flash = StopSim();
    ASSERT_EQ(second.Process.ExitCode, 0) << Describe(second);
    EXPECT_NE(second.Out.find(EnglishMainTexts().HWVer), std::string::npos) << second.Out;
    EXPECT_EQ(Slice(flash, sample.PlcAddress, sample.DownloadLength()),
              samples::FlashBytes(samples::ReadFile(file), sample.FileStartAddress,
                                  sample.DownloadLength()));
}

TEST_F(QzDownRun, FactoryDownloadPresentsTheFactoryCodeAndProgramsBothAreas) {
    // The factory code from the settings file, not the installation's code, opens the controller.
    settingsText_ += "ID1=10\r\nID2=20\r\nID3=30\r\nID4=40\r\nID5=50\r\nID6=60\r\nID7=70\r\n";
    test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
    const SampleJob sample = samples::MinimalSample(2);
    const auto file = WriteSample(sample);
    const auto before = samples::ReadFile(file);
    StartSim({"--series", "QZ2", "--id-code", "10203040506070"});

    const QzDownResult r = RunQzDown({file.string(), "--factory"});
    const auto flash = StopSim();

    ASSERT_TRUE(r.Process.Exited) << Describe(r);
    EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << r.Out;
    // The factory download reads no identity: the file stays as it was.
    EXPECT_EQ(samples::ReadFile(file), before);
    EXPECT_EQ(Slice(flash, 0xF000, 0x1000), samples::FlashBytes(before, 0xF000, 0x1000));
    // The range runs past the top of the flash; what lies inside it is programmed.
    EXPECT_EQ(Slice(flash, sample.PlcAddress, 0x100),
              samples::FlashBytes(before, sample.FileStartAddress, 0x100));
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, HandshakeDownloadStoresTheImage) {
    const SampleJob sample = samples::MinimalSample(3);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ6"});

    const QzDownResult r = RunQzDown({file.string()});
    const auto memory = StopSim();

    ASSERT_TRUE(r.Process.Exited) << Describe(r);
    EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
    EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << r.Out;
    // The QZ6/QZ8 firmware undoes the exchange of every word that the write frames carry, so
    // its memory holds the image bytes in file order.
    EXPECT_EQ(Slice(memory, sample.PlcAddress, sample.DownloadLength()),
              Slice(samples::ReadFile(file), sample.FileStartAddress, sample.DownloadLength()));
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, OptionsFillTheDialogForAFileWithoutParameters) {
    SampleJob sample = samples::MinimalSample(3);
    sample.WithBlock = false;
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ8"});

    // Typed as a user would: lower case and a leading zero are the user's business.
    const QzDownResult r =
        RunQzDown({file.string(), "--series", "qz8", "--plc-address", "010000", "--low-ver", "10",
                   "--high-ver", "11", "--start", "0", "--end", "ff", "--port", "1"});
    const auto memory = StopSim();

    EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
    EXPECT_EQ(Slice(memory, 0x10000, 0x100), Slice(samples::ReadFile(file), 0, 0x100));
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, ARefusalOfTheControllerEndsWithStatusOne) {
    const auto file = WriteSample(samples::MinimalSample(3));
    StartSim({"--series", "QZ6", "--refuse-clear", "CAN"});

    const QzDownResult r = RunQzDown({file.string()});
    StopSim();

    EXPECT_EQ(r.Process.ExitCode, 1) << Describe(r);
    EXPECT_TRUE(r.Out.ends_with(EnglishMainTexts().ClearSysAreaFail + kCrLfText + kCrLfText))
        << r.Out;
}

TEST_F(QzDownRun, InterruptStopsTheRunLikeTheStopCommand) {
    const auto file = WriteSample(samples::MinimalSample(3));
    StartSim({"--series", "QZ6", "--never-answer"});
    StartQzDown({file.string()});

    // Wait until the run is knocking at the controller.
    const std::string knocking = EnglishMainTexts().LinkPLC;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Output().find(knocking) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(Output().find(knocking), std::string::npos) << Output();
    tool_.Signal(SIGINT);

    const QzDownResult r = WaitQzDown(20s);
    StopSim();
    ASSERT_TRUE(r.Process.Exited) << Describe(r);
    EXPECT_EQ(r.Process.ExitCode, 1) << Describe(r);
    EXPECT_TRUE(r.Out.ends_with(EnglishMainTexts().DownLoadStop + kCrLfText + kCrLfText)) << r.Out;
}

TEST_F(QzDownRun, ARefusedJobShowsTheDialogMessageAndExitsTwo) {
    SampleJob sample = samples::MinimalSample(1);
    sample.WithBlock = false;
    const auto file = WriteSample(sample);

    // A PLC address off a page boundary.
    const QzDownResult r =
        RunQzDown({file.string(), "--series", "QZ1", "--plc-address", "FF01", "--low-ver", "100",
                   "--high-ver", "101", "--start", "FF00", "--end", "100FF"});

    EXPECT_EQ(r.Process.ExitCode, 2) << Describe(r);
    EXPECT_NE(r.Err.find(EnglishDialogTexts().DownLoadFormate), std::string::npos) << r.Err;
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, AnAbsentDeviceExitsThree) {
    const auto file = WriteSample(samples::MinimalSample(3));

    const QzDownResult r =
        RunQzDown({file.string(), "--device", (dir_.path() / "no-such-device").string()});

    EXPECT_EQ(r.Process.ExitCode, 3) << Describe(r);
    EXPECT_NE(r.Out.find(EnglishMainTexts().CommOpenFail), std::string::npos) << r.Out;
}

TEST_F(QzDownRun, AWrongCommandLineExitsTwo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"a.sys", "b.sys"},
                                                 {"a.sys", "--port", "9"},
                                                 {"a.sys", "--series", "QZ5"},
                                                 {"a.sys", "--frobnicate"},
                                                 {"a.sys", "--settings"},
                                                 {"--where=yes"}}) {
        const QzDownResult r = RunQzDown(args);
        EXPECT_EQ(r.Process.ExitCode, 2) << Describe(r);
        EXPECT_NE(r.Err.find("usage:"), std::string::npos) << r.Err;
    }
}

// Sets an environment variable for the programs this test starts, and puts it back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The first line of `text` that starts with `prefix`, without the prefix.
std::string LineAfter(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return {};
    const auto start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(QzDownRun, WhereNamesTheSettingsFileOfEachLayout) {
    const auto config = dir_.path() / "config";
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    const auto station = dir_.path() / "station-4.ini";
    const auto portable = folder_ / std::string(kSettingsFileName);
    const auto user = config / "qzdownsys" / std::string(kSettingsFileName);
    // The settings file chooses the language; without one it is Chinese.
    struct Case {
        bool portableFile;
        std::vector<std::string> args;
        std::string settings;
        std::string_view language;
    };
    const std::vector<Case> cases = {
        {true,
         {"--where"},
         portable.string() + " (next to the program, present)",
         kEnglishLanguageFile},
        {true,
         {"--where", "--settings", station.string()},
         station.string() + " (named by --settings, not there yet)",
         kChineseLanguageFile},
        {false,
         {"--where"},
         user.string() + " (in the user's configuration folder, not there yet)",
         kChineseLanguageFile},
    };
    for (const Case& c : cases) {
        if (!c.portableFile) std::filesystem::remove(portable);
        const QzDownResult r = RunQzDown(c.args);
        EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
        EXPECT_EQ(LineAfter(r.Out, "settings: "), c.settings) << r.Out;
        EXPECT_EQ(LineAfter(r.Out, "language: "),
                  (folder_ / std::string(c.language)).string() + " (present)")
            << r.Out;
    }
    EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(QzDownRun, InstalledLayoutDownloadsWithTheSettingsInTheUsersFolder) {
    // <prefix>/bin/qzdown, the language files in <prefix>/share/qzdownsys, the settings in
    // $XDG_CONFIG_HOME/qzdownsys: nothing next to the program but the program.
    const auto prefix = dir_.path() / "usr";
    const auto config = dir_.path() / "config";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "share" / "qzdownsys");
    std::filesystem::create_directories(config / "qzdownsys");
    std::filesystem::copy_file(QZDOWN_PATH, prefix / "bin" / "qzdown");
    test::CopyLanguageFiles(prefix / "share" / "qzdownsys");
    test::WriteText(config / "qzdownsys" / std::string(kSettingsFileName), settingsText_);
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    const SampleJob sample = samples::MinimalSample(3);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ6"});

    ChildProcess tool;
    ASSERT_TRUE(tool.Start({(prefix / "bin" / "qzdown").string(), file.string()},
                           dir_.path() / "installed.out", dir_.path() / "installed.err"));
    const ChildResult result = tool.Wait(60s);
    StopSim();
    const std::string out = tools::ReadText(dir_.path() / "installed.out");
    EXPECT_EQ(result.ExitCode, 0) << out << tools::ReadText(dir_.path() / "installed.err");
    EXPECT_TRUE(out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength()))) << out;
}

TEST_F(QzDownRun, NamedSettingsFileIsTheOneUsed) {
    // The program folder's file maps COM1 nowhere; the station's file maps it to the simulator.
    const auto station = dir_.path() / "station-4.ini";
    test::WriteText(station, settingsText_);
    test::WriteText(folder_ / std::string(kSettingsFileName),
                    samples::DemoSettingsText((dir_.path() / "no-such-device").string()));
    const auto file = WriteSample(samples::MinimalSample(3));

    const QzDownResult missing =
        RunQzDown({file.string(), "--settings", (dir_.path() / "station-5.ini").string()});
    EXPECT_EQ(missing.Process.ExitCode, 2) << Describe(missing);
    EXPECT_NE(missing.Err.find("station-5.ini does not exist"), std::string::npos) << missing.Err;
    EXPECT_EQ(missing.Out, "");

    StartSim({"--series", "QZ6"});
    const QzDownResult r = RunQzDown({file.string(), "--settings", station.string()});
    StopSim();
    EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
    EXPECT_EQ(tools::ReadText(station), settingsText_);
}

}  // namespace
}  // namespace qz
