// qzsim: a simulated QZ controller on a pseudo-terminal, for running the real tool (qzdown or
// the window) against it without hardware. It prints the device the tool is to open and, with
// --link, also makes a symbolic link to it; it serves one controller until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Controllers.h"
#include "LineTiming.h"
#include "PseudoTerminal.h"
#include "UsbAdapter.h"
#include "config/Text.h"
#include "sim/LineFaults.h"

namespace {

using namespace qz;
using namespace qz::sim;

volatile std::sig_atomic_t gPowerCycle = 0;

void OnPowerCycle(int) {
    gPowerCycle = 1;
}

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
    sa.sa_handler = OnPowerCycle;
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::int64_t NowUs() {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

std::string HexBytes(const Bytes& data, std::size_t max = 24) {
    std::string text;
    for (std::size_t i = 0; i < data.size() && i < max; ++i) {
        const std::string h = Hex(data[i]);
        if (i) text += ' ';
        if (h.size() == 1) text += '0';
        text += h;
    }
    if (data.size() > max) text += " ... (" + std::to_string(data.size()) + " bytes)";
    return text;
}

// Bytes on the line, one line of text per burst: a burst ends when the direction or the line
// settings change or the line has been quiet for a while.
class Tracer {
  public:
    explicit Tracer(bool on) : on_(on) {}
    ~Tracer() { Flush(); }

    void Add(std::int64_t us, const char* direction, const LineSettings& line, const Bytes& data) {
        if (!on_ || data.empty()) return;
        if (!bytes_.empty() &&
            (direction != direction_ || !(line == line_) || us - lastUs_ > kQuietUs))
            Flush();
        if (bytes_.empty()) {
            firstUs_ = us;
            direction_ = direction;
            line_ = line;
        }
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        lastUs_ = us;
    }

    // A burst that has been quiet long enough is written out.
    void Idle(std::int64_t us) {
        if (!bytes_.empty() && us - lastUs_ > kQuietUs) Flush();
    }

  private:
    static constexpr std::int64_t kQuietUs = 3000;

    void Flush() {
        if (bytes_.empty()) return;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%10.3f", static_cast<double>(firstUs_) / 1000.0);
        std::cerr << stamp << " ms " << direction_ << " " << line_.ToString() << "  "
                  << HexBytes(bytes_) << "\n";
        bytes_.clear();
    }

    bool on_;
    Bytes bytes_;
    const char* direction_ = "";
    LineSettings line_;
    std::int64_t firstUs_ = 0;
    std::int64_t lastUs_ = 0;
};

// The link at `path` to `target`; an old symbolic link there is replaced, anything else is not
// touched.
bool MakeLink(const std::filesystem::path& path, const std::string& target, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::remove(path, ec);
    } else if (std::filesystem::exists(path, ec)) {
        error = path.string() + " exists and is not a symbolic link";
        return false;
    }
    std::filesystem::create_symlink(target, path, ec);
    if (ec) {
        error = "cannot make the link " + path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Removes the link only while it still points to our device: another simulator may have taken
// the name since.
void RemoveLink(const std::filesystem::path& path, const std::string& target) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec) && std::filesystem::read_symlink(path, ec) == target)
        std::filesystem::remove(path, ec);
}

bool DumpFlash(const std::filesystem::path& path, const Bytes& memory) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(memory.data()),
              static_cast<std::streamsize>(memory.size()));
    return static_cast<bool>(out.flush());
}

// How often the loop looks for an exclusive flag that a killed tool left behind.
constexpr std::int64_t kExclusiveCheckUs = 10'000;

const char* kUsage = "Usage: qzsim --series QZ1|QZ2|QZ4|QZ6|QZ8 [options]\n";

