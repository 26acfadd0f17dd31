// A download cut off after its erase: qzdown is killed (SIGKILL) while the simulated QZ2 is half
// or wholly erased, the controller keeps its flash into the next qzsim, and the identity journal
// carries the controller's identity from the killed run to the one that finishes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "config/Text.h"
#include "support/Harness.h"
#include "support/QzSim.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using samples::SampleJob;
using tools::ChildProcess;
using tools::ChildResult;

FrmMainTexts English() {
    return FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)));
}

// The range from the identity page to the end of the flash, so that the identity and the ID
// area are both erased and programmed back.
SampleJob IdentitySample() {
    SampleJob sample = samples::MinimalSample(2);
    sample.Name = "QZ2-identity.sys";
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    return sample;
}

std::vector<std::uint8_t> Bytes16(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                std::size_t length) {
    if (from + length > bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + length)};
}

std::vector<nlohmann::json> JournalLines(const std::filesystem::path& journal) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(tools::ReadText(journal));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Controllers on links of their own (COM1 to COM<n>), each dumping its flash at its end and
// starting from the flash the one before it dumped.
class InterruptedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        journal_ = dir_.path() / "state" / "qzdownsys" / "identities.jsonl";
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        test::CopyLanguageFiles(folder_);
        file_ = dir_.path() / IdentitySample().Name;
        fresh_ = samples::BuildSystemFile(IdentitySample());
    }

    std::filesystem::path Link(std::size_t i) const {
        return dir_.path() / ("ttyQZ" + std::to_string(i + 1));
    }
    std::filesystem::path Flash(std::size_t i) const {
        if (i < flashes_.size()) return flashes_[i];
        return dir_.path() / ("flash" + std::to_string(i + 1) + ".bin");
    }

    // `identities` empty (or an empty identity) for controllers that start from their dumped
    // flash; `flashes` names other flash files than flash<n>.bin.
    void StartControllers(std::size_t count, const std::vector<std::string>& identities,
                          const std::vector<std::filesystem::path>& flashes = {}) {
        flashes_ = flashes;
        sims_ = std::vector<ChildProcess>(count);
        std::string settings = samples::DemoSettingsText(Link(0).string());
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i + 1);
            if (i > 0)
                settings.insert(settings.find("[Down]"),
                                "Device" + n + "=" + Link(i).string() + "\r\n");
            std::vector<std::string> options = {"--series", "QZ2", "--dump-flash",
                                                Flash(i).string()};
            if (identities.empty() || identities[i].empty()) {
                options.insert(options.end(), {"--load-flash", Flash(i).string()});
            } else {
                options.insert(options.end(),
                               {"--id-code", samples::IdCodeText(samples::kDemoIdCode),
                                "--identity", identities[i]});
            }
            ASSERT_TRUE(test::StartQzSim(sims_[i], Link(i), options,
                                         dir_.path() / ("sim" + n + ".out"),
                                         dir_.path() / ("sim" + n + ".err")));
        }
        test::WriteText(folder_ / std::string(kSettingsFileName), settings);
    }

    std::vector<std::vector<std::uint8_t>> StopControllers() {
        std::vector<std::vector<std::uint8_t>> flashes;
        for (std::size_t i = 0; i < sims_.size(); ++i) {
            EXPECT_TRUE(test::StopQzSim(sims_[i]).Exited);
            flashes.push_back(samples::ReadFile(Flash(i)));
        }
        return flashes;
    }

    // A fresh copy of the system file: the runs below never see the identity a killed run
    // wrote into the file.
    void WriteFreshFile() { ASSERT_TRUE(samples::WriteFile(file_, fresh_)); }

    void StartQzDown(std::vector<std::string> args) {
        args.insert(args.begin(), {(folder_ / "qzdown").string(), file_.string()});
        ASSERT_TRUE(tool_.Start(args, dir_.path() / "qzdown.out", dir_.path() / "qzdown.err"))
            << tool_.Error();
    }
    std::string Output() const { return tools::ReadText(dir_.path() / "qzdown.out"); }

    // Waits until every text is in qzdown's output, then kills it at once.
    void KillWhenLogged(const std::vector<std::string>& texts) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto allThere = [&] {
            const std::string out = Output();
            for (const std::string& t : texts)
                if (out.find(t) == std::string::npos) return false;
            return true;
        };
        while (!allThere() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(allThere()) << Output();
        // The erase frame is on the line when its log line is out; the controller has erased
        // the block well inside the 200 ms pause that follows it.
        std::this_thread::sleep_for(50ms);
        tool_.Signal(SIGKILL);
        const ChildResult r = tool_.Wait(10s);
        ASSERT_FALSE(r.Exited) << Output();
    }

    struct Result {
        ChildResult Process;
        std::string Out;
        std::string Err;
    };
    Result RunQzDown(std::vector<std::string> args) {
        StartQzDown(std::move(args));
        Result r;
        r.Process = tool_.Wait(60s);
        r.Out = Output();
        r.Err = tools::ReadText(dir_.path() / "qzdown.err");
        return r;
    }

    // The operator's --resume on a fresh copy of the file; the controller's flash afterwards.
    std::pair<Result, std::vector<std::uint8_t>> ResumeWithFreshFile() {
        WriteFreshFile();
        StartControllers(1, {});
        Result r = RunQzDown({"--resume"});
        return {std::move(r), StopControllers()[0]};
    }

    // The flash of the range as a finished run leaves it, with `identity` on the identity page.
    std::vector<std::uint8_t> Programmed(const std::string& identity) const {
        const SampleJob sample = IdentitySample();
        auto expected =
            samples::FlashBytes(fresh_, sample.FileStartAddress, sample.DownloadLength());
        const std::vector<std::uint8_t> id = Bytes16(identity);
        std::copy(id.begin(), id.end(), expected.begin() + 4);
        return expected;
    }
    std::vector<std::uint8_t> RangeOf(const std::vector<std::uint8_t>& flash) const {
        const SampleJob sample = IdentitySample();
        return Slice(flash, static_cast<std::size_t>(sample.PlcAddress),
                     static_cast<std::size_t>(sample.DownloadLength()));
    }

    test::TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path journal_;
    std::filesystem::path file_;
    std::vector<std::uint8_t> fresh_;
    std::vector<ChildProcess> sims_;
    std::vector<std::filesystem::path> flashes_;
    ChildProcess tool_;
};

