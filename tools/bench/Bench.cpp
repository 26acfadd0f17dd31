// qzbench: times whole downloads of the sample system files through qzdown and qzsim on a
// pseudo-terminal, classic and fast side by side for each series, and prints a table: time,
// bytes per second, the share of the protocol limit and of the line, the speed-up over the
// classic link, and the CPU time and peak memory of qzdown. qzdown, qzsim and the language
// files are taken from qzbench's own folder.
//   qzbench [--series QZ1,QZ2,QZ6] [--cases classic,fast,...] [--sim-option OPTION]... [--keep DIR]
//           [--parallel N] [--timing fast|typical|worst]   (qzbench --help says what each does)
#include <signal.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "sim/BootSim.h"

namespace {

using namespace std::chrono_literals;
using namespace qz;
using Clock = std::chrono::steady_clock;

// What stays the same for a series whichever variant runs. Baud is the series' own rate; a variant
// with a rate of its own overrides it in main, while BitsPerByte holds for both.
struct Case {
    std::string Series;  // qzsim's name
    samples::SampleJob Sample;
    int Baud;            // of the programming phase
    int BitsPerByte;     // on the line
    std::int64_t Bytes;  // programmed bytes (the QZ2 and QZ4 fixed area included)
};

// One way of running a download: the tool's options, the controller's, the image.
struct Variant {
    std::string Name;
    std::vector<std::string> ToolOptions;
    std::vector<std::string> SimOptions;
    bool Sparse = false;        // a quarter of the pages carry data, the rest are blank
    int Baud = 0;               // the programming rate when not the series' own
    bool BootModeOnly = false;  // meaningless for the handshake link
    const char* What = "";
    // The controller's fixed area and download range read into a system file (--read-flash)
    // instead of a download: timed from the identity line to the end.
    bool Reads = false;
};

const std::vector<Variant>& Variants() {
    static const std::vector<Variant> variants = {
        {"classic", {}, {}, false, 0, false, "the 100 ms tick"},
        {"fast", {"--fast"}, {}, false, 0, false, "replies judged as they arrive"},
        {"fast-wait",
         {"--fast"},
         {"--wait-while-busy"},
         false,
         0,
         true,
         "a status read waits while the flash is busy"},
        {"sparse",
         {"--fast"},
         {},
         true,
         0,
         true,
         "a quarter of the pages used, blank ones skipped"},
        {"fast-115200",
         {"--fast", "--baud", "115200"},
         {},
         false,
         115200,
         true,
         "programming at 115200 baud"},
        {"fast-usb16",
         {"--fast"},
         {"--usb-latency", "16"},
         false,
         0,
         false,
         "a USB adapter's 16 ms latency timer on the replies"},
        {"read", {"--fast"}, {}, false, 0, true, "the flash read into a system file", true},
        {"backup",
         {"--fast", "--backup"},
         {},
         false,
         0,
         true,
         "fast, every flash block kept before the erase (against fast: its cost)"},
    };
    return variants;
}

// qzsim's default busy time of a QZ6/QZ8 write frame, ms.
constexpr double kWriteFrameBusyMs = 2;

// The bytes per second the protocol allows at `baud`: what each step must carry both ways on
// the line, plus the controller's busy time (a page's program time of the flash timing profile).
// Boot mode: a page frame (259 bytes), the status read and its two status bytes per 256 bytes.
// Handshake: a poll (3 bytes) and its answer, a write frame (135 bytes) and its acknowledge per
// 128 bytes. A read: the page read frame (3 bytes) and the page (256 bytes) per 256 bytes.
double ProtocolLimit(const Case& c, int baud, sim::FlashTiming timing, bool reads = false) {
    if (reads) return 256.0 / ((3.0 + 256.0) * c.BitsPerByte / baud);
    const bool boot = c.Sample.SeriesCode != 3;
    const double lineBytes = boot ? 259 + 1 + 2 : 3 + 1 + 135 + 1;
    const double dataBytes = boot ? 256 : 128;
    const double busyMs = boot ? sim::FlashTimingOf(timing).ProgramMs : kWriteFrameBusyMs;
    const double stepS = lineBytes * c.BitsPerByte / baud + busyMs / 1000;
    return dataBytes / stepS;
}

struct Outcome {
    bool Finished = false;
    int ExitCode = -1;
    double TotalS = 0;
    double ProgrammingS = 0;  // from the first "Writing Address" line to the end
    double CpuS = 0;
    long PeakKiB = 0;
    std::string LastLines;
    int ReSends = 0;  // time-outs that sent a frame again
    // Boot mode: the status reads qzsim answered before and after the first page, and the pages
    // and blocks.
    long StatusReads = 0;
    long ProgrammingReads = 0;
    long Pages = 0;
    long Blocks = 0;
};

// The number after `label` in `text`, 0 when it is not there.
long NumberAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + label.size());
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    if (what.empty()) return 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

