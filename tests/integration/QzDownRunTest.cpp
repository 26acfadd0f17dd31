// Whole downloads through the real programs: qzdown in a program folder of its own, talking to
// qzsim over a pseudo-terminal in real time. Each case checks what a script relies on: the exit
// status, the log on standard output, the message on standard error, and for a finished run the
// memory the simulated controller was left with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "record/RunRecord.h"
#include "store/RunStore.h"
#include "support/Harness.h"
#include "support/QzSim.h"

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
        // The identity journal of these runs stays in the test's folder.
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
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
        options.insert(options.begin(), {"--dump-flash", (dir_.path() / "flash.bin").string()});
        ASSERT_TRUE(test::StartQzSim(sim_, link_, options, dir_.path() / "sim.out",
                                     dir_.path() / "sim.err"));
    }

    // Stops the simulator and gives the memory it was left with.
    std::vector<std::uint8_t> StopSim() {
        const ChildResult r = test::StopQzSim(sim_);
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

    // Waits up to 20 s for `text` in qzdown's output so far.
    bool WaitForOutput(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Output().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return Output().find(text) != std::string::npos;
    }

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

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Describe(const QzDownResult& r) {
    return "exit " + std::to_string(r.Process.ExitCode) + " signal " +
           std::to_string(r.Process.Signal) + "\n--- stdout\n" + r.Out + "\n--- stderr\n" + r.Err;
}

// A run that exited by itself with the given status; the whole output when it did not.
::testing::AssertionResult ExitedWith(const QzDownResult& r, int code) {
    if (r.Process.Exited && r.Process.ExitCode == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit " << code << "\n" << Describe(r);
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

// A QZ6/QZ8 run that finished, with the range of `image` (the system file's bytes) in `memory`.
void ExpectHandshakeImageStored(const QzDownResult& r, const std::vector<std::uint8_t>& memory,
                                const SampleJob& sample, const std::vector<std::uint8_t>& image) {
    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << r.Out;
    EXPECT_EQ(Slice(memory, sample.PlcAddress, sample.DownloadLength()),
              Slice(image, sample.FileStartAddress, sample.DownloadLength()));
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

    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_TRUE(r.Out.starts_with(EnglishMainTexts().QZSeriesPLCDownLoadProgramme)) << r.Out;
    EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << r.Out;
    EXPECT_NE(r.Out.find(EnglishMainTexts().HWVer + "4" + kCrLfText), std::string::npos) << r.Out;
    // A controller that answers every frame in time is never asked twice, also not for the two
    // status reads behind the last erase, whose replies come together.
    EXPECT_EQ(r.Out.find(EnglishMainTexts().ReWaite), std::string::npos) << r.Out;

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

TEST_F(QzDownRun, EveryDownloadIsInTheRunStoreAndABrokenStoreOnlyWarns) {
    // No --record: the run is in the state folder's store all the same. A store that cannot be
    // made is said on standard error; the run, its output and its status stay as they are.
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ1"});

    const QzDownResult first = RunQzDown({file.string()});
    ASSERT_EQ(first.Process.ExitCode, 0) << Describe(first);
    EXPECT_EQ(first.Err.find("run store"), std::string::npos) << first.Err;
    std::string error;
    auto store = RunStore::Open(dir_.path() / "state" / "qzdownsys" / "runs.sqlite", error);
    ASSERT_TRUE(store) << error;
    const std::vector<RunRow> rows = store->RunsBetween("0", "9");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Outcome, "finished");
    EXPECT_EQ(rows[0].Position, "COM1");
    EXPECT_EQ(rows[0].FileSha256.size(), 64u);

    const auto broken = dir_.path() / "broken";
    // A folder where the store's file would be; the identity journal beside it is written.
    std::filesystem::create_directories(broken / "qzdownsys" / "runs.sqlite");
    ::setenv("XDG_STATE_HOME", broken.c_str(), 1);
    const QzDownResult second = RunQzDown({file.string()});
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    StopSim();
    ASSERT_EQ(second.Process.ExitCode, 0) << Describe(second);
    EXPECT_NE(second.Err.find("qzdown: the run store: cannot open"), std::string::npos)
        << second.Err;
    EXPECT_TRUE(second.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
        << second.Out;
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

    ASSERT_TRUE(ExitedWith(r, 0));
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

    // The QZ6/QZ8 firmware undoes the exchange of every word that the write frames carry, so
    // its memory holds the image bytes in file order.
    ExpectHandshakeImageStored(r, memory, sample, samples::ReadFile(file));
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

// Answers later than the time-out: the re-sent frame's two answers are both taken as its own,
// so a refusal of the clear or of a write ends the run instead of being dropped.
TEST_F(QzDownRun, LateAnswersNeverHideARefusal) {
    const std::string wrote = "Writing Address :0x10080";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string tail;
    } cases[] = {
        {"write", {"--refuse-write", "ESC:2"}, wrote + "\r\n" + EnglishMainTexts().WrongStop},
        {"clear", {"--refuse-clear", "CAN"}, EnglishMainTexts().ClearSysAreaFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = WriteSample(samples::MinimalSample(3));
        std::vector<std::string> options = {"--series", "QZ6", "--reply-delay", "1200"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        StartSim(options);

        const QzDownResult r = RunQzDown({file.string()});
        StopSim();

        EXPECT_EQ(r.Process.ExitCode, 1) << Describe(r);
        EXPECT_TRUE(r.Out.ends_with(c.tail + kCrLfText + kCrLfText)) << r.Out;
        EXPECT_EQ(r.Out.find(EnglishMainTexts().SendFinish), std::string::npos) << r.Out;
    }
}

// A controller that holds its answer to the poll before the clear back until the poll comes again,
// and answers later than the time-out: the re-sent poll's own answer comes late enough to be taken
// for the clear's, and the clear's refusal comes while the first poll of the transfer waits. It is
// reported as the clear's refusal; no write frame went out, and none is named.
TEST_F(QzDownRun, AClearRefusedBehindAHeldAnswerIsReportedAsTheClears) {
    const auto file = WriteSample(samples::MinimalSample(3));
    StartSim({"--series", "QZ6", "--hold-reply", "poll:1", "--reply-delay", "2000",
              "--refuse-clear", "ESC"});

    const QzDownResult r = RunQzDown({file.string()});
    StopSim();

    EXPECT_EQ(r.Process.ExitCode, 1) << Describe(r);
    EXPECT_TRUE(r.Out.ends_with(EnglishMainTexts().CannotFreshFlsh + kCrLfText + kCrLfText))
        << r.Out;
    EXPECT_EQ(r.Out.find(EnglishMainTexts().WrongStop), std::string::npos) << r.Out;
}

// A clear that keeps the controller busy longer than the time-out: the clear goes out twice and
// its second answer comes one busy time after the first. It is waited for, not taken for the answer
// to the poll behind it; so the refusal of the second write, whose answer is lost, is met by the
// write's re-send instead of by a late acknowledgement, and both frames are in the flash.
TEST_F(QzDownRun, ASecondClearAnswerAfterALongBusyTimeIsNotTakenForTheNextFramesAnswer) {
    const SampleJob sample = samples::MinimalSample(3);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ6", "--reply-delay", "440", "--clear-busy", "2500", "--refuse-write",
              "CAN:2", "--lose-answer", "write:2:1"});

    const QzDownResult r = RunQzDown({file.string()});
    const auto memory = StopSim();

    ExpectHandshakeImageStored(r, memory, sample, samples::ReadFile(file));
}

// A boot firmware that starts its page replies late (a busy controller behind a USB adapter):
// the pages are read whole and the download goes through.
TEST_F(QzDownRun, PageRepliesStartingLateAreReadWhole) {
    SampleJob sample = samples::MinimalSample(2);
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ2", "--id-code", samples::IdCodeText(samples::kDemoIdCode),
              "--identity", "0102030405060708", "--page-read-latency", "60"});

    const QzDownResult r = RunQzDown({file.string()});
    StopSim();

    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_NE(r.Out.find(EnglishMainTexts().HWVer), std::string::npos) << r.Out;
    EXPECT_EQ(Slice(samples::ReadFile(file), 0xFE004, 8),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}));
}

