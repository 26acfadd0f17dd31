// Making a production job from a system file: the parameters from the file's parameter block or
// from the options, judged by the settings dialog's own checks, with the file's size and SHA-256.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "JobFile.h"
#include "config/ProgramPaths.h"

namespace qz::release {

struct MakeRequest {
    std::filesystem::path SystemFile;
    std::filesystem::path Output;  // the job file to write, in the system file's folder
    std::string Name;
    std::string Version;
    // As the dialog's controls would hold them; absent ones come from the settings file, and a
    // file with a parameter block takes none of them.
    std::optional<int> SeriesIndex;  // 0 QZ1, 1 QZ2, 2 QZ6/QZ8, 3 QZ4
    std::optional<std::string> PlcAddress;
    std::optional<std::string> LowVer;
    std::optional<std::string> HighVer;
    std::optional<std::string> Start;
    std::optional<std::string> End;
    bool Factory = false;
    bool Fast = false;
    bool Verify = false;
    // QZ1, QZ2, QZ4: every station keeps the controller's old firmware before the erase.
    bool Backup = false;
    // QZ1, QZ2, QZ4: an identity for each controller. A counter as it goes into the job; a list
    // with ListFile the path of the list file, which must lie next to the system file (its name
    // and SHA-256 go into the job).
    std::optional<identity::IdentitySource> Identity;
};

struct MakeResult {
    std::optional<JobFile> Job;      // nothing when refused
    std::string Error;               // the dialog's message, or what else is wrong
    std::vector<std::string> Notes;  // things said on the way (options a block makes unused)
};

// `paths` name the settings file (the ExpectedIdCode the checks need) and the language files
// (the checks' messages). The settings file is only read.
MakeResult MakeJob(const MakeRequest& request, const ProgramPaths& paths);

// Writes the job file through a temporary file in its folder, renamed over the old one. Empty on
// success, else what went wrong.
std::string WriteJobFile(const std::filesystem::path& path, const JobFile& job);

}  // namespace qz::release
