// A released production job as the session keeps it while its system file is the open file: the
// parameters it fixes, what names it in the records, and what it replaced of the station's own
// choices. Plain data; the release layer (src/release) reads job files and fills it.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

struct Session;

struct ReleasedJob {
    // What names the release.
    std::string Name;
    std::string Version;
    std::string JobFile;         // the job file's path
    std::string JobSha256;       // of the job file as it was read and its signature checked
    std::string SignerKeyId;     // empty for an unsigned job
    std::string TrustedComment;  // the signature's trusted comment
    bool SignatureTrusted = false;

    // The system file as released.
    std::string SystemFile;  // full path, next to the job file
    std::int64_t SystemFileSize = 0;
    std::string SystemFileSha256;

    // The parameters the job fixes.
    std::uint8_t SeriesCode = 0;
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
    std::int32_t DownMode = 1;
    bool FastLink = false;
    bool Verify = false;
    bool Backup = false;  // the old firmware is kept before the erase

    // The station's own choices that the job set aside, given back when another file is opened.
    std::int32_t StationDownMode = 1;
    bool StationFastLink = false;
    bool StationVerify = false;
};

// Puts the released job's parameters into the job and the dialog's controls and makes them read
// only: the five fields, the series, both check boxes and the download mode. The port buttons
// stay the station's. Nothing happens without a released job.
void ApplyReleasedJob(Session& session);

// The opened file is no longer the released job's: the station's download mode and check boxes
// come back and the dialog's controls are enabled again. Nothing happens without a released job.
void DropReleasedJob(Session& session);

}  // namespace qz
