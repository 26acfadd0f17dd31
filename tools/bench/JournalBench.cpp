// The identity journal before a start: how long the look-up of a device's unfinished runs takes
// with 100 and with 100,000 runs behind it, and what the one fold of a journal that an older
// version let grow costs. Not a test; run by hand (docs/benchmark.md).
//
//   qzbench-journal [RUNS...]      (default 100 1000 100000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "executor/IdentityJournaling.h"
#include "record/IdentityJournal.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// `runs` finished runs on one device, one unfinished run among them, written as one file.
void WriteJournal(const std::filesystem::path& path, int runs, const std::string& device) {
    std::ofstream out(path, std::ios::trunc);
    for (int i = 0; i < runs; ++i) {
        qz::JournalEntry e;
        e.RunId = "1767300000000-" + std::to_string(1000 + i) + "-0A0B0C0D";
        e.TimeUtc = "2027-01-02T15:00:00.000Z";
        e.Event = qz::kJournalEraseStarted;
        e.Host = "line-3";
        e.Device = device;
        e.ById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K0001-if00-port0";
        e.AdapterSerial = "A10K0001";
        e.Series = "QZ2";
        e.IdentityHex = "0102030405060708";
        e.HwVersionLow = 1;
        e.HwVersionHigh = 1;
        e.FileName = "/srv/line-3/QZ2-firmware-4.2.sys";
        e.FileSha256 = std::string(64, 'a');
        out << qz::JournalEntryJson(e) << '\n';
        if (i == runs / 2) continue;  // the cut-off one
        qz::JournalEntry end;
        end.RunId = e.RunId;
        end.TimeUtc = e.TimeUtc;
        end.Event = qz::kJournalEnded;
        end.Outcome = qz::kJournalFinished;
        end.Erased = true;
        out << qz::JournalEntryJson(end) << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000, 100000};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qzbench-journal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string device = "/dev/ttyUSB0";
    std::printf(
        "| Runs | Journal MB before | First start s (fold) | Journal KB after | Start s, "
        "median of 20 | Unfinished found |\n|---|---|---|---|---|---|\n");
    for (const int runs : counts) {
        const auto journal = dir / ("identities-" + std::to_string(runs) + ".jsonl");
        std::filesystem::remove(qz::JournalArchivePath(journal));
        WriteJournal(journal, runs, device);
        // On the disk, as a journal of earlier runs is: the fold's syncs do not wait for it.
        ::sync();
        const double before = static_cast<double>(std::filesystem::file_size(journal)) / 1e6;
        qz::RunPlan plan;
        plan.series = qz::Series::QZ2;
        plan.Device = device;
        auto t0 = Clock::now();
        qz::AddInterruptedRun(plan, journal);
        const double first = Seconds(t0);
        std::vector<double> times;
        for (int k = 0; k < 20; ++k) {
            t0 = Clock::now();
            qz::AddInterruptedRun(plan, journal);
            times.push_back(Seconds(t0));
        }
        std::sort(times.begin(), times.end());
        std::printf("| %d | %.2f | %.4f | %.1f | %.5f | %zu |\n", runs, before, first,
                    static_cast<double>(std::filesystem::file_size(journal)) / 1e3, times[10],
                    plan.Unfinished.size());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
