// The same faulty controller downloaded to on the classic and on the fast schedule, through the
// real programs: qzdown against qzsim on a pseudo-terminal. Replies that come twice or late, and
// stray bytes ahead of the handshake marker, must not change how a run ends: the fast run ends
// as its classic twin, with the same exit status and the same last message. Every row runs both
// twins, and all rows run side by side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Text.h"
#include "support/Harness.h"
#include "support/QzSim.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using tools::ChildProcess;
using tools::ChildResult;

// The controller's identity as qzsim is given it, and as the file keeps it (pairs exchanged).
const std::string kIdentityText = "0102030405060708";
const std::vector<std::uint8_t> kIdentityInFile = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};

struct TwinRow {
    const char* Name;
    std::string Series;
    std::vector<std::string> SimOptions;
    int ExitCode = 0;  // of both twins
    // The last message both twins end with, when the row names it.
    std::string LastMessage = {};
};

FrmMainTexts EnglishMainTexts() {
    return FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)));
}

// One qzdown run against its own qzsim, in a program folder of its own.
class TwinRun {
  public:
    TwinRun(const TwinRow& row, bool fast) : row_(row), fast_(fast) {}

    void Start() {
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        test::CopyLanguageFiles(folder_);
        link_ = dir_.path() / "ttyQZ";
        test::WriteText(folder_ / std::string(kSettingsFileName),
                        samples::DemoSettingsText(link_.string()));
        const std::uint8_t series = row_.Series == "QZ6" ? 3 : row_.Series == "QZ1" ? 1 : 2;
        samples::SampleJob sample = samples::MinimalSample(series);
        // A QZ2 range that holds the identity page, so that the identity is programmed back.
        if (series == 2) sample.PlcAddress = sample.FileStartAddress = 0xFE000;
        file_ = dir_.path() / sample.Name;
        samples::WriteFile(file_, samples::BuildSystemFile(sample));
        identityOffset_ = row_.Series == "QZ1" ? 0x10004 : 0xFE004;

        std::vector<std::string> sim = {"--series", row_.Series};
        if (row_.Series != "QZ6") {
            // The installation's code from an earlier download: the version page and the
            // identity page are read.
            sim.insert(sim.end(), {"--id-code", samples::IdCodeText(samples::kDemoIdCode),
                                   "--identity", kIdentityText});
        }
        sim.insert(sim.end(), row_.SimOptions.begin(), row_.SimOptions.end());
        ASSERT_TRUE(
            test::StartQzSim(sim_, link_, sim, dir_.path() / "sim.out", dir_.path() / "sim.err"));
        std::vector<std::string> tool = {(folder_ / "qzdown").string(), file_.string()};
        if (fast_) tool.push_back("--fast");
        ASSERT_TRUE(tool_.Start(tool, dir_.path() / "qzdown.out", dir_.path() / "qzdown.err"))
            << tool_.Error();
    }

    void Wait() {
        result_ = tool_.Wait(90s);
        test::StopQzSim(sim_);
        out_ = tools::ReadText(dir_.path() / "qzdown.out");
    }

    int ExitCode() const { return result_.Exited ? result_.ExitCode : -1; }
    // The stop message: the last line that is not empty.
    std::string LastMessage() const {
        std::string text = out_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const auto at = text.find_last_of('\n');
        return at == std::string::npos ? text : text.substr(at + 1);
    }
    std::vector<std::uint8_t> IdentityInFile() const {
        const auto bytes = samples::ReadFile(file_);
        if (bytes.size() < identityOffset_ + kIdentityInFile.size()) return {};
        return {
            bytes.begin() + static_cast<std::ptrdiff_t>(identityOffset_),
            bytes.begin() + static_cast<std::ptrdiff_t>(identityOffset_ + kIdentityInFile.size())};
    }
    const std::string& Output() const { return out_; }

  private:
    const TwinRow& row_;
    bool fast_;
    test::TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path link_;
    std::filesystem::path file_;
    std::size_t identityOffset_ = 0;
    ChildProcess sim_;
    ChildProcess tool_;
    ChildResult result_;
    std::string out_;
};

const TwinRow kRows[] = {
    // Every status reply twice: none answers alone, and both twins time out at the first one.
    {"EveryStatusReplyTwice", "QZ2", {"--duplicate-reply", "status:1:1"}, 1},
    {"StatusReplyAfterTheBlankCodeHeld", "QZ2", {"--hold-reply", "status:2"}},
    {"EveryPageReplyTwice", "QZ2", {"--duplicate-reply", "page:1:1"}},
    {"VersionPageReplyHeld", "QZ2", {"--hold-reply", "page:1"}},
    {"EveryLockBitReplyTwice", "QZ2", {"--duplicate-reply", "lockbit:1:1"}},
    {"SomeStatusRepliesOfAQZ1Twice", "QZ1", {"--duplicate-reply", "status:3:7"}},
    {"AStrayMarkerByteAhead", "QZ6", {"--stray-before-marker", "52"}},
    {"TwoStrayMarkerBytesAhead", "QZ6", {"--stray-before-marker", "52 52"}},
    {"AStrayZeroAndMarkerByteAhead", "QZ6", {"--stray-before-marker", "00 52"}},
    // A block that 0x75 does not unlock ends the run, the block named, before anything is erased.
    {"ABlockThatStaysLocked",
     "QZ2",
     {"--stuck-locked-blocks", "3"},
     1,
     EnglishMainTexts().BlockStaysLocked + "3"},
};

TEST(ScheduleTwins, EachFastRunEndsAsItsClassicTwin) {
    std::vector<std::unique_ptr<TwinRun>> classic;
    std::vector<std::unique_ptr<TwinRun>> fast;
    for (const TwinRow& row : kRows) {
        classic.push_back(std::make_unique<TwinRun>(row, false));
        fast.push_back(std::make_unique<TwinRun>(row, true));
        classic.back()->Start();
        fast.back()->Start();
    }
    for (std::size_t i = 0; i < classic.size(); ++i) {
        classic[i]->Wait();
        fast[i]->Wait();
    }
    for (std::size_t i = 0; i < classic.size(); ++i) {
        const TwinRow& row = kRows[i];
        const TwinRun& c = *classic[i];
        const TwinRun& f = *fast[i];
        SCOPED_TRACE(std::string(row.Name) + "\n--- classic\n" + c.Output() + "\n--- fast\n" +
                     f.Output());
        EXPECT_EQ(c.ExitCode(), row.ExitCode);
        EXPECT_EQ(f.ExitCode(), c.ExitCode());
        EXPECT_EQ(f.LastMessage(), c.LastMessage());
        if (!row.LastMessage.empty()) {
            EXPECT_EQ(c.LastMessage(), row.LastMessage);
        }
        // A finished boot-mode run, on either schedule, read the identity page alone, so the
        // file and the controller keep the controller's own identity.
        if (row.Series != "QZ6" && c.ExitCode() == 0) {
            EXPECT_EQ(c.IdentityInFile(), kIdentityInFile);
        }
        if (row.Series != "QZ6" && f.ExitCode() == 0) {
            EXPECT_EQ(f.IdentityInFile(), kIdentityInFile);
        }
    }
}

}  // namespace
}  // namespace qz
