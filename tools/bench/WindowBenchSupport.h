// What the window benchmarks share: dialogs that open no window, the process's CPU time, and a
// qzsim started on a pseudo-terminal for a sample job.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "UserDialogs.h"

namespace qz::bench {

using namespace std::chrono_literals;

// No window stands open: boxes go to standard error, questions are answered no.
class QuietDialogs : public app::UserDialogs {
  public:
    void ShowMessage(const std::string& text) override { std::cerr << text << std::endl; }
    bool Ask(const std::string&, const std::string&, const std::string&) override { return false; }
    std::optional<std::string> ChooseFile(QWidget*, const app::FileDialogRequest&) override {
        return std::nullopt;
    }
};

inline double CpuSecondsOfThisProcess() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline bool StartSim(tools::ChildProcess& sim, const std::filesystem::path& bin,
                     const samples::SampleJob& sample, const std::filesystem::path& link,
                     const std::filesystem::path& work, const std::string& tag) {
    std::vector<std::string> args = {(bin / "qzsim").string(), "--series", sample.SeriesText,
                                     "--link", link.string()};
    if (sample.SeriesCode != 3) {
        args.push_back("--id-code");
        args.push_back(samples::IdCodeText(samples::kDemoIdCode));
    }
    std::filesystem::remove(link);
    return sim.Start(args, work / ("sim-" + tag + ".out"), work / ("sim-" + tag + ".err")) &&
           tools::WaitForPath(link, 10s);
}

}  // namespace qz::bench
