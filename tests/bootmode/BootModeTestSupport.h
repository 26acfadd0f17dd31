// What the boot-mode tests share: system images with a correct ID page, the jobs that download
// them, a run of the link against the simulated boot firmware, and the checks of what ended up
// in the controller's flash.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bootmode/BootModeLink.h"
#include "config/Text.h"
#include "job/IdCheck.h"
#include "sim/BootSim.h"
#include "support/BootFlash.h"
#include "support/Harness.h"

namespace qz::test {

inline const std::string kNl(kCrLf);

// The installation's expected code, as the settings file holds it and as bytes.
inline const std::string kExpectedIdText = "5A3C96E1F00F42";
inline constexpr IdCode kExpectedId = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x0F, 0x42};
// A factory code as [ID] ID1 to ID7 give it.
inline const std::string kFactoryKeys =
    "ID1=A1\r\nID2=b2\r\nID3=C3\r\nID4=04\r\nID5=5\r\nID6=E6\r\nID7=F7\r\n";
inline constexpr IdCode kFactoryId = {0xA1, 0xB2, 0xC3, 0x04, 0x05, 0xE6, 0xF7};

inline std::string SettingsWithId(const std::string& extraIdKeys = "") {
    return "[ID]\r\nExpectedIdCode=" + kExpectedIdText + "\r\n" + extraIdKeys;
}

// The download values of a job and the length of its system file.
struct ImageJob {
    std::uint8_t Series = 1;
    std::int32_t PlcAddress = 0;
    std::int32_t FileStart = 0;
    std::int32_t FileEnd = 0;
    std::size_t FileLength = 0;
    std::uint8_t FileLowVer = 2;
    std::uint8_t FileHighVer = 5;
};

// QZ1: the main area 0xC000 to 0x101FF (66 pages) holds the ID page 0xFF00 and the identity
// bytes at 0x10004.
inline ImageJob QZ1Job() {
    return {1, 0xC000, 0xC000, 0x101FF, 0x10200, 2, 5};
}
// QZ2, QZ4: a 1 MiB image; the main area 0xFE000 to 0xFFFFF (32 pages) holds the identity page
// 0xFE000 and the ID page 0xFFF00, the fixed area 0xF000 to 0xFFFF comes first.
inline ImageJob QZ24Job(std::uint8_t series) {
    return {series, 0xFE000, 0xFE000, 0xFFFFF, 0x100000, 2, 5};
}

// A system image in which no two neighbouring bytes are equal (a pair written the wrong way
// round shows), with `code` at the ID positions of the ID page as the job maps it.
inline Bytes MakeSystemImage(const ImageJob& job, const IdCode& code = kExpectedId) {
    Bytes image(job.FileLength);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 3 + (i >> 16)) & 0xFF);
    }
    const std::int64_t base = job.Series == 1 ? kIdPageSeries1 : kIdPageSeries24;
    const std::int64_t page = base - job.PlcAddress + job.FileStart;
    for (std::size_t i = 0; i < code.size(); ++i) {
        // The file keeps each 16-bit word with its two bytes exchanged.
        const std::int64_t at = page + (kIdCodePositions[i] ^ 1);
        if (at >= 0 && static_cast<std::size_t>(at) < image.size()) image[at] = code[i];
    }
    return image;
}

// The simulated controller and the harness around the download control.
struct BootRun {
    explicit BootRun(std::uint8_t series, const std::string& settings = SettingsWithId(),
                     sim::BootSimOptions options = {})
        : sim(series, std::move(options)), h(&sim, settings) {}

    // The link of the run; only after Start.
    const BootModeLink& link() const {
        return dynamic_cast<const BootModeLink&>(*h.control.engine());
    }