const std::string kIdentity = "5152535455565758";

// How the log names an unfinished run of the journal.
std::string Named(const nlohmann::json& started, const std::string& outcome = "cut off") {
    return English().UnfinishedRunStopped + "run " + started["run_id"].get<std::string>() + " of " +
           started["time_utc"].get<std::string>() + ", identity " +
           started["identity"].get<std::string>() + ", " + outcome;
}

// Killed once the erase has taken the identity page (block 9, the ID code still there: the
// normal road, refused at V255 without the journal), or every block (the blank-code road).
struct KillCase {
    const char* Name;
    const char* LastErased;
    bool BlankCodeRoad;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.Name;
}

class KilledSingleRun : public InterruptedRun, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledSingleRun, TheJournalKeepsTheIdentityAndResumeFinishesWithIt) {
    const KillCase& kill = GetParam();
    const FrmMainTexts t = English();
    WriteFreshFile();
    StartControllers(1, {kIdentity});
    StartQzDown({});
    KillWhenLogged({kill.LastErased});
    StopControllers();

    const std::vector<nlohmann::json> journal = JournalLines(journal_);
    ASSERT_EQ(journal.size(), 1u) << tools::ReadText(journal_);
    EXPECT_EQ(journal[0]["event"], "erase-started");
    EXPECT_EQ(journal[0]["identity"], kIdentity);
    EXPECT_EQ(journal[0]["device"], Link(0).string());
    EXPECT_EQ(journal[0]["series"], "QZ2");
    EXPECT_EQ(journal[0]["hw_version_low"], 1);
    EXPECT_EQ(journal[0]["hw_version_high"], 1);
    EXPECT_EQ(journal[0]["file_name"], file_.string());
    const std::string named = Named(journal[0]);

    // A plain download (the same command again, a fresh copy of the file) names the run and the
    // way on, and stops before its erase on either road.
    for (int again = 0; again < 2; ++again) {
        WriteFreshFile();
        StartControllers(1, {});
        const Result plain = RunQzDown({});
        StopControllers();
        EXPECT_EQ(plain.Process.ExitCode, 1) << plain.Out;
        EXPECT_NE(plain.Out.find(named), std::string::npos) << plain.Out;
        EXPECT_EQ(plain.Out.find(t.HWVer + "255"), std::string::npos) << plain.Out;
        EXPECT_EQ(plain.Out.find("Erased block"), std::string::npos) << plain.Out;
        if (kill.BlankCodeRoad) {
            EXPECT_NE(plain.Out.find(t.IDCorrect + "\r\n" + named), std::string::npos) << plain.Out;
        }
    }