TEST_F(QzDownRun, InterruptStopsTheRunLikeTheStopCommand) {
    const auto file = WriteSample(samples::MinimalSample(3));
    StartSim({"--series", "QZ6", "--never-answer"});
    StartQzDown({file.string()});

    // Wait until the run is knocking at the controller.
    ASSERT_TRUE(WaitForOutput(EnglishMainTexts().LinkPLC)) << Output();
    tool_.Signal(SIGINT);

    const QzDownResult r = WaitQzDown(20s);
    StopSim();
    ASSERT_TRUE(ExitedWith(r, 1));
    EXPECT_TRUE(r.Out.ends_with(EnglishMainTexts().DownLoadStop + kCrLfText + kCrLfText)) << r.Out;
}

// A classic run has no read-back: a byte that the flash stores wrong goes unnoticed, and the run
// ends as finished. Only that one byte differs.
TEST_F(QzDownRun, AByteTheFlashStoresWrongGoesUnnoticedWithoutReadBack) {
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    const std::uint32_t page = static_cast<std::uint32_t>(sample.PlcAddress) + 0x100;
    StartSim({"--series", "QZ1", "--corrupt-page", Hex(page)});

    const QzDownResult r = RunQzDown({file.string()});
    const auto flash = StopSim();

    ASSERT_EQ(r.Process.ExitCode, 0) << Describe(r);
    const auto wanted = samples::FlashBytes(samples::ReadFile(file), sample.FileStartAddress,
                                            sample.DownloadLength());
    const auto stored = Slice(flash, sample.PlcAddress, sample.DownloadLength());
    ASSERT_EQ(stored.size(), wanted.size());
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (stored[i] != wanted[i]) differ.push_back(i);
    ASSERT_EQ(differ.size(), 1u);
    EXPECT_GE(differ[0], 0x100u);
    EXPECT_LT(differ[0], 0x200u);
    EXPECT_EQ(stored[differ[0]], wanted[differ[0]] ^ 0x01);
}