Case CaseFor(const std::string& series) {
    for (const samples::SampleJob& sample : samples::DemoSamples()) {
        if (sample.SeriesText != series) continue;
        const std::int64_t length = sample.DownloadLength();
        // The rate and the frame length depend on the series code; the default branch serves the
        // handshake link with its 11 bits per byte.
        switch (sample.SeriesCode) {
            case 1:
                return {series, sample, 57600, 10, length};
            case 2:
            case 4:
                // The fixed area adds 4096 bytes to the sample's own length, so a length of 65536
                // counts as 69632.
                return {series, sample, 38400, 10, length + 0x1000};
            default:
                return {series, sample, 57600, 11, length};
        }
    }
    // main turns this into a message and exit code 2 before any run has begun.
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
    // Steps back one line break per round, lines + 1 times, because the break that ends the text
    // uses up the first round. With "a\nb\nc\n" and 2 lines, at goes 5, 3, 1, and what follows is
    // "b\nc\n". A text without a final break gives one line more.
    for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    // No further break was found, so the text has no more lines than were asked for and is
    // returned whole.
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Downloads to `controllers` simulated controllers at once: one qzdown with a --device per
// controller when there is more than one.
Outcome Run(const Case& c, const Variant& v, const std::filesystem::path& bin,
            const std::filesystem::path& work, const std::vector<std::string>& simOptions,
            int controllers = 1, const std::vector<std::string>& timingOptions = {}) {
    Outcome o;
    const std::string tag = c.Series + "-" + v.Name;
    const auto folder = work / ("program-" + tag);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bin / "qzdown", folder / "qzdown",
                               std::filesystem::copy_options::overwrite_existing);
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile})
        std::filesystem::copy_file(bin / std::string(name), folder / std::string(name),
                                   std::filesystem::copy_options::overwrite_existing);
    const auto link = work / ("tty-" + tag);
    {
        std::ofstream(folder / std::string(kSettingsFileName), std::ios::binary)
            << samples::DemoSettingsText(link.string());
    }
    const auto file = work / (tag + ".sys");
    samples::WriteFile(file, v.Sparse ? samples::BuildSparseSystemFile(c.Sample)
                                      : samples::BuildSystemFile(c.Sample));

    std::vector<tools::ChildProcess> sims(static_cast<std::size_t>(controllers));
    std::vector<std::string> toolArgs = {(folder / "qzdown").string(), file.string()};
    toolArgs.insert(toolArgs.end(), v.ToolOptions.begin(), v.ToolOptions.end());
    if (v.Reads)
        toolArgs.insert(toolArgs.end(), {"--read-flash", (work / (tag + "-read.sys")).string()});
    const std::string timedFrom = v.Reads ? "PLC identity" : "Writing Address";
    for (int i = 0; i < controllers; ++i) {
        std::string name = tag;
        if (i > 0) name.append("-").append(std::to_string(i + 1));
        const auto simLink = i == 0 ? link : work / ("tty-" + name);
        std::vector<std::string> simArgs = {(bin / "qzsim").string(), "--series", c.Series,
                                            "--link", simLink.string()};
        if (c.Sample.SeriesCode != 3) {
            // A controller that was downloaded before: the normal download's whole road.
            simArgs.push_back("--id-code");
            simArgs.push_back(samples::IdCodeText(samples::kDemoIdCode));
            simArgs.insert(simArgs.end(), timingOptions.begin(), timingOptions.end());
        }
        simArgs.insert(simArgs.end(), v.SimOptions.begin(), v.SimOptions.end());
        simArgs.insert(simArgs.end(), simOptions.begin(), simOptions.end());
        tools::ChildProcess& sim = sims[static_cast<std::size_t>(i)];
        if (!sim.Start(simArgs, work / ("sim-" + name + ".out"), work / ("sim-" + name + ".err")) ||
            !tools::WaitForPath(simLink, 10s)) {
            o.LastLines = "qzsim did not start: " + sim.Error();
            return o;
        }
        if (controllers > 1) toolArgs.insert(toolArgs.end(), {"--device", simLink.string()});
    }

    tools::ChildProcess tool;
    if (!tool.StartPiped(toolArgs, work / ("qzdown-" + tag + ".err"))) {
        o.LastLines = tool.Error();
        return o;
    }
    const auto start = Clock::now();
    std::optional<Clock::time_point> programming;
    std::string out;
    while (auto chunk = tool.ReadOutput(200ms)) {
        out += *chunk;
        if (!programming && out.find(timedFrom) != std::string::npos) programming = Clock::now();
        if (Clock::now() - start > 15min) break;
    }
    const tools::ChildResult r = tool.Wait(10s);
    const auto end = Clock::now();
    for (tools::ChildProcess& sim : sims) sim.Signal(SIGTERM);
    for (tools::ChildProcess& sim : sims) (void)sim.Wait(10s);

    o.Finished = r.Exited && r.ExitCode == 0;
    o.ExitCode = r.ExitCode;
    o.TotalS = std::chrono::duration<double>(end - start).count();
    o.ProgrammingS = programming ? std::chrono::duration<double>(end - *programming).count() : 0;
    o.CpuS = r.CpuSeconds;
    o.PeakKiB = r.PeakMemoryKiB;
    o.LastLines = Tail(out, 3);
    // The re-send line in either language, as qzdown logged it.
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile})
        o.ReSends +=
            CountOf(out, Language(folder, std::string(name)).ReadLanguage("FRMMAIN", "ReWaite"));
    // qzsim's last line: "... blocks erased [1,2,...], pages programmed N, status reads M (busy
    // K, while programming P)".
    std::ifstream simErr(work / ("sim-" + tag + ".err"));
    const std::string summary((std::istreambuf_iterator<char>(simErr)),
                              std::istreambuf_iterator<char>());
    o.Pages = NumberAfter(summary, "pages programmed ");
    o.StatusReads = NumberAfter(summary, "status reads ");
    o.ProgrammingReads = NumberAfter(summary, "while programming ");
    if (const std::size_t at = summary.find("blocks erased ["); at != std::string::npos) {
        const std::string list = summary.substr(at, summary.find(']', at) - at);
        o.Blocks = list.size() > 15 ? CountOf(list, ",") + 1 : 0;
    }
    return o;
}

