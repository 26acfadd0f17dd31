// qzdown as a headless station and as a source of JSON events, against qzsim on
// pseudo-terminals in real time: a controller appears when its qzsim makes its link and goes when
// the qzsim ends.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "support/Harness.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using samples::SampleJob;
using test::CopyLanguageFiles;
using test::TempDir;
using test::WriteText;
using tools::ChildProcess;
using tools::ChildResult;

class StationLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        CopyLanguageFiles(folder_);
        WriteText(folder_ / std::string(kSettingsFileName),
                  samples::DemoSettingsText(Link(0).string()));
        SampleJob sample = samples::MinimalSample(2);
        // The range holds the identity page, so the identity goes back where it was.
        sample.PlcAddress = sample.FileStartAddress = 0xFE000;
        file_ = dir_.path() / sample.Name;
        samples::WriteFile(file_, samples::BuildSystemFile(sample));
    }

    std::filesystem::path Link(std::size_t i) const {
        return dir_.path() / ("ttyQZ" + std::to_string(i + 1));
    }

    // A QZ2 with its own identity on link i: the controller is put on its position.
    void Plug(ChildProcess& sim, std::size_t i, const std::string& identity) {
        const std::vector<std::string> argv = {QZSIM_PATH,
                                               "--series",
                                               "QZ2",
                                               "--link",
                                               Link(i).string(),
                                               "--id-code",
                                               samples::IdCodeText(samples::kDemoIdCode),
                                               "--identity",
                                               identity};
        const std::string n = std::to_string(i + 1);
        ASSERT_TRUE(
            sim.Start(argv, dir_.path() / ("sim" + n + ".out"), dir_.path() / ("sim" + n + ".err")))
            << sim.Error();
        ASSERT_TRUE(tools::WaitForPath(Link(i), 10s));
    }
    // The controller is taken off: its qzsim ends and its link goes.
    static void Unplug(ChildProcess& sim) {
        sim.Signal(SIGTERM);
        EXPECT_TRUE(sim.Wait(10s).Exited);
    }

    void StartQzDown(std::vector<std::string> args) {
        args.insert(args.begin(), (folder_ / "qzdown").string());
        ASSERT_TRUE(tool_.Start(args, dir_.path() / "qzdown.out", dir_.path() / "qzdown.err"))
            << tool_.Error();
    }
    std::string Output() const { return tools::ReadText(dir_.path() / "qzdown.out"); }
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

    TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path file_;
    ChildProcess tool_;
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
        Plug(sim, i, identities[i]);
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
    const ChildResult r = tool_.Wait(20s);
    const std::string out = Output();
    EXPECT_TRUE(r.Exited && r.ExitCode == 0) << out << tools::ReadText(dir_.path() / "qzdown.err");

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
    Plug(sim, 0, "A1A2A3A4A5A6A7A8");
    StartQzDown({file_.string(), "--json"});
    const ChildResult r = tool_.Wait(60s);
    Unplug(sim);
    const std::string out = Output();
    ASSERT_TRUE(r.Exited && r.ExitCode == 0) << out << tools::ReadText(dir_.path() / "qzdown.err");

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
    const std::string finish =
        FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)))
            .SendFinish;
    EXPECT_TRUE(end["cause"].get<std::string>().ends_with(finish)) << end;
    EXPECT_EQ(end["identity"], "A1A2A3A4A5A6A7A8");
}

}  // namespace
}  // namespace qz