// The tool's side of a pseudo-terminal, spoken to byte by byte.
class RawTerminal {
  public:
    explicit RawTerminal(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~RawTerminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool Ready() const { return fd_ >= 0; }
    void SetSpeed(speed_t speed) {
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    void Write(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What arrives until `count` bytes are in or `bound` has passed.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds bound) {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int fd_;
};

TEST_F(QzDownRun, QzSimEchoesTheRateCommandsAndTakesItsFaultOptions) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        std::vector<std::string> options;
        B echoOf0xB4;
        speed_t speed;  // after the rate commands
        B firstStatus;
    } cases[] = {
        {{}, {0xB4}, B115200, {0x80, 0x00}},
        {{"--ignore-115200", "--duplicate-reply", "status"}, {}, B38400, {0x80, 0x00, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "plain" : c.options.front());
        std::vector<std::string> options = {"--series", "QZ2"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        StartSim(options);
        {
            RawTerminal tool(link_);
            ASSERT_TRUE(tool.Ready());
            tool.SetSpeed(B9600);
            B sync(16, 0x00);
            sync.push_back(0xB0);
            tool.Write(sync);
            EXPECT_EQ(tool.Read(1, 3s), B{0xB0});
            tool.Write({0xB4});
            EXPECT_EQ(tool.Read(1, c.echoOf0xB4.empty() ? 300ms : 3s), c.echoOf0xB4);
            if (c.speed != B115200) {
                tool.Write({0xB2});
                EXPECT_EQ(tool.Read(1, 3s), B{0xB2});
            }
            tool.SetSpeed(c.speed);
            tool.Write({0x70});
            EXPECT_EQ(tool.Read(c.firstStatus.size() + 1, 300ms), c.firstStatus);
            tool.Write({0x70});
            EXPECT_EQ(tool.Read(3, 300ms), (B{0x80, 0x00}));
        }
        StopSim();
        std::filesystem::remove(link_);
    }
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

// A qzdown killed halfway leaves its exclusive flag on the device, which the simulator keeps
// open; the simulator clears it once the tool has gone, so the next run gets the device. The
// controller is switched off and on in between, as after any interrupted download.
TEST_F(QzDownRun, AKilledToolDoesNotKeepTheNextOneOffTheSimulator) {
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ1"});

    StartQzDown({file.string()});
    ASSERT_TRUE(WaitForOutput(EnglishMainTexts().ClearPLCsysProgramme)) << Output();
    tool_.Signal(SIGKILL);
    const QzDownResult killed = WaitQzDown(10s);
    ASSERT_EQ(killed.Process.Signal, SIGKILL) << Describe(killed);
    // The simulator notices within its check interval.
    const auto simErr = dir_.path() / "sim.err";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (tools::ReadText(simErr).find("the device is free again") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    sim_.Signal(SIGUSR1);

    const QzDownResult next = RunQzDown({file.string()});
    const auto flash = StopSim();
    ASSERT_TRUE(ExitedWith(next, 0));
    EXPECT_EQ(Slice(flash, sample.PlcAddress, sample.DownloadLength()),
              samples::FlashBytes(samples::ReadFile(file), sample.FileStartAddress,
                                  sample.DownloadLength()));
    EXPECT_NE(tools::ReadText(dir_.path() / "sim.err").find("the device is free again"),
              std::string::npos);
}

// The chosen language file is missing, empty or a folder: one warning on standard error that
// names it, and the texts that this program added still read in English (here the refusal of a
// system file that is not there).
TEST_F(QzDownRun, ALanguageFileThatIsMissingOrUnusableIsNamedOnce) {
    const auto language = folder_ / std::string(kEnglishLanguageFile);
    const std::string unusable =
        "The language file cannot be used, the program's texts read as 1: ";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string warning;
    } cases[] = {
        {"missing", [] {},
         "Can not find QZDownSysCof.ini\nQZDownSysCof(E).ini: not in any of these folders: " +
             folder_.string() + ", "},
        {"empty", [&] { test::WriteText(language, ""); },
         unusable + language.string() + " (the file is empty)\n"},
        {"folder", [&] { std::filesystem::create_directory(language); },
         unusable + language.string() + " (a folder, not a file)\n"},
    };
    const std::string absent = (dir_.path() / "absent.sys").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(language);
        c.make();

        const QzDownResult r = RunQzDown({absent});

        EXPECT_EQ(r.Process.ExitCode, 2) << Describe(r);
        EXPECT_TRUE(r.Err.starts_with(c.warning)) << r.Err;
        const std::string firstLine = c.warning.substr(0, c.warning.find('\n'));
        EXPECT_EQ(r.Err.find(firstLine, 1), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(EnglishMainTexts().SysFileCannotOpen + absent), std::string::npos)
            << r.Err;
    }
}

TEST_F(QzDownRun, SeveralDevicesAnAbsentOneEndsOnlyItsRunAndInterruptStopsTheOthers) {
    const auto file = WriteSample(samples::MinimalSample(3));
    const std::string absent = (dir_.path() / "no-such-device").string();
    const std::string other = (dir_.path() / "no-other-device").string();

    // No port at all.
    const QzDownResult none = RunQzDown({file.string(), "--device", absent, "--device", other});
    EXPECT_EQ(none.Process.ExitCode, 3) << Describe(none);
    EXPECT_NE(none.Out.find(absent + ": " + EnglishMainTexts().CommOpenFail), std::string::npos)
        << none.Out;
    EXPECT_NE(none.Out.find(other + ": " + EnglishMainTexts().CommOpenFail), std::string::npos)
        << none.Out;

    // One controller that never answers beside an absent device: the run goes on until Ctrl-C,
    // which stops it as the stop command does.
    StartSim({"--series", "QZ6", "--never-answer"});
    StartQzDown({file.string(), "--device", absent, "--device", link_.string()});
    ASSERT_TRUE(WaitForOutput(link_.string() + ": " + EnglishMainTexts().LinkPLC)) << Output();
    tool_.Signal(SIGINT);
    const QzDownResult r = WaitQzDown(20s);
    StopSim();
    ASSERT_TRUE(ExitedWith(r, 1));
    EXPECT_NE(r.Out.find(link_.string() + ": " + EnglishMainTexts().DownLoadStop + kCrLfText),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find(absent + ": " + EnglishMainTexts().CommOpenFail), std::string::npos)
        << r.Out;
}

TEST_F(QzDownRun, AStoredDownloadModeOtherThanZeroAndOneRunsTheNormalDownload) {
    // The caption says "normal download", so the run must be one: the version check and the
    // identity write-back happen, and the installation's code opens the controller.
    const std::string normal = "DownMode=1";
    ASSERT_NE(settingsText_.find(normal), std::string::npos) << settingsText_;
    settingsText_.replace(settingsText_.find(normal), normal.size(), "DownMode=2");
    test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
    // A range from the identity page on, so that the identity goes back into the flash.
    SampleJob sample = samples::MinimalSample(2);
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ2", "--id-code", samples::IdCodeText(samples::kDemoIdCode),
              "--identity", "0102030405060708"});

    const QzDownResult r = RunQzDown({file.string()});
    StopSim();

    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_NE(r.Out.find(EnglishMainTexts().HWVer), std::string::npos) << r.Out;
    EXPECT_EQ(Slice(samples::ReadFile(file), 0xFE004, 8),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}));
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, TheFastLinkRunsWhenStoredOrAskedFor) {
    // Only the fast link reports the blank pages it skipped.
    const std::string skipped = EnglishMainTexts().BlankPagesSkipped;
    const std::string mode = "DownMode=1\r\n";
    const std::string classic = settingsText_;
    ASSERT_NE(classic.find(mode), std::string::npos) << classic;
    std::string stored = classic;
    stored.insert(stored.find(mode) + mode.size(), "FastLink=1\r\n");
    struct Case {
        std::string settings;
        std::vector<std::string> options;
        bool fast;
    };
    // A range from the identity page on, so that the identity goes back into the flash.
    SampleJob sample = samples::MinimalSample(2);
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    for (const Case& c :
         {Case{classic, {}, false}, Case{stored, {}, true}, Case{classic, {"--fast"}, true}}) {
        settingsText_ = c.settings;
        test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
        const auto file = WriteSample(sample);
        StartSim({"--series", "QZ2", "--id-code", samples::IdCodeText(samples::kDemoIdCode)});
        std::vector<std::string> args = {file.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const QzDownResult r = RunQzDown(args);
        StopSim();
        ASSERT_TRUE(ExitedWith(r, 0));
        EXPECT_EQ(r.Out.find(skipped) != std::string::npos, c.fast) << r.Out;
        ExpectSettingsUntouched();
    }
}

TEST_F(QzDownRun, ARangeThatWouldNotProgramTheIdentityBackStopsBeforeTheErase) {
    const SampleJob sample = samples::MinimalSample(2);  // FFF00 to FFFFF: not the page FE000
    const auto file = WriteSample(sample);
    const std::vector<std::uint8_t> before = samples::ReadFile(file);
    StartSim({"--series", "QZ2", "--id-code", samples::IdCodeText(samples::kDemoIdCode),
              "--identity", "0102030405060708"});

    const QzDownResult r = RunQzDown({file.string()});
    StopSim();

    ASSERT_TRUE(r.Process.Exited) << Describe(r);
    EXPECT_NE(r.Process.ExitCode, 0) << Describe(r);
    const std::string stop = EnglishMainTexts().IdentityPageOutsideRange +
                             "identity page 0xFE000, range 0xFFF00……0xFFFFF from file byte 0xFFF00";
    EXPECT_NE(r.Out.find(stop), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find(EnglishMainTexts().ClearPLCsysProgramme), std::string::npos) << r.Out;
    EXPECT_EQ(samples::ReadFile(file), before);
}

TEST_F(QzDownRun, ASystemFileThatIsNoFileOrTooShortIsRefusedAtOnce) {
    const auto fifo = dir_.path() / "pipe.sys";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir_.path() / "folder.sys";
    std::filesystem::create_directory(folder);
    const auto empty = dir_.path() / "empty.sys";
    test::WriteText(empty, "");
    const auto oneByte = dir_.path() / "one.sys";
    test::WriteText(oneByte, "x");
    const FrmMainTexts main = EnglishMainTexts();
    const ComFrmTexts dialog = EnglishDialogTexts();
    struct Case {
        std::filesystem::path file;
        std::string message;  // what standard error must say
    };
    for (const Case& c : {Case{fifo, main.SysFileNotRegular + fifo.string()},
                          Case{folder, main.SysFileNotRegular + folder.string()},
                          Case{"/dev/null", main.SysFileNotRegular + "/dev/null"},
                          Case{empty, main.SysFileEmpty + empty.string()},
                          Case{oneByte, dialog.SysFileTooShort + oneByte.string()}}) {
        // Nobody ever writes into the pipe: a blocking open would wait for ever.
        StartQzDown({c.file.string(), "--timeout", "30"});
        const QzDownResult r = WaitQzDown(20s);
        ASSERT_TRUE(r.Process.Exited) << c.file << "\n" << Describe(r);
        EXPECT_EQ(r.Process.ExitCode, 2) << c.file << "\n" << Describe(r);
        EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.file << "\n" << r.Err;
    }
    ExpectSettingsUntouched();
}

TEST_F(QzDownRun, TimeoutStopsARunThatDoesNotEndWithStatusOne) {
    const auto file = WriteSample(samples::MinimalSample(3));
    StartSim({"--series", "QZ6", "--never-answer"});

    const auto started = std::chrono::steady_clock::now();
    const QzDownResult r = RunQzDown({file.string(), "--timeout", "2"});
    const auto took = std::chrono::steady_clock::now() - started;
    StopSim();

    ASSERT_TRUE(ExitedWith(r, 1));
    EXPECT_TRUE(
        r.Out.ends_with(EnglishMainTexts().RunTimeLimitStop + "2 s" + kCrLfText + kCrLfText))
        << r.Out;
    EXPECT_GE(took, 2s);
}

TEST_F(QzDownRun, AWrongCommandLineExitsTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          {"a.sys", "b.sys"},
          {"a.sys", "--port", "9"},
          {"a.sys", "--series", "QZ5"},
          {"a.sys", "--record"},
          {"a.sys", "--list-ports"},
          {"a.sys", "--timeout", "0"},
          {"a.sys", "--timeout", "1.5"},
          {"a.sys", "--port", "1,1"},
          {"a.sys", "--port", "1,9"},
          {"a.sys", "--port", "1,2", "--device", "x"},
          {"a.sys", "--port", "1,2,3", "--device", "x", "--device", "y"},
          {"a.sys", "--device", "x", "--device", "x"},
          {"a.sys", "--timeout"},
          {"a.sys", "--baud", "115200"},
          {"a.sys", "--fast", "--baud", "57600"},
          {"a.sys", "--fast=1"},
          {"a.sys", "--frobnicate"},
          {"a.sys", "--settings"},
          {"--where=yes"}}) {
        const QzDownResult r = RunQzDown(args);
        EXPECT_EQ(r.Process.ExitCode, 2) << Describe(r);
        EXPECT_NE(r.Err.find("Usage: qzdown"), std::string::npos) << r.Err;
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

// A record or settings path that names a pipe, a device or a folder ends the job at once with
// exit status 2, before any port is opened; nobody writes into or reads from the pipe, so an open
// that waited would hang. No simulator runs: a run that got as far as the port would fail there.
TEST_F(QzDownRun, ARecordOrSettingsPathThatIsNoRegularFileIsRefusedAtOnce) {
    const auto fifo = dir_.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir_.path() / "folder";
    std::filesystem::create_directory(folder);
    const auto file = WriteSample(samples::MinimalSample(3));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // what standard error must say
    };
    const std::vector<Case> cases = {
        {{"--record", fifo.string()},
         "cannot open the record file " + fifo.string() + ": not a regular file: a pipe (FIFO)"},
        {{"--port", "1,2", "--record", fifo.string()},
         "cannot open the record file " + fifo.string() + ": not a regular file: a pipe (FIFO)"},
        {{"--record", "/dev/null"},
         "cannot open the record file /dev/null: not a regular file: a device"},
        {{"--record", folder.string()}, "cannot open the record file " + folder.string() + ": "},
        {{"--settings", fifo.string()},
         "the settings file " + fifo.string() + " is not a regular file: a pipe (FIFO)"},
        {{"--settings", "/dev/null"},
         "the settings file /dev/null is not a regular file: a device"},
        {{"--settings", folder.string()}, "the settings file " + folder.string() + " is a folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {file.string(), "--timeout", "30"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        StartQzDown(args);
        const QzDownResult r = WaitQzDown(20s);
        ASSERT_TRUE(r.Process.Exited) << c.args[1] << "\n" << Describe(r);
        EXPECT_EQ(r.Process.ExitCode, 2) << c.args[1] << "\n" << Describe(r);
        EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.args[1] << "\n" << r.Err;
        EXPECT_EQ(r.Out.find(EnglishMainTexts().OpenCOMM), std::string::npos) << r.Out;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// --record: a line per run, appended, with what the run knew; the ID codes it presented stay
// out of it.
TEST_F(QzDownRun, RecordHoldsALinePerRunWithItsResultAndNoIdCode) {
    const std::string factoryCode = "10203040506070";
    settingsText_ += "ID1=10\r\nID2=20\r\nID3=30\r\nID4=40\r\nID5=50\r\nID6=60\r\nID7=70\r\n";
    test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
    const auto records = dir_.path() / "runs.jsonl";
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    const std::string demoCode = samples::IdCodeText(samples::kDemoIdCode);

    // An unwritable record file refuses the job before the port is touched.
    const QzDownResult refused =
        RunQzDown({file.string(), "--record", (dir_.path() / "missing" / "r.jsonl").string()});
    EXPECT_EQ(refused.Process.ExitCode, 2) << Describe(refused);
    EXPECT_NE(refused.Err.find("missing/r.jsonl"), std::string::npos) << refused.Err;
    EXPECT_EQ(refused.Out.find(EnglishMainTexts().OpenCOMM), std::string::npos) << refused.Out;

    StartSim({"--series", "QZ1", "--id-code", demoCode, "--identity", "C0FFEE0102A0B0C0"});
    const auto hashBefore = FileSha256(file);
    const QzDownResult finished = RunQzDown({file.string(), "--record", records.string()});
    StopSim();
    ASSERT_EQ(finished.Process.ExitCode, 0) << Describe(finished);

    StartSim({"--series", "QZ1", "--id-code", demoCode, "--identity", "1112131415161718",
              "--fail-erase-blocks", "3"});
    const QzDownResult failed = RunQzDown({file.string(), "--record=" + records.string()});
    StopSim();
    ASSERT_EQ(failed.Process.ExitCode, 1) << Describe(failed);

    StartSim({"--series", "QZ1", "--id-code", factoryCode});
    const QzDownResult factory =
        RunQzDown({file.string(), "--factory", "--record", records.string()});
    StopSim();
    ASSERT_EQ(factory.Process.ExitCode, 0) << Describe(factory);

    const std::string text = tools::ReadText(records);
    for (const std::string& code : {demoCode, factoryCode}) {
        EXPECT_EQ(text.find(code), std::string::npos) << text;
        EXPECT_EQ(Upper(text).find(code), std::string::npos) << text;
    }
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u) << text;

    const nlohmann::json& first = lines[0];
    EXPECT_EQ(first["result"], "finished");
    // The last message as logged: the end address and the SendFinish text.
    EXPECT_EQ(first["last_message"], "End Address:0x" +
                                         Hex(sample.PlcAddress + sample.DownloadLength()) +
                                         kCrLfText + EnglishMainTexts().SendFinish);
    EXPECT_EQ(first["port"], "COM1");
    EXPECT_EQ(first["device"], link_.string());
    EXPECT_EQ(first["series"], "QZ1");
    EXPECT_EQ(first["download_mode"], "normal");
    EXPECT_EQ(first["file_name"], file.string());
    EXPECT_EQ(first["file_size"], std::filesystem::file_size(file));
    EXPECT_EQ(first["file_sha256"], hashBefore.value_or("?"));
    EXPECT_EQ(first["plc_address"], "0x" + Hex(sample.PlcAddress));
    EXPECT_EQ(first["bytes_programmed"], sample.DownloadLength());
    EXPECT_EQ(first["identity"], "C0FFEE0102A0B0C0");
    EXPECT_LE(first["start_utc"].get<std::string>(), first["end_utc"].get<std::string>());
    EXPECT_GT(first["duration_s"].get<double>(), 0.5);

    EXPECT_EQ(lines[1]["result"], "failed");
    EXPECT_EQ(lines[1]["last_message"], EnglishMainTexts().ClearFlashFail);
    EXPECT_EQ(lines[1]["bytes_programmed"], 0);
    EXPECT_EQ(lines[1]["identity"], "1112131415161718");

    EXPECT_EQ(lines[2]["result"], "finished");
    EXPECT_EQ(lines[2]["download_mode"], "factory");
    EXPECT_EQ(lines[2]["identity"], "");
}

// Several controllers on one command line: four QZ2 side by side, one of which fails its erase.
// The others finish, each programmed with its own identity from a copy of the image of its own;
// the system file stays as it was.
// One qzsim QZ2 per identity, COM1 on the fixture's link and COM<k> on a link of its own, each
// dumping its flash when it ends; `lastExtra` goes to the last controller only.
class SeveralControllers : public QzDownRun {
  protected:
    void StartControllers(const std::vector<std::string>& identities,
                          const std::vector<std::string>& lastExtra) {
        sims_ = std::vector<ChildProcess>(identities.size());
        for (std::size_t i = 0; i < sims_.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            const auto link = i == 0 ? link_ : dir_.path() / ("ttyQZ" + n);
            if (i > 0) {
                settingsText_.insert(settingsText_.find("[Down]"),
                                     "Device" + n + "=" + link.string() + "\r\n");
            }
            std::vector<std::string> options = {
                "--series",        "QZ2",        "--dump-flash",
                Flash(i).string(), "--id-code",  samples::IdCodeText(samples::kDemoIdCode),
                "--identity",      identities[i]};
            if (i + 1 == sims_.size())
                options.insert(options.end(), lastExtra.begin(), lastExtra.end());
            ASSERT_TRUE(test::StartQzSim(sims_[i], link, options,
                                         dir_.path() / ("sim" + n + ".out"),
                                         dir_.path() / ("sim" + n + ".err")));
        }
        test::WriteText(folder_ / std::string(kSettingsFileName), settingsText_);
    }

    // Ends every controller; the flash each was left with.
    std::vector<std::vector<std::uint8_t>> StopControllers() {
        std::vector<std::vector<std::uint8_t>> flashes;
        for (std::size_t i = 0; i < sims_.size(); ++i) {
            EXPECT_TRUE(test::StopQzSim(sims_[i]).Exited);
            flashes.push_back(samples::ReadFile(Flash(i)));
        }
        return flashes;
    }

    // The range of `file` as the flash holds it, with a controller's own identity bytes (16 hex
    // digits) where its identity page keeps them.
    static std::vector<std::uint8_t> ProgrammedWithIdentity(const std::vector<std::uint8_t>& file,
                                                            const SampleJob& sample,
                                                            const std::string& identity) {
        auto expected = samples::FlashBytes(file, sample.FileStartAddress, sample.DownloadLength());
        for (std::size_t b = 0; b < 8; ++b)
            expected[4 + b] =
                static_cast<std::uint8_t>(std::stoi(identity.substr(2 * b, 2), nullptr, 16));
        return expected;
    }

  private:
    std::filesystem::path Flash(std::size_t i) const {
        return dir_.path() / ("flash" + std::to_string(i + 1) + ".bin");
    }

    std::vector<ChildProcess> sims_;
};

TEST_F(SeveralControllers,
       FourControllersAtOnceEachGetTheirOwnIdentityAndOneFailureEndsOnlyItsRun) {
    SampleJob sample = samples::MinimalSample(2);
    // The range holds the identity page, so the flash shows the identity the run programmed.
    sample.Name = "QZ2-identity.sys";
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    const auto file = WriteSample(sample);
    const auto fileBefore = samples::ReadFile(file);
    const auto records = dir_.path() / "runs.jsonl";

    const std::vector<std::string> identities = {"A1A2A3A4A5A6A7A8", "B1B2B3B4B5B6B7B8",
                                                 "C1C2C3C4C5C6C7C8", "D1D2D3D4D5D6D7D8"};
    StartControllers(identities, {"--fail-erase-blocks", "3"});

    const QzDownResult r =
        RunQzDown({file.string(), "--port", "1,2,3,4", "--record", records.string()});
    const std::vector<std::vector<std::uint8_t>> flashes = StopControllers();

    ASSERT_TRUE(ExitedWith(r, 1));
    EXPECT_EQ(samples::ReadFile(file), fileBefore);

    // Each controller's lines carry its port and keep their order; the summary follows them.
    std::map<std::string, std::string> logOf;
    std::istringstream out(r.Out);
    std::string summary;
    bool inSummary = false;
    for (std::string line; std::getline(out, line);) {
        if (line.starts_with("Port ")) inSummary = true;
        if (inSummary) {
            summary += line + "\n";
        } else if (line.size() > 6 && line.starts_with("COM") && line[4] == ':') {
            logOf[line.substr(0, 4)] += line.substr(6) + "\n";
        }
    }
    const std::string finished = "End Address:0x" +
                                 Hex(sample.PlcAddress + sample.DownloadLength()) + kCrLfText +
                                 EnglishMainTexts().SendFinish + kCrLfText;
    for (const std::string port : {"COM1", "COM2", "COM3", "COM4"}) {
        EXPECT_TRUE(logOf[port].starts_with(EnglishMainTexts().OpenCOMM + port.substr(3))) << r.Out;
        EXPECT_NE(logOf[port].find(port + EnglishMainTexts().CommOpenSucess), std::string::npos);
    }
    for (const std::string port : {"COM1", "COM2", "COM3"}) {
        EXPECT_NE(logOf[port].find(finished), std::string::npos) << port << "\n" << r.Out;
    }
    EXPECT_NE(logOf["COM4"].find(EnglishMainTexts().ClearFlashFail), std::string::npos) << r.Out;
    EXPECT_EQ(logOf["COM4"].find(EnglishMainTexts().SendFinish), std::string::npos) << r.Out;
    for (const std::string& id : identities)
        EXPECT_NE(summary.find(id), std::string::npos) << summary;
    EXPECT_NE(summary.find("COM4"), std::string::npos) << summary;

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Slice(flashes[i], sample.PlcAddress, sample.DownloadLength()),
                  ProgrammedWithIdentity(fileBefore, sample, identities[i]))
            << "controller " << i + 1;
    }

    std::vector<nlohmann::json> lines;
    std::istringstream in(tools::ReadText(records));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    std::map<std::string, nlohmann::json> recordOf;
    for (const nlohmann::json& line : lines) recordOf[line["port"].get<std::string>()] = line;
    for (std::size_t i = 0; i < 4; ++i) {
        const nlohmann::json& line = recordOf["COM" + std::to_string(i + 1)];
        EXPECT_EQ(line["result"], i < 3 ? "finished" : "failed") << line;
        EXPECT_EQ(line["identity"], identities[i]) << line;
        EXPECT_EQ(line["file_sha256"], FileSha256(file).value_or("?")) << line;
    }
    EXPECT_EQ(recordOf["COM4"]["last_message"], EnglishMainTexts().ClearFlashFail);
}