    const auto [resumed, flash] = ResumeWithFreshFile();
    ASSERT_TRUE(resumed.Process.Exited && resumed.Process.ExitCode == 0)
        << resumed.Out << resumed.Err;
    EXPECT_NE(resumed.Out.find(t.ResumeIdentityUsed + kIdentity), std::string::npos) << resumed.Out;
    EXPECT_EQ(RangeOf(flash), Programmed(kIdentity));

    // The resumed run and the killed one both end in the journal; nothing is left open.
    const std::vector<nlohmann::json> after = JournalLines(journal_);
    ASSERT_EQ(after.size(), 4u) << tools::ReadText(journal_);
    EXPECT_EQ(after[1]["identity"], kIdentity);
    EXPECT_EQ(after[1]["resumes"], journal[0]["run_id"]);
    EXPECT_EQ(after[2]["event"], "ended");
    EXPECT_EQ(after[2]["outcome"], "finished");
    EXPECT_EQ(after[3]["run_id"], journal[0]["run_id"]);
    EXPECT_EQ(after[3]["resumed_by"], after[1]["run_id"]);
    EXPECT_EQ(tools::ReadText(journal_).find("ExpectedIdCode"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledSingleRun,
                         ::testing::Values(KillCase{"IdentityBlock", "Erased block 9\r\n", false},
                                           KillCase{"EveryBlock", "Erased block 10\r\n", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(InterruptedRun, AResumeWithNothingToContinueOrAWrongIdentityIsRefusedBeforeThePort) {
    WriteFreshFile();
    test::WriteText(folder_ / std::string(kSettingsFileName),
                    samples::DemoSettingsText(Link(0).string()));
    struct Case {
        std::vector<std::string> Args;
        std::string Said;
    };
    for (const Case& c : std::vector<Case>{
             {{"--resume"}, "holds no unfinished download of " + Link(0).string()},
             {{"--identity", "0102"}, "--identity takes 16 hexadecimal digits"},
             {{"--identity", "01020304050607XY"}, "--identity takes 16 hexadecimal digits"},
             {{"--resume", "--factory"}, "--resume serves the normal download"},
         }) {
        const Result r = RunQzDown(c.Args);
        EXPECT_TRUE(r.Process.Exited && r.Process.ExitCode == 2) << r.Out << r.Err;
        EXPECT_NE(r.Err.find(c.Said), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.find("COM1"), std::string::npos) << r.Out;
    }
}

TEST_F(InterruptedRun, FourControllersKilledMidEraseEachResumeOnTheirOwnDevice) {
    const std::vector<std::string> identities = {"A1A2A3A4A5A6A7A8", "B1B2B3B4B5B6B7B8",
                                                 "C1C2C3C4C5C6C7C8", "D1D2D3D4D5D6D7D8"};
    WriteFreshFile();
    StartControllers(4, identities);
    StartQzDown({"--port", "1,2,3,4"});
    KillWhenLogged({"COM1: Erased block 9", "COM2: Erased block 9", "COM3: Erased block 9",
                    "COM4: Erased block 9"});
    StopControllers();

    const std::vector<nlohmann::json> journal = JournalLines(journal_);
    ASSERT_EQ(journal.size(), 4u) << tools::ReadText(journal_);
    for (const nlohmann::json& line : journal) EXPECT_EQ(line["event"], "erase-started");

    StartControllers(4, {});
    const Result resumed = RunQzDown({"--port", "1,2,3,4", "--resume"});
    const auto flashes = StopControllers();
    ASSERT_TRUE(resumed.Process.Exited && resumed.Process.ExitCode == 0)
        << resumed.Out << resumed.Err;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(resumed.Out.find("COM" + std::to_string(i + 1) + ": " +
                                   English().ResumeIdentityUsed + identities[i]),
                  std::string::npos)
            << resumed.Out;
        EXPECT_EQ(RangeOf(flashes[i]), Programmed(identities[i])) << "controller " << i + 1;
    }
    EXPECT_EQ(samples::ReadFile(file_), fresh_);
}

// Ctrl-C after an erase: the run ends as stopped, and --resume continues it all the same.
TEST_F(InterruptedRun, ACtrlCAfterTheEraseIsContinuedByResume) {
    WriteFreshFile();
    StartControllers(1, {kIdentity});
    StartQzDown({});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Output().find("Erased block 9\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    tool_.Signal(SIGINT);
    const ChildResult stopped = tool_.Wait(30s);
    StopControllers();
    ASSERT_TRUE(stopped.Exited) << Output();
    std::vector<nlohmann::json> journal = JournalLines(journal_);
    ASSERT_EQ(journal.size(), 2u) << tools::ReadText(journal_);
    EXPECT_EQ(journal[1]["outcome"], "stopped");
    EXPECT_EQ(journal[1]["erased"], true);
    EXPECT_NE(Output().find(English().IdentityKept), std::string::npos) << Output();

    WriteFreshFile();
    StartControllers(1, {});
    const Result plain = RunQzDown({});
    StopControllers();
    EXPECT_NE(plain.Out.find(Named(journal[0], "stopped")), std::string::npos) << plain.Out;
    EXPECT_EQ(plain.Out.find("Erased block"), std::string::npos) << plain.Out;

    const auto [resumed, flash] = ResumeWithFreshFile();
    ASSERT_TRUE(resumed.Process.Exited && resumed.Process.ExitCode == 0)
        << resumed.Out << resumed.Err;
    EXPECT_EQ(RangeOf(flash), Programmed(kIdentity));
    journal = JournalLines(journal_);
    EXPECT_EQ(journal.back()["resumed_by"], journal[2]["run_id"]) << tools::ReadText(journal_);
}

// Two controllers cut off one after the other on the same adapter: nothing is taken by a guess;
// the identity picks the run, and the other one is then the only one left.
TEST_F(InterruptedRun, TwoControllersCutOffOnOneAdapterAreNeverMixedUp) {
    const std::string first = "A1A2A3A4A5A6A7A8";
    const std::string second = "B1B2B3B4B5B6B7B8";
    const auto flashA = dir_.path() / "flashA.bin";
    const auto flashB = dir_.path() / "flashB.bin";
    for (const auto& [identity, flash] : {std::pair{first, flashA}, std::pair{second, flashB}}) {
        WriteFreshFile();
        StartControllers(1, {identity}, {flash});
        StartQzDown({});
        KillWhenLogged({"Erased block 10\r\n"});
        StopControllers();
    }
    const std::vector<nlohmann::json> journal = JournalLines(journal_);
    ASSERT_EQ(journal.size(), 2u) << tools::ReadText(journal_);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--resume"}}) {
        WriteFreshFile();
        StartControllers(1, {""}, {flashB});
        const Result r = RunQzDown(args);
        StopControllers();
        EXPECT_EQ(r.Process.ExitCode, 1) << r.Out;
        EXPECT_NE(r.Out.find(English().UnfinishedRunsSeveral), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find(first), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find(second), std::string::npos) << r.Out;
        EXPECT_EQ(r.Out.find("Erased block"), std::string::npos) << r.Out;
    }

    WriteFreshFile();
    StartControllers(1, {""}, {flashB});
    const Result b = RunQzDown({"--resume", "--identity", second});
    auto flash = StopControllers();
    ASSERT_EQ(b.Process.ExitCode, 0) << b.Out << b.Err;
    EXPECT_EQ(RangeOf(flash[0]), Programmed(second));

    WriteFreshFile();
    StartControllers(1, {""}, {flashA});
    const Result a = RunQzDown({"--resume"});
    flash = StopControllers();
    ASSERT_EQ(a.Process.ExitCode, 0) << a.Out << a.Err;
    EXPECT_NE(a.Out.find(English().ResumeIdentityUsed + first), std::string::npos) << a.Out;
    EXPECT_EQ(RangeOf(flash[0]), Programmed(first));
}

// --discard-run gives a run up: the controller it named is then downloaded as it reads.
TEST_F(InterruptedRun, ADiscardedRunNoLongerStopsTheDownload) {
    WriteFreshFile();
    StartControllers(1, {kIdentity});
    StartQzDown({});
    KillWhenLogged({"Erased block 10\r\n"});
    StopControllers();
    const std::string runId = JournalLines(journal_)[0]["run_id"].get<std::string>();

    ChildProcess discard;
    ASSERT_TRUE(discard.Start({(folder_ / "qzdown").string(), "--discard-run", runId},
                              dir_.path() / "discard.out", dir_.path() / "discard.err"));
    const ChildResult d = discard.Wait(30s);
    EXPECT_TRUE(d.Exited && d.ExitCode == 0) << tools::ReadText(dir_.path() / "discard.err");
    EXPECT_NE(tools::ReadText(dir_.path() / "discard.out").find(kIdentity), std::string::npos);
    ASSERT_TRUE(discard.Start({(folder_ / "qzdown").string(), "--discard-run", runId},
                              dir_.path() / "discard.out", dir_.path() / "discard.err"));
    EXPECT_EQ(discard.Wait(30s).ExitCode, 2);  // nothing left to give up

    WriteFreshFile();
    StartControllers(1, {});
    const Result r = RunQzDown({});
    StopControllers();
    EXPECT_EQ(r.Process.ExitCode, 0) << r.Out;
}

// Four controllers, two of them cut off: --resume continues those two, and the two whole ones
// go on as a plain download would.
TEST_F(InterruptedRun, ResumeIsPerDeviceAmongSeveralControllers) {
    const std::vector<std::string> identities = {"A1A2A3A4A5A6A7A8", "B1B2B3B4B5B6B7B8"};
    WriteFreshFile();
    StartControllers(2, identities);
    StartQzDown({"--port", "1,2"});
    KillWhenLogged({"COM1: Erased block 9", "COM2: Erased block 9"});
    StopControllers();

    WriteFreshFile();
    StartControllers(4, {"", "", "C1C2C3C4C5C6C7C8", "D1D2D3D4D5D6D7D8"});
    const Result r = RunQzDown({"--port", "1,2,3,4", "--resume"});
    const auto flashes = StopControllers();
    ASSERT_TRUE(r.Process.Exited && r.Process.ExitCode == 0) << r.Out << r.Err;
    const std::vector<std::string> after = {identities[0], identities[1], "C1C2C3C4C5C6C7C8",
                                            "D1D2D3D4D5D6D7D8"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(RangeOf(flashes[i]), Programmed(after[i])) << "controller " << i + 1;
}

// The demonstration samples of the QZ2 and QZ4 take in the version page that every download
// erases: the same controller, its flash kept, takes the next normal download, and keeps its
// identity through both.
TEST_F(InterruptedRun, ASampleDownloadedTwiceToOneControllerFinishesBothTimes) {
    for (const std::uint8_t series : {std::uint8_t{2}, std::uint8_t{4}}) {
        SampleJob sample;
        for (const SampleJob& s : samples::DemoSamples())
            if (s.SeriesCode == series) sample = s;
        SCOPED_TRACE(sample.Name);
        const auto file = dir_.path() / sample.Name;
        const auto flash = dir_.path() / ("twice-" + sample.Name + ".bin");
        std::filesystem::remove(flash);
        test::WriteText(folder_ / std::string(kSettingsFileName),
                        samples::DemoSettingsText(Link(0).string()));
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(samples::WriteFile(file, samples::BuildSystemFile(sample)));
            std::vector<std::string> options = {"--series", sample.SeriesText, "--dump-flash",
                                                flash.string()};
            if (run == 0) {
                options.insert(options.end(),
                               {"--id-code", samples::IdCodeText(samples::kDemoIdCode),
                                "--identity", kIdentity});
            } else {
                options.insert(options.end(), {"--load-flash", flash.string()});
            }
            ChildProcess sim;
            ASSERT_TRUE(test::StartQzSim(sim, Link(0), options, dir_.path() / "twice-sim.out",
                                         dir_.path() / "twice-sim.err"));
            ChildProcess tool;
            ASSERT_TRUE(tool.Start(
                {(folder_ / "qzdown").string(), file.string(), "--fast", "--baud", "115200"},
                dir_.path() / "twice.out", dir_.path() / "twice.err"));
            const ChildResult r = tool.Wait(120s);
            EXPECT_TRUE(test::StopQzSim(sim).Exited);
            const std::string out = tools::ReadText(dir_.path() / "twice.out");
            ASSERT_TRUE(r.Exited && r.ExitCode == 0) << "run " << run + 1 << "\n" << out;
            EXPECT_EQ(out.find(English().VersionPageUnprogrammed), std::string::npos) << out;
            EXPECT_EQ(out.find(English().BlankPageNoJournal), std::string::npos) << out;
            const auto flashBytes = samples::ReadFile(flash);
            EXPECT_EQ(Slice(flashBytes, 0xFE004, 8), Bytes16(kIdentity)) << "run " << run + 1;
        }
    }
}

}  // namespace
}  // namespace qz
