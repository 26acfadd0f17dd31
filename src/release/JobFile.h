// The production job file (*.qzjob): a JSON object that names a system file by its name, size
// and SHA-256 and fixes the download parameters a station runs it with. The station's own
// settings keep the port and the ID codes; a job holds neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "identity/IdentitySource.h"

namespace qz::release {

inline constexpr std::string_view kJobFormat = "qzjob-1";
inline constexpr std::string_view kJobExtension = ".qzjob";
inline constexpr std::string_view kSignatureExtension = ".minisig";

struct JobFile {
    std::string Name;
    std::string Version;
    std::string SystemFile;  // a plain file name, in the job file's folder
    std::int64_t SystemFileSize = 0;
    std::string SystemFileSha256;  // 64 lower-case hexadecimal digits
    std::uint8_t SeriesCode = 0;   // 1 QZ1, 2 QZ2, 3 QZ6/QZ8, 4 QZ4
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
    std::int32_t DownMode = 1;  // 1 normal download, 0 factory download
    bool Fast = false;
    bool Verify = false;
    // Keep the controller's old firmware before the erase ("backup", absent in older jobs).
    bool Backup = false;
    std::string MadeUtc;  // "2026-12-21T13:09:53.120Z"
    std::string MadeOnHost;
    // QZ1, QZ2, QZ4: where each controller's identity comes from; none for a job that keeps the
    // controllers' own (normal) or programs the file's (factory).
    std::optional<identity::IdentitySource> Identity;
};

// Why a series cannot take an identity source; empty when it can.
std::string IdentitySeriesProblem(std::uint8_t seriesCode);

// The job as JSON text, one field a line, with a line end at the end.
std::string JobFileJson(const JobFile& job);

// The job of a job file's text; nothing, with the reason in `whyNot`, when the text is no job:
// not JSON, another format, a field missing or of the wrong kind, a value out of its range, a
// system file name that is no plain name in the job's folder.
std::optional<JobFile> ParseJobFile(std::string_view text, std::string* whyNot);

// A name of a file in the job file's own folder: not empty, no "/", not "." or "..", no NUL.
bool IsPlainFileName(std::string_view name);

// The series' name in a job file ("QZ1", "QZ2", "QZ6/QZ8", "QZ4"); the code of such a name (QZ6
// and QZ8 alone count too), 0 for any other.
std::string SeriesText(std::uint8_t code);
std::uint8_t SeriesCodeOf(std::string_view text);

// The path of the system file that `job` names, beside `jobPath`.
std::filesystem::path SystemFilePath(const std::filesystem::path& jobPath, const JobFile& job);

// The identity range of a job with an identity source: a list file is read beside `jobPath` and
// must have the SHA-256 the job names. Nothing, with what to do, when it cannot be read or does
// not match (or the job has no identity source).
std::optional<identity::IdentityRange> LoadIdentityRange(const std::filesystem::path& jobPath,
                                                         const JobFile& job, std::string* whyNot);

// The path of the job's signature: JOB.qzjob.minisig.
std::filesystem::path SignaturePath(const std::filesystem::path& jobPath);

// `path` ends in .qzjob, in any letter case.
bool IsJobFileName(std::string_view path);

}  // namespace qz::release