TEST_F(SeveralControllers, OnTheFastLinkWithReadBackEachFinish) {
    SampleJob sample = samples::MinimalSample(2);
    sample.Name = "QZ2-fast.sys";
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    const auto file = WriteSample(sample);
    const auto fileBefore = samples::ReadFile(file);
    const auto records = dir_.path() / "runs.jsonl";
    const std::vector<std::string> identities = {"A1A2A3A4A5A6A7A8", "B1B2B3B4B5B6B7B8"};
    StartControllers(identities, {});

    const QzDownResult r = RunQzDown(
        {file.string(), "--port", "1,2", "--fast", "--verify", "--record", records.string()});
    const std::vector<std::vector<std::uint8_t>> flashes = StopControllers();
    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_EQ(samples::ReadFile(file), fileBefore);
    EXPECT_NE(r.Out.find("COM2: " + EnglishMainTexts().Verified), std::string::npos) << r.Out;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        EXPECT_EQ(Slice(flashes[i], sample.PlcAddress, sample.DownloadLength()),
                  ProgrammedWithIdentity(fileBefore, sample, identities[i]))
            << "controller " << i + 1;
    }
    std::istringstream in(tools::ReadText(records));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const nlohmann::json record = nlohmann::json::parse(line);
        EXPECT_EQ(record["result"], "finished") << record;
        EXPECT_EQ(record["fast"], true) << record;
        EXPECT_EQ(record["verify"], true) << record;
    }
    EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

