// The kinds of run a position makes besides a download: looks at the controller that change
// nothing (inspect, read its flash into a file, compare its flash with the system file, keep its
// flash before a download) and the connection check; their typed results, and the work the core
// does with what the look read (the file written, the pages compared, the backup kept).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/Session.h"
#include "protocol/LinkEngine.h"

namespace qz {

class MemoryImage;
struct DeviceCheck;

enum class RunKind {
    Download,
    Inspect,  // what is on the controller
    Read,     // its flash into a system file
    Compare,  // its flash against the system file
    Backup,   // its flash kept before a download's first erase
    Restore,  // a kept backup downloaded again: the system file is never written
    Doctor,   // the connection check
};

// The kind's name in reports: "download", "inspect", "read", "compare", "backup", "restore",
// "doctor".
const char* RunKindName(RunKind kind);

// A run of a position that is no plain download.
struct RunRequest {
    RunKind Kind = RunKind::Inspect;
    // Read: every block of the model instead of the job's areas.
    bool Whole = false;
    // Read: the system file written; Backup: the folder the backup goes into.
    std::filesystem::path File;
    // Doctor: the root of the system the device is checked on ("/").
    std::filesystem::path SystemRoot = "/";
};

// A record's result of a run that programmed nothing: a look ("inspected", "read", "compared",
// "differs") or the connection check ("doctor"). Such a run is no unit of the counters.
bool IsLookResult(const std::string& result);

// A request of `kind` with nothing else asked.
inline RunRequest RequestOf(RunKind kind) {
    RunRequest request;
    request.Kind = kind;
    return request;
}

struct InspectResult {
    ControllerLook Look;
};

struct ReadResult {
    ControllerLook Look;
    std::filesystem::path File;
    bool Saved = false;
    std::size_t Pages = 0;
};

struct CompareResult {
    ControllerLook Look;
    // The pages (flash addresses) that differ from the system file; none when they agree.
    std::vector<std::int32_t> Differing;
    std::size_t Pages = 0;
    bool Same() const { return Differing.empty(); }
};

struct BackupResult {
    ControllerLook Look;
    // Where the flash was kept and its SHA-256; empty when it could not be kept.
    std::filesystem::path File;
    std::string Sha256;
    bool Kept() const { return !File.empty(); }
};

struct DoctorResult {
    DoctorCause Cause = DoctorCause::NoAnswer;
    // The system's checks of the device passed (its port was opened then, or the open failed).
    bool SystemChecksPassed = false;
};

// The result of a position's last run of a kind other than a download; each empty otherwise.
struct RunResults {
    RunKind Kind = RunKind::Download;
    // The run ended as asked (the look finished, the file was written, the backup kept).
    bool Asked = false;
    std::optional<InspectResult> Inspect;
    std::optional<ReadResult> Read;
    std::optional<CompareResult> Compare;
    std::optional<BackupResult> Backup;
    std::optional<DoctorResult> Doctor;
    // The name of the record's result: "inspected", "read", "compared", "differs", "doctor";
    // empty for the outcome's own name.
    std::string RecordResult;
};

// The pages read as a system file at `path` (written beside it first, then renamed over it),
// with a parameter block for a download again: the job's range, or with `whole` every block at
// its own address. Logs where the file went or why it could not be written.
bool SaveReadFlash(Session& session, const RunPlan& plan,
                   const std::map<std::int32_t, Bytes>& pages, const ControllerLook& look,
                   const std::string& path, bool whole, std::size_t imageLength,
                   bool privateFile = false);

// The pages that differ from the run's snapshot of the system file; logs the verdict.
std::vector<std::int32_t> CompareWithFile(Session& session, const RunPlan& plan,
                                          const std::map<std::int32_t, Bytes>& pages,
                                          const MemoryImage& snapshot);

// `bytes` into a new file at `path` (mode 0600 with `privateFile`), through a temporary file
// beside it, so that a half-written file never stands under the name. Empty on success, else
// why not.
std::string WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool privateFile = false);

// Keeps the pages read in `folder` (made with mode 0700), named by the identity and the time;
// logs where it went and its SHA-256, or why not.
BackupResult KeepBackup(Session& session, const RunPlan& plan,
                        const std::map<std::int32_t, Bytes>& pages, const ControllerLook& look,
                        const std::filesystem::path& folder, std::size_t imageLength);

// The connection check's verdict on the device before its port opens, with what to do, in the
// log; Answers when the device can be opened.
DoctorCause ReportDeviceCheck(const FrmMainTexts& t, const DeviceCheck& check, MessageLog& log);

}  // namespace qz
