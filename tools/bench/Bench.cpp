// qzbench: times whole downloads of the sample system files through qzdown and qzsim on a
// pseudo-terminal, one per protocol, and prints a table: time, bytes per second, the share of
// what the line could carry at the series' baud rate, and the CPU time and peak memory of
// qzdown. qzdown, qzsim and the language files are taken from qzbench's own folder.
//   qzbench [--series QZ1,QZ2,QZ6] [--sim-option OPTION]... [--keep DIR]
// --sim-option passes one more option to every qzsim ("--program-busy=0").
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"

namespace {

using namespace std::chrono_literals;
using namespace qz;
using Clock = std::chrono::steady_clock;

struct Case {
    std::string Series;  // qzsim's name
    samples::SampleJob Sample;
    int Baud;            // of the programming phase
    int BitsPerByte;     // on the line
    std::int64_t Bytes;  // programmed bytes (the QZ2 and QZ4 fixed area included)
};

struct Outcome {
    bool Finished = false;
    int ExitCode = -1;
    double TotalS = 0;
    double ProgrammingS = 0;  // from the first "Writing Address" line to the end
    double CpuS = 0;
    long PeakKiB = 0;
    std::string LastLines;
};

Case CaseFor(const std::string& series) {
    for (const samples::SampleJob& sample : samples::DemoSamples()) {
        if (sample.SeriesText != series) continue;
        const std::int64_t length = sample.DownloadLength();
        switch (sample.SeriesCode) {
            case 1:
                return {series, sample, 57600, 10, length};
            case 2:
            case 4:
                return {series, sample, 38400, 10, length + 0x1000};
            default:
                return {series, sample, 57600, 11, length};
        }
    }
    throw std::invalid_argument("no sample for " + series);
}

std::filesystem::path MakeTempDir() {
    std::random_device rd;
    auto path = std::filesystem::temp_directory_path() /
                ("qzbench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
    return path;
}

std::string Tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

Outcome Run(const Case& c, const std::filesystem::path& bin, const std::filesystem::path& work,
            const std::vector<std::string>& simOptions) {
    Outcome o;
    const auto folder = work / ("program-" + c.Series);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bin / "qzdown", folder / "qzdown",
                               std::filesystem::copy_options::overwrite_existing);
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile})
        std::filesystem::copy_file(bin / std::string(name), folder / std::string(name),
                                   std::filesystem::copy_options::overwrite_existing);
    const auto link = work / ("tty-" + c.Series);
    {
        std::ofstream(folder / std::string(kSettingsFileName), std::ios::binary)
            << samples::DemoSettingsText(link.string());
    }
    const auto file = work / c.Sample.Name;
    samples::WriteFile(file, samples::BuildSystemFile(c.Sample));

    tools::ChildProcess sim;
    std::vector<std::string> simArgs = {(bin / "qzsim").string(), "--series", c.Series, "--link",
                                        link.string()};
    if (c.Sample.SeriesCode != 3) {
        // A controller that was downloaded before: the normal download's whole road.
        simArgs.push_back("--id-code");
        simArgs.push_back(samples::IdCodeText(samples::kDemoIdCode));
    }
    simArgs.insert(simArgs.end(), simOptions.begin(), simOptions.end());
    if (!sim.Start(simArgs, work / ("sim-" + c.Series + ".out"),
                   work / ("sim-" + c.Series + ".err")) ||
        !tools::WaitForPath(link, 10s)) {
        o.LastLines = "qzsim did not start: " + sim.Error();
        return o;
    }

    tools::ChildProcess tool;
    if (!tool.StartPiped({(folder / "qzdown").string(), file.string()},
                         work / ("qzdown-" + c.Series + ".err"))) {
        o.LastLines = tool.Error();
        return o;
    }
    const auto start = Clock::now();
    std::optional<Clock::time_point> programming;
    std::string out;
    while (auto chunk = tool.ReadOutput(200ms)) {
        out += *chunk;
        if (!programming && out.find("Writing Address") != std::string::npos)
            programming = Clock::now();
        if (Clock::now() - start > 15min) break;
    }
    const tools::ChildResult r = tool.Wait(10s);
    const auto end = Clock::now();
    sim.Signal(SIGTERM);
    (void)sim.Wait(10s);

    o.Finished = r.Exited && r.ExitCode == 0;
    o.ExitCode = r.ExitCode;
    o.TotalS = std::chrono::duration<double>(end - start).count();
    o.ProgrammingS = programming ? std::chrono::duration<double>(end - *programming).count() : 0;
    o.CpuS = r.CpuSeconds;
    o.PeakKiB = r.PeakMemoryKiB;
    o.LastLines = Tail(out, 3);
    return o;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> series = {"QZ1", "QZ2", "QZ6"};
    std::optional<std::filesystem::path> keep;
    std::vector<std::string> simOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--series" && i + 1 < argc) {
            series = SplitList(argv[++i]);
        } else if (arg == "--sim-option" && i + 1 < argc) {
            simOptions.push_back(argv[++i]);
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::cerr << "usage: qzbench [--series QZ1,QZ2,QZ4,QZ6] [--sim-option OPTION]... "
                         "[--keep DIR]\n";
            return 2;
        }
    }
    std::vector<Case> cases;
    try {
        for (const std::string& s : series) cases.push_back(CaseFor(s));
    } catch (const std::exception& e) {
        std::cerr << "qzbench: " << e.what() << "\n";
        return 2;
    }

    const auto bin = tools::ExecutableFolder();
    const auto work = keep ? *keep : MakeTempDir();
    std::filesystem::create_directories(work);

    std::printf(
        "| Series | Link | Line | Bytes | Total s | Programming s | Bytes/s | Line limit B/s "
        "| Share of line | qzdown CPU s | qzdown peak RSS KiB | Result |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const Case& c : cases) {
        std::fflush(stdout);
        const Outcome o = Run(c, bin, work, simOptions);
        const double limit = static_cast<double>(c.Baud) / c.BitsPerByte;
        const double rate = o.ProgrammingS > 0 ? static_cast<double>(c.Bytes) / o.ProgrammingS : 0;
        const std::string result = o.Finished ? "finished" : "exit " + std::to_string(o.ExitCode);
        std::printf(
            "| %s | %s | %d baud, %d bits/byte | %lld | %.1f | %.1f | %.0f | %.0f | %.2f | "
            "%.2f | %ld | %s |\n",
            c.Series.c_str(), c.Sample.SeriesCode == 3 ? "handshake" : "boot mode", c.Baud,
            c.BitsPerByte, static_cast<long long>(c.Bytes), o.TotalS, o.ProgrammingS, rate, limit,
            rate / limit, o.CpuS, o.PeakKiB, result.c_str());
        if (!o.Finished) {
            ++failures;
            std::fprintf(stderr, "qzbench: %s did not finish; the log ended:\n%s\n",
                         c.Series.c_str(), o.LastLines.c_str());
        }
    }
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    return failures == 0 ? 0 : 1;
}