TEST_F(QzDownRun, FastDownloadWithReadBackProgramsAQZ2AndAFaultyByteStopsIt) {
    const SampleJob sample = samples::MinimalSample(2);
    const auto file = WriteSample(sample);
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt page" : "clean");
        const auto page = static_cast<std::uint32_t>(sample.PlcAddress);
        std::vector<std::string> simOptions = {"--series", "QZ2"};
        if (corrupt) simOptions.insert(simOptions.end(), {"--corrupt-page", Hex(page)});
        // The first simulator's link must not be taken for the second one's.
        std::filesystem::remove(link_);
        StartSim(simOptions);
        const QzDownResult r = RunQzDown({file.string(), "--fast", "--verify"});
        const auto flash = StopSim();
        ASSERT_TRUE(r.Process.Exited) << Describe(r);
        if (corrupt) {
            EXPECT_EQ(r.Process.ExitCode, 1) << Describe(r);
            EXPECT_NE(r.Out.find(EnglishMainTexts().VerifyFail + Hex(page)), std::string::npos)
                << r.Out;
            EXPECT_EQ(r.Out.find(EnglishMainTexts().SendFinish), std::string::npos) << r.Out;
            continue;
        }
        EXPECT_EQ(r.Process.ExitCode, 0) << Describe(r);
        EXPECT_NE(r.Out.find(EnglishMainTexts().Verified), std::string::npos) << r.Out;
        EXPECT_TRUE(r.Out.ends_with(FinishedTail(sample.PlcAddress + sample.DownloadLength())))
            << r.Out;
        const auto after = samples::ReadFile(file);
        EXPECT_EQ(Slice(flash, 0xF000, 0x1000), samples::FlashBytes(after, 0xF000, 0x1000));
        EXPECT_EQ(Slice(flash, sample.PlcAddress, sample.DownloadLength()),
                  samples::FlashBytes(after, sample.FileStartAddress, sample.DownloadLength()));
    }
}