    // Sets the job and writes its system file.
    void UseJob(const ImageJob& job, std::int32_t downMode, const Bytes& fileBytes) {
        Job& j = h.session.job;
        j.SeriesCode = job.Series;
        j.PlcAddress = job.PlcAddress;
        j.FileStartAddress = job.FileStart;
        j.FileEndAddress = job.FileEnd;
        j.FileLowVer = job.FileLowVer;
        j.FileHighVer = job.FileHighVer;
        j.DownMode = downMode;
        image = fileBytes;
        path = h.SystemFile(image);
    }
    void UseJob(const ImageJob& job, std::int32_t downMode) {
        UseJob(job, downMode, MakeSystemImage(job));
    }

    // Starts the run; the messages of the link are those from here on.
    void Start() {
        h.control.Start();
        from = h.messages.size();
    }
    // Starts the run and ticks it to its end; false when it did not end.
    bool Run(int maxTicks = 20000) {
        Start();
        return h.RunUntilStopped(maxTicks);
    }
    // Ticks until the link is in `state` (or the run ends).
    void RunUntilState(BootModeLink::State state, int maxTicks = 20000) {
        for (int i = 0; i < maxTicks && h.control.Running() && link().state() != state; ++i)
            h.TickOnce();
        // The frames of the state are out once a pause on the way is over.
        h.EndPause();
    }

    std::string Log() const { return h.LogFrom(from); }
    const FrmMainTexts& t() const { return h.session.frmMain; }

    // Writes whose first byte is `command`.
    std::vector<Bytes> WritesStartingWith(std::uint8_t command) const {
        std::vector<Bytes> found;
        for (const Bytes& w : h.port.Writes()) {
            if (!w.empty() && w[0] == command) found.push_back(w);
        }
        return found;
    }

    sim::BootSim sim;
    Harness h;
    Bytes image;
    std::filesystem::path path;
    std::size_t from = 0;
};

// The log line of one page program frame.
inline std::string WritingLine(std::uint32_t page) {
    return "Writing Address :0x" + Hex(page) + "……0x" + Hex(page + 255) + kNl;
}

inline std::string ErasedLines(int blocks) {
    std::string lines;
    for (int b = 1; b <= blocks; ++b) lines += "Erased block " + Dec(b) + kNl;
    return lines;
}

inline std::string WritingLines(std::uint32_t first, std::uint32_t length) {
    std::string lines;
    for (std::uint32_t page = first; page < first + length; page += 256) lines += WritingLine(page);
    return lines;
}

// The run plan of a boot-mode job, with the expected and the factory code of the tests.
inline RunPlan BootPlan(const ImageJob& job, DownloadMode mode) {
    RunPlan plan;
    plan.series = static_cast<Series>(job.Series);
    plan.mode = mode;
    plan.PlcAddress = job.PlcAddress;
    plan.FileStartAddress = job.FileStart;
    plan.FileEndAddress = job.FileEnd;
    plan.FileLowVer = job.FileLowVer;
    plan.FileHighVer = job.FileHighVer;
    plan.DownloadFileName = "image.sys";
    plan.StartLine = {9600, 'N', 8, 1};
    plan.ExpectedIdCode = kExpectedId;
    plan.FactoryCode = kFactoryId;
    return plan;
}

// The flash holds file bytes [fileStart, fileStart + length) at [flashStart, ...) with every
// pair exchanged back; reports the first wrong address.
inline ::testing::AssertionResult HoldsArea(const sim::BootSim& sim, const Bytes& file,
                                            std::uint32_t flashStart, std::uint32_t fileStart,
                                            std::uint32_t length) {
    const std::optional<std::uint32_t> wrong =
        FirstWrongFlashByte(sim, file, flashStart, fileStart, length);
    if (!wrong) return ::testing::AssertionSuccess();
    const std::uint32_t fileAt = fileStart + ((*wrong - flashStart) ^ 1u);
    return ::testing::AssertionFailure()
           << "flash 0x" << Hex(*wrong) << " holds 0x" << Hex(sim.Flash()[*wrong])
           << ", expected 0x"
           << Hex(fileAt < fileStart + length ? file[fileAt] : std::uint8_t{0xFF})
           << " (file offset 0x" << Hex(fileAt) << ")";
}

}  // namespace qz::test
