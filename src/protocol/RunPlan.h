// Everything a download run needs to know, resolved from the settings and the job before the run
// starts and never changed while it goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IdCode.h"
#include "LineSettings.h"
#include "config/Series.h"

namespace qz {

// The normal download presents the installation's expected code and writes the identity bytes
// back; the factory download presents the factory code [ID] ID1 to ID7.
enum class DownloadMode { Normal, Factory };

constexpr bool IsBootMode(Series series) {
    return series != Series::QZ68;
}

// The eight identity bytes of a controller, in the order of its identity page.
using IdentityBytes = std::array<std::uint8_t, 8>;

// A download of this controller that was cut off after its erase, as the identity journal keeps
// it: when it ran and what it read before the erase.
struct InterruptedRun {
    std::string RunId;
    std::string TimeUtc;
    std::string Outcome;  // how it ended ("stopped", "port_lost", ...); empty when it was cut off
    IdentityBytes Identity{};
    std::optional<std::uint8_t> HwVersionLow;
    std::optional<std::uint8_t> HwVersionHigh;
};

// "run ID of TIME, identity HEX, cut off" (or how it ended), as the log and qzdown name a run.
inline std::string DescribeInterruptedRun(const InterruptedRun& run) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string identity;
    for (const std::uint8_t b : run.Identity) {
        identity += kDigits[b >> 4];
        identity += kDigits[b & 0x0F];
    }
    return "run " + run.RunId + " of " + run.TimeUtc + ", identity " + identity + ", " +
           (run.Outcome.empty() ? std::string("cut off") : run.Outcome);
}

struct RunPlan {
    Series series = Series::QZ1;
    DownloadMode mode = DownloadMode::Normal;
    std::int32_t PlcAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
    std::uint8_t FileLowVer = 0;
    std::uint8_t FileHighVer = 0;
    std::string DownloadFileName;
    std::uint8_t ComPort = 0;
    std::string Device;  // the device that port ComPort opens
    // The line at the start of the run: "9600,N,8,1" for boot mode, "57600,E,8,1" for series 3.
    LineSettings StartLine;
    // [ID] ExpectedIdCode; nothing when it is missing or malformed.
    std::optional<IdCode> ExpectedIdCode;
    // [ID] ID1 to ID7 (a missing key reads as the byte 0x01); nothing when a key holds no
    // hexadecimal byte, and FactoryKeyInvalid then names the first such key.
    std::optional<IdCode> FactoryCode;
    std::string FactoryKeyInvalid;
    // The fast schedule: each reply judged as soon as it is complete, the next frame at once.
    bool FastLink = false;
    // Boot mode: every programmed page read back and compared after the last one.
    bool Verify = false;
    // Boot mode, fast schedule: the line rate asked for instead of the series' own (115200), 0
    // for the series' own rate.
    int BootRate = 0;
    // Boot mode, normal download: the journal's unfinished runs of this device (began erasing,
    // did not finish), newest first, looked up before the start.
    std::vector<InterruptedRun> Unfinished;
    // Older unfinished runs of the device that kept the same identity as one in Unfinished.
    std::vector<InterruptedRun> SameIdentityRuns;
    // The one of them this run continues: the only one, or the one whose identity was given.
    std::optional<InterruptedRun> Interrupted;
    // The device's latest run that began erasing finished: a blank page is not its doing.
    bool LastRunFinished = false;
    // Continue the Interrupted run: its identity and hardware version stand in for the pages
    // that now read blank.
    bool Resume = false;
    // The identity to put in when the controller's identity is gone (the operator's own, from a
    // run record); it goes before the journal's.
    std::optional<IdentityBytes> IdentityOverride;
    // Normal download: the identity for a new controller, one whose identity page reads blank
    // (or whose ID area is erased) without a cut-off run of the device; the version check is
    // made as always.
    std::optional<IdentityBytes> NewIdentity;
    // The run under which a released job's identity store records this run's identity; empty
    // without an identity source.
    std::string IdentityReservation;
    // A look at the controller (its versions, its flash, the connection check): nothing is
    // written, and the run is no download of the station's books.
    bool ReadsOnly = false;

    std::uint8_t SeriesCode() const { return static_cast<std::uint8_t>(series); }
    // The bytes to download: FileEndAddress - FileStartAddress + 1.
    std::int32_t DownloadLength() const {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(FileEndAddress) -
                                         FileStartAddress + 1);
    }
};

}  // namespace qz