TEST_F(QzDownRun, FastDownloadStoresAQZ6Image) {
    const SampleJob sample = samples::MinimalSample(3);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ6"});
    const QzDownResult r = RunQzDown({file.string(), "--fast"});
    const auto memory = StopSim();
    ExpectHandshakeImageStored(r, memory, sample, samples::ReadFile(file));
}

TEST_F(QzDownRun, AFirmwareWithoutTheHighRateIsProgrammedAtItsOwn) {
    const SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim({"--series", "QZ1", "--ignore-115200"});
    const QzDownResult r = RunQzDown({file.string(), "--fast", "--baud", "115200"});
    const auto flash = StopSim();
    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_NE(r.Out.find(EnglishMainTexts().HighRateRefused), std::string::npos) << r.Out;
    EXPECT_EQ(Slice(flash, sample.PlcAddress, sample.DownloadLength()),
              samples::FlashBytes(samples::ReadFile(file), sample.FileStartAddress,
                                  sample.DownloadLength()));
}

// qzdown as a headless station and as a source of JSON events: a controller appears when its
// qzsim makes its link and goes when the qzsim ends.
class StationLine : public QzDownRun {
  protected:
    void SetUp() override {
        QzDownRun::SetUp();
        SampleJob sample = samples::MinimalSample(2);
        // The range holds the identity page, so the identity goes back where it was.
        sample.PlcAddress = sample.FileStartAddress = 0xFE000;
        file_ = WriteSample(sample);
    }

