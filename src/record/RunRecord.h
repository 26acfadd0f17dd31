// The record of one controller run, for a production line's books: which controller on which
// port got which image, when, and how the run ended. One JSON object per line in a file that
// runs append to. The ID codes a download presents (ExpectedIdCode, the factory code) have no
// place in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/HexNumber.h"
#include "config/Series.h"

namespace qz {

struct RunRecord {
    std::string StartUtc;  // "2026-12-21T13:09:53.120Z"
    std::string EndUtc;
    std::string Host;
    std::string ToolVersion;
    std::string Port;           // "COM2"
    std::string Device;         // the device the run opened
    std::string AdapterSerial;  // the USB adapter's serial number, empty when none
    std::string Series;         // "QZ2", "QZ6/QZ8"
    std::string DownloadMode;   // "normal" or "factory"
    bool Fast = false;
    bool Verify = false;
    std::string FileName;
    std::int64_t FileSize = 0;
    std::string FileSha256;  // 64 lower-case hexadecimal digits
    std::uint32_t PlcAddress = 0;
    std::uint32_t RangeStart = 0;  // the file range downloaded, both ends included
    std::uint32_t RangeEnd = 0;
    std::string Result;       // the outcome's name: "finished", "stopped", "failed"
    std::string LastMessage;  // the run's last log message, without its line end
    double DurationSeconds = 0;
    std::int64_t BytesProgrammed = 0;
    std::int64_t PagesSkipped = 0;
    std::string IdentityHex;  // the controller's identity bytes, empty when not read
    // Where the identity the controller went on with came from: "kept", "drawn", "resumed",
    // "given", "file"; empty when the run did not get as far (and in older records).
    std::string IdentityOrigin;
    // Why the connection does not work, as the connection doctor names it; empty otherwise.
    std::string Cause;
    // The operator's name entered at the station; empty (and not written) when none was.
    std::string Operator;
    // The released job the run was made from; none of these are written without a job name.
    std::string JobName;
    std::string JobVersion;
    std::string JobSha256;  // of the job file
    std::string JobKeyId;   // the signer's key id, empty for an unsigned job
    bool JobSignatureTrusted = false;
    std::string JobTrustedComment;
};

// The record as one line of JSON, without the line end.
std::string RunRecordJson(const RunRecord& record);

// Appends the record and a line end to `path` (created when missing) with one write and an
// fsync, under an exclusive lock of the file, so that every earlier line stays whole. A last
// line without its line end (a writer killed in the middle of its write, a file written by hand)
// is ended first and kept, so this record starts a line of its own. A pipe, a device or a folder
// at the path is refused without waiting. Empty on success, else what went wrong.
std::string AppendRunRecord(const std::filesystem::path& path, const RunRecord& record);

// Writes all of `data` to `fd`; a write that a signal cut short goes on where it stopped.
bool WriteAll(int fd, const std::string& data);

// The same for any one line of JSON (`json` without its line end); `what` names the file in the
// error text ("record file").
std::string AppendJsonLine(const std::filesystem::path& path, const std::string& json,
                           const std::string& what);

// Whether records can be appended to `path`: opens it for appending (creating it when missing)
// and closes it. Empty when they can, else what is wrong; a path that names a pipe, a device or
// a folder is refused at once with the path and what it names.
std::string CheckRunRecordFile(const std::filesystem::path& path);

// The SHA-256 of a file in lower-case hexadecimal digits; nothing when it cannot be read.
std::optional<std::string> FileSha256(const std::filesystem::path& path);
// The SHA-256 of bytes in memory, in the same form.
std::string BytesSha256(const std::vector<std::uint8_t>& bytes);

// A point of time since the epoch, in milliseconds, as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string UtcTimeText(std::int64_t epochMs);
// Today's local calendar day, "YYYY-MM-DD".
std::string LocalToday();

// Milliseconds since the epoch, now.
std::int64_t NowEpochMs();
// This machine's host name; empty when it cannot be had.
std::string HostName();
}  // namespace qz