const char* kDescription =
    "\n"
    "A simulated controller on a pseudo-terminal. Prints the device that the tool\n"
    "is to open, then serves until SIGINT or SIGTERM. The line runs at the baud\n"
    "rate the tool sets: bytes take their character time on it (10 bits, 11 with\n"
    "parity) both ways, and bytes sent at a rate the controller does not listen at\n"
    "are garbage to it. A pseudo-terminal carries no parity, so the controller's\n"
    "own parity is taken (even for QZ6/QZ8, none for the others). SIGUSR1 switches\n"
    "a QZ1, QZ2 or QZ4 off and on: back to 9600 baud, waiting for sync bytes.\n"
    "\n"
    "Exit status: 0 after a stop by signal, 1 when the pseudo-terminal, the link or\n"
    "the flash dump cannot be made, 2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
    ControllerSetup setup;
    std::string linkPath;
    std::string dumpPath;
    bool trace = false;
    bool help = false;
    bool version = false;

    std::vector<OptionGroup> groups = {{
        "General",
        {
            {"--series", "QZ1|QZ2|QZ4|QZ6|QZ8", "the controller to play",
             [&](const std::string& v) {
                 setup.Series = v;
                 return true;
             }},
            {"--link", "PATH", "also make a symbolic link PATH to the device (removed at the end)",
             [&](const std::string& v) {
                 linkPath = v;
                 return !v.empty();
             }},
            {"--dump-flash", "FILE",
             "write the simulated memory, from address 0, to FILE at the end",
             [&](const std::string& v) {
                 dumpPath = v;
                 return !v.empty();
             }},
            {"--trace", "", "print every byte on the line to standard error",
             [&](const std::string&) { return trace = true; }},
            {"--help", "", "this text", [&](const std::string&) { return help = true; }},
            {"--version", "", "the program's version",
             [&](const std::string&) { return version = true; }},
        },
    }};
    for (OptionGroup& g : ControllerOptions(setup)) groups.push_back(std::move(g));
    // Faults of the line itself, around whichever controller.
    LineFaultOptions lineFaults;
    groups.push_back(
        {"Line",
         {
             {"--echo", "", "the line gives back every byte the tool sends (local echo)",
              [&](const std::string&) { return lineFaults.Echo = true; }},
             {"--noise-baud", "BAUD",
              "another device sends a short text every 100 ms at BAUD: garbage at "
              "any other rate",
              [&](const std::string& v) {
                  const int baud = std::atoi(v.c_str());
                  if (baud < 50 || baud > 4000000) return false;
                  lineFaults.NoiseBaud = baud;
                  return true;
              }},
             {"--no-controller", "", "nothing behind the line but its faults",
              [&](const std::string&) { return lineFaults.NoController = true; }},
         }});

    const std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<UsedOption> used;
    if (std::string error = ApplyOptions(groups, args, &used); !error.empty()) {
        std::cerr << "qzsim: " << error << "\n" << kUsage << "Try qzsim --help.\n";
        return 2;
    }
    if (help) {
        std::cout << HelpText(std::string(kUsage) + kDescription, groups);
        return 0;
    }
    if (version) {
        std::cout << "qzsim " << QZ_TOOL_VERSION << "\n";
        return 0;
    }
    std::string error;
    std::optional<RunningController> controller = MakeController(setup, error);
    if (!controller) {
        std::cerr << "qzsim: " << error << "\n" << kUsage;
        return 2;
    }
    controller->Controller = WithLineFaults(std::move(controller->Controller), lineFaults);
    // An option of the other firmware would be ignored without a word; say so instead.
    std::string series = setup.Series;
    std::transform(series.begin(), series.end(), series.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::string misfit = CheckOptionsFitSeries(used, series); !misfit.empty()) {
        std::cerr << "qzsim: " << misfit << "\n";
        return 2;
    }

    InstallSignals();
    PseudoTerminal pty;
    if (!pty.Open()) {
        std::cerr << "qzsim: " << pty.ErrorText() << "\n";
        return 1;
    }
    if (!linkPath.empty() && !MakeLink(linkPath, pty.SlavePath(), error)) {
        std::cerr << "qzsim: " << error << "\n";
        return 1;
    }
    std::cout << pty.SlavePath() << std::endl;

    LineTiming timing;
    ControllerClock deviceClock;
    UsbAdapter adapter(std::int64_t{setup.UsbLatencyMs} * 1000, setup.UsbPacketBytes);
    Tracer tracer(trace);
    LineSettings line{9600, controller->Parity, 8, 1};
    std::size_t lostBytes = 0;
    std::int64_t exclusiveCheckUs = 0;
    while (!gStop) {
        if (gPowerCycle) {
            gPowerCycle = 0;
            if (controller->PowerCycle) {
                controller->PowerCycle();
                std::cerr << "qzsim: power cycled" << std::endl;
            }
        }
        if (auto now = pty.Settings(controller->Parity)) line = *now;
        const std::int64_t now = NowUs();
        // A killed tool's exclusive flag would refuse every later tool until a restart.
        if (now - exclusiveCheckUs >= kExclusiveCheckUs) {
            exclusiveCheckUs = now;
            if (pty.ReleaseExclusiveOfGoneTool())
                std::cerr << "qzsim: the tool that held the device exclusively has gone; the "
                             "device is free again"
                          << std::endl;
        }

        SimController& device = *controller->Controller;
        const Bytes in = pty.Read();
        if (!in.empty()) timing.ToolSent(in, line, now);
        for (LineTiming::Delivery& d : timing.ArrivedBy(now)) {
            const auto firstUs =
                d.DoneUs - static_cast<std::int64_t>(d.Data.size() - 1) * CharacterTimeUs(d.Line);
            tracer.Add(firstUs, "tool->sim", d.Line, d.Data);
            device.Receive(d.Data, d.Line, deviceClock.Received(d.DoneUs));
        }
        if (controller->TakeNotes)
            for (const std::string& note : controller->TakeNotes())
                std::cerr << "qzsim: " << note << std::endl;

        // An answer goes on the line at the moment it was due, also when this loop got round to
        // it later: the controller's timing is not the machine's wake-up latency.
        const std::optional<std::int64_t> dueMs = device.NextTransmitMs();
        const Bytes out = device.Transmit(deviceClock.MsAt(now));
        if (!out.empty())
            timing.ControllerSent(out, line, dueMs ? std::min(deviceClock.UsOf(*dueMs), now) : now);
        const Bytes left = timing.LeftBy(now);
        if (!left.empty()) {
            tracer.Add(now, "sim->tool", line, left);
            adapter.FromLine(left, now);
        }
        const Bytes toTool = adapter.ToHostBy(now);
        if (!toTool.empty()) lostBytes += pty.Write(toTool);

        // Wake when the tool's bytes have all arrived, for each byte of an answer that leaves,
        // for the adapter and for the controller's next answer, and at least every millisecond
        // for the controller's other timers.
        std::optional<std::int64_t> answerUs;
        if (const auto next = device.NextTransmitMs(); next && deviceClock.UsOf(*next) > now)
            answerUs = deviceClock.UsOf(*next);
        std::int64_t waitUs = 1000;
        for (auto next :
             {timing.AllArrivedUs(), timing.NextLeftUs(), adapter.NextEventUs(), answerUs})
            if (next) waitUs = std::clamp<std::int64_t>(*next - now, 0, waitUs);
        pollfd pfd{pty.MasterFd(), POLLIN, 0};
        const timespec ts{0, static_cast<long>(waitUs * 1000)};
        ::ppoll(&pfd, 1, &ts, nullptr);
    }

    if (!linkPath.empty()) RemoveLink(linkPath, pty.SlavePath());
    int rc = 0;
    if (!dumpPath.empty() && !DumpFlash(dumpPath, controller->Memory())) {
        std::cerr << "qzsim: cannot write " << dumpPath << "\n";
        rc = 1;
    }
    std::cerr << "qzsim: stopped; " << controller->Summary();
    if (lostBytes) std::cerr << "; " << lostBytes << " bytes lost (the tool did not read)";
    std::cerr << "\n";
    return rc;
}