    std::filesystem::path Link(std::size_t i) const {
        return dir_.path() / ("ttyQZ" + std::to_string(i + 1));
    }

    // A QZ2 with its own identity on `link`: the controller is put on its position.
    void Plug(ChildProcess& sim, const std::filesystem::path& link, const std::string& identity) {
        const std::string name = link.filename().string();
        ASSERT_TRUE(
            test::StartQzSim(sim, link,
                             {"--series", "QZ2", "--id-code",
                              samples::IdCodeText(samples::kDemoIdCode), "--identity", identity},
                             dir_.path() / (name + ".out"), dir_.path() / (name + ".err")));
    }
    // The controller is taken off: its qzsim ends and its link goes.
    static void Unplug(ChildProcess& sim) { EXPECT_TRUE(test::StopQzSim(sim).Exited); }

    std::size_t Count(const std::string& text) const {
        const std::string out = Output();
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    bool WaitForCount(const std::string& text, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (Count(text) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return Count(text) >= count;
    }

    std::filesystem::path file_;
};

// Four positions armed on devices that are not there yet; controllers come one by one. Each is
// programmed once, stays untouched while it is still attached, and its result line comes; the
// counters come on SIGUSR1 and at the end.
TEST_F(StationLine, StartOnConnectRunsEachControllerOnceAndWaitsForItsRemoval) {
    const auto records = dir_.path() / "runs.jsonl";
    std::vector<std::string> args = {file_.string(), "--station", "--start-on-connect",
                                     "--fast",       "--record",  records.string()};
    for (std::size_t i = 0; i < 4; ++i) {
        args.push_back("--device");
        args.push_back(Link(i).string());
    }
    StartQzDown(args);
    const std::vector<std::string> identities = {"A1A2A3A4A5A6A7A8", "B1B2B3B4B5B6B7B8",
                                                 "C1C2C3C4C5C6C7C8", "D1D2D3D4D5D6D7D8"};
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Count("RESULT "), 0u) << Output();
    for (std::size_t i = 0; i < 4; ++i) {
        ChildProcess sim;
        Plug(sim, Link(i), identities[i]);
        ASSERT_TRUE(WaitForCount("RESULT ", i + 1)) << Output();
        // Still attached: no second run.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(Count("RESULT "), i + 1) << Output();
        EXPECT_EQ(Count(Link(i).string() + ": " + "Open"), 1u) << Output();
        Unplug(sim);
    }
    tool_.Signal(SIGUSR1);
    ASSERT_TRUE(WaitForCount("since start: 4 units, 4 passed", 1)) << Output();
    tool_.Signal(SIGINT);
    const QzDownResult r = WaitQzDown(20s);
    const std::string out = r.Out;
    EXPECT_TRUE(ExitedWith(r, 0));

    std::vector<std::string> results;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("RESULT ")) results.push_back(line);
    ASSERT_EQ(results.size(), 4u) << out;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(results[i].starts_with("RESULT " + Link(i).string() + ": finished"))
            << results[i];
        EXPECT_NE(results[i].find(identities[i]), std::string::npos) << results[i];
    }
    EXPECT_EQ(Count("since start: 4 units, 4 passed, 0 failed, 0 not started"), 2u) << out;
    EXPECT_EQ(Count("first-pass yield 100%, final yield 100%"), 4u) << out;

    std::size_t lines = 0;
    std::istringstream record(tools::ReadText(records));
    for (std::string line; std::getline(record, line); ++lines)
        EXPECT_EQ(nlohmann::json::parse(line)["result"], "finished") << line;
    EXPECT_EQ(lines, 4u);
}