// Empty parts are dropped: "QZ1,,QZ2," gives QZ1 and QZ2, and "," gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Every case once with one controller and once with `count` at once: the time against one
// alone and the CPU time qzdown took per controller. The number of cases that did not finish.
int RunParallel(const std::vector<Case>& cases, const Variant& v, int count,
                const std::filesystem::path& bin, const std::filesystem::path& work,
                const std::vector<std::string>& simOptions) {
    std::printf(
        "| Series | Case | Controllers | Total s | One alone s | Against one | qzdown CPU s "
        "| CPU per controller, share of a core | Result |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const Case& c : cases) {
        std::fflush(stdout);
        // The same series and variant with one controller is the base that the second run is
        // measured against.
        const Outcome one = Run(c, v, bin, work, simOptions);
        const Outcome many = Run(c, v, bin, work, simOptions, count);
        const bool finished = one.Finished && many.Finished;
        // When both runs failed, the exit code shown is that of the run with one controller; the
        // log printed below is chosen the same way.
        const std::string result =
            finished ? "finished"
                     : "exit " + std::to_string(one.Finished ? many.ExitCode : one.ExitCode);
        // Example: 24 s for 4 controllers against 20 s for one gives 1.20. If qzdown used 2.4 s of
        // CPU in those 24 s, each controller took 2.4 / (24 * 4), or 2.5 % of a core.
        std::printf("| %s | %s | %d | %.1f | %.1f | %.2f | %.2f | %.2f %% | %s |\n",
                    c.Series.c_str(), v.Name.c_str(), count, many.TotalS, one.TotalS,
                    one.TotalS > 0 ? many.TotalS / one.TotalS : 0, many.CpuS,
                    many.TotalS > 0 ? 100.0 * many.CpuS / (many.TotalS * count) : 0,
                    result.c_str());
        // A series counts as one failure even when both of its runs failed.
        if (!finished) {
            ++failures;
            std::fprintf(stderr, "qzbench: %s did not finish; the log ended:\n%s\n",
                         c.Series.c_str(), (one.Finished ? many : one).LastLines.c_str());
        }
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> series = {"QZ1", "QZ2", "QZ6"};
    std::vector<std::string> caseNames;
    for (const Variant& v : Variants()) caseNames.push_back(v.Name);
    std::optional<std::filesystem::path> keep;
    std::vector<std::string> simOptions;
    int parallel = 0;
    sim::FlashTiming timing = sim::FlashTiming::Fast;
    std::string timingName = "fast";
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Times whole downloads of 64 KiB sample files from qzdown to qzsim over a\n"
        "pseudo-terminal, classic and fast for each series, and prints a table.\n"
        "qzdown, qzsim and the language files come from qzbench's own folder.");
    const QCommandLineOption seriesOption("series", "The series to time (default QZ1,QZ2,QZ6).",
                                          "QZ1,QZ2,...");
    const QCommandLineOption casesOption("cases", "The cases to time (default all, see below).",
                                         "NAME,...");
    const QCommandLineOption simOption(
        "sim-option",
        "One more option for every qzsim (\"--program-busy=0\"); may repeat. The protocol "
        "limit assumes qzsim's default busy times all the same.",
        "OPTION");
    const QCommandLineOption keepOption("keep", "Keep the files of every run in DIR.", "DIR");
    const QCommandLineOption parallelOption(
        "parallel",
        "Time every series once with one controller and once with N (1 to 64) at once "
        "instead, in the first of the chosen cases.",
        "N");
    const QCommandLineOption timingOption(
        "timing",
        "The flash timing profile of every QZ1/QZ2/QZ4 qzsim (qzsim --timing; default fast). "
        "The protocol limit takes its page program time.",
        "fast|typical|worst");
    const QCommandLineOption helpOption(QStringList{"h", "help"}, "Show this help.");
    const QCommandLineOption versionOption("version", "Show the program's version.");
    for (const QCommandLineOption& o : {seriesOption, casesOption, simOption, keepOption,
                                        parallelOption, timingOption, helpOption, versionOption})
        parser.addOption(o);
    const auto helpText = [&parser] {
        // The parser's first line names the program as it was started.
        QString text = parser.helpText();
        std::string out = "Usage: qzbench [options]\n\n" +
                          text.mid(text.indexOf('\n') + 1).toStdString() + "\nCases:\n";
        for (const Variant& v : Variants())
            out += "  " + v.Name + std::string(13 - v.Name.size(), ' ') + v.What +
                   (v.BootModeOnly ? " (QZ1, QZ2, QZ4)" : "") + "\n";
        return out;
    };
    const auto usage = [&](const std::string& error) {
        std::cerr << "qzbench: " << error << "\n" << helpText();
        return 2;
    };
    QStringList arguments;
    // Latin-1 keeps every byte of a path as it is (see ToArgument below).
    for (int i = 0; i < argc; ++i) arguments << QString::fromLatin1(argv[i]);
    const auto ToArgument = [](const QString& text) { return text.toLatin1().toStdString(); };
    if (!parser.parse(arguments)) return usage(parser.errorText().toStdString());
    if (parser.isSet(helpOption)) {
        std::cout << helpText();
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::cout << "qzbench " << QZ_TOOL_VERSION << "\n";
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage("unexpected argument '" + parser.positionalArguments().front().toStdString() +
                     "'");
    if (parser.isSet(seriesOption)) series = SplitList(parser.value(seriesOption).toStdString());
    if (parser.isSet(casesOption)) caseNames = SplitList(parser.value(casesOption).toStdString());
    for (const QString& option : parser.values(simOption)) simOptions.push_back(ToArgument(option));
    if (parser.isSet(keepOption)) keep = ToArgument(parser.value(keepOption));
    if (parser.isSet(timingOption)) {
        timingName = parser.value(timingOption).toStdString();
        const std::optional<sim::FlashTiming> named = sim::FlashTimingNamed(timingName);
        if (!named) return usage("no flash timing " + timingName);
        timing = *named;
    }
    if (parser.isSet(parallelOption)) {
        bool number = false;
        parallel = parser.value(parallelOption).toInt(&number);
        if (!number || parallel < 1 || parallel > 64) {
            std::cerr << "qzbench: --parallel takes 1 to 64 controllers\n";
            return 2;
        }
    }
    std::vector<Case> cases;
    std::vector<Variant> variants;
    try {
        for (const std::string& s : series) cases.push_back(CaseFor(s));
    } catch (const std::exception& e) {
        std::cerr << "qzbench: " << e.what() << "\n";
        return 2;
    }
    for (const std::string& name : caseNames) {
        const auto found = std::find_if(Variants().begin(), Variants().end(),
                                        [&](const Variant& v) { return v.Name == name; });
        if (found == Variants().end()) {
            return usage("no case " + name);
        }
        variants.push_back(*found);
    }

    if (variants.empty()) return usage("no case given");

    const auto bin = tools::ExecutableFolder();
    const auto work = keep ? *keep : MakeTempDir();
    std::filesystem::create_directories(work);
    // The identity journal and the backups of the runs stay with the runs' other files.
    ::setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);

    int failures = 0;
    if (parallel > 0) {
        failures = RunParallel(cases, variants.front(), parallel, bin, work, simOptions);
        cases.clear();
    } else {
        std::printf("Flash timing: %s\n\n", timingName.c_str());
        std::printf(
            "| Series | Case | Line | Bytes | Total s | Programming s | Bytes/s | Protocol limit "
            "B/s "
            "| Share of limit | Share of line | Speed-up | Re-sends | Status reads per page "
            "| Status reads per block | qzdown CPU s | CPU s per 64 KiB | qzdown peak RSS KiB "
            "| Result |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    }
    for (const Case& c : cases) {
        std::optional<double> classicRate;
        for (const Variant& v : variants) {
            if (v.BootModeOnly && c.Sample.SeriesCode == 3) continue;
            std::fflush(stdout);
            const std::vector<std::string> timingOptions = {"--timing", timingName};
            const Outcome o = Run(c, v, bin, work, simOptions, 1, timingOptions);
            const int baud = v.Baud != 0 ? v.Baud : c.Baud;
            const double line = static_cast<double>(baud) / c.BitsPerByte;
            const double limit = ProtocolLimit(c, baud, timing, v.Reads);
            // The sparse image counts every byte of its range, sent or skipped.
            const double rate =
                o.ProgrammingS > 0 ? static_cast<double>(c.Bytes) / o.ProgrammingS : 0;
            if (v.Name == "classic" && o.Finished) classicRate = rate;
            const std::string speedUp = classicRate && *classicRate > 0 && v.Name != "classic"
                                            ? std::to_string(rate / *classicRate).substr(0, 4)
                                            : std::string("-");
            const std::string result =
                o.Finished ? "finished" : "exit " + std::to_string(o.ExitCode);
            // The status reads from the first page on, per page; those before it (the first
            // ones, the erase's), per block.
            const auto per = [](long reads, long count) {
                if (count <= 0) return std::string("-");
                char text[32];
                std::snprintf(text, sizeof text, "%.2f",
                              static_cast<double>(reads) / static_cast<double>(count));
                return std::string(text);
            };
            const std::string readsPerPage = per(o.ProgrammingReads, o.Pages);
            const std::string readsPerBlock = per(o.StatusReads - o.ProgrammingReads, o.Blocks);
            std::printf(
                "| %s | %s | %d baud, %d bits/byte | %lld | %.1f | %.1f | %.0f | %.0f | %.2f | "
                "%.2f | %s | %d | %s | %s | %.2f | %.2f | %ld | %s |\n",
                c.Series.c_str(), v.Name.c_str(), baud, c.BitsPerByte,
                static_cast<long long>(c.Bytes), o.TotalS, o.ProgrammingS, rate, limit,
                rate / limit, rate / line, speedUp.c_str(), o.ReSends, readsPerPage.c_str(),
                readsPerBlock.c_str(), o.CpuS, o.CpuS * 65536.0 / static_cast<double>(c.Bytes),
                o.PeakKiB, result.c_str());
            if (!o.Finished) {
                ++failures;
                std::fprintf(stderr, "qzbench: %s %s did not finish; the log ended:\n%s\n",
                             c.Series.c_str(), v.Name.c_str(), o.LastLines.c_str());
            }
        }
    }
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    return failures == 0 ? 0 : 1;
}