// --json: every line of standard output is one event object of format version 1, the run's
// steps in order, the last one its end with outcome and cause.
TEST_F(StationLine, JsonEventsParseLineByLineAndEndWithTheOutcome) {
    ChildProcess sim;
    Plug(sim, link_, "A1A2A3A4A5A6A7A8");
    StartQzDown({file_.string(), "--json"});
    const QzDownResult r = WaitQzDown();
    Unplug(sim);
    const std::string out = r.Out;
    ASSERT_TRUE(ExitedWith(r, 0));

    std::vector<nlohmann::json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(e.is_object()) << line;
        EXPECT_EQ(e["v"], 1) << line;
        events.push_back(e);
    }
    ASSERT_FALSE(events.empty());
    std::vector<std::string> phases;
    std::size_t started = 0;
    std::size_t progress = 0;
    std::size_t logs = 0;
    std::string identity;
    for (const nlohmann::json& e : events) {
        const std::string kind = e["event"];
        if (kind == "started") ++started;
        if (kind == "phase") phases.push_back(e["phase"]);
        if (kind == "progress") ++progress;
        if (kind == "log") ++logs;
        if (kind == "identity") identity = e["identity"];
    }
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(phases,
              (std::vector<std::string>{"connecting", "preparing", "erasing", "programming"}));
    EXPECT_GT(progress, 0u);
    EXPECT_GT(logs, 3u);
    EXPECT_EQ(identity, "A1A2A3A4A5A6A7A8");
    const nlohmann::json& end = events.back();
    EXPECT_EQ(end["event"], "ended") << end;
    EXPECT_EQ(end["outcome"], "finished") << end;
    EXPECT_TRUE(end["cause"].get<std::string>().ends_with(EnglishMainTexts().SendFinish)) << end;
    EXPECT_EQ(end["identity"], "A1A2A3A4A5A6A7A8");
}

}  // namespace
}  // namespace qz
