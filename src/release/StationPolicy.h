// The station a job runs on: whether it runs signed jobs only, and the public keys it trusts.
// Both are root's: /etc/qzdownsys/station.ini and /etc/qzdownsys/trusted-keys/*.pub; an
// unlocked station also trusts $XDG_CONFIG_HOME/qzdownsys/trusted-keys/*.pub.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "JobFile.h"
#include "Minisign.h"

namespace qz::release {

inline constexpr const char* kStationFolder = "/etc/qzdownsys";
inline constexpr const char* kStationFileName = "station.ini";
inline constexpr const char* kTrustedKeysFolder = "trusted-keys";
// Names another folder in place of /etc/qzdownsys, for tests and trials on a machine that has no
// station folder at all. The variable is ignored whenever /etc/qzdownsys exists in any form (a
// folder, a file, a link, dangling or not) or cannot be looked at, so a station that root has
// begun to set up cannot be redirected by its user.
inline constexpr const char* kStationFolderVariable = "QZDOWNSYS_STATION_DIR";

struct StationPaths {
    std::filesystem::path StationFile;      // station.ini
    std::filesystem::path SystemKeyFolder;  // root's trusted keys
    std::filesystem::path UserKeyFolder;    // the user's trusted keys
};

// station.ini and trusted-keys in `stationFolder`; the user's keys below `configHome`.
StationPaths StationPathsIn(const std::filesystem::path& stationFolder,
                            const std::filesystem::path& configHome);

// The paths of this process: /etc/qzdownsys (or the folder of QZDOWNSYS_STATION_DIR, see there)
// and $XDG_CONFIG_HOME (~/.config without it).
StationPaths DefaultStationPaths();

// The station folder below `root` ("/" for this machine): root/etc/qzdownsys, or `redirect` when
// that path does not exist at all (lstat says so, links included) and `redirect` is not empty.
std::filesystem::path StationFolderUnder(const std::filesystem::path& root, const char* redirect);

// [Station] RequireSignedJobs: 1, true, yes, on lock (in any case), 0, false, no, off and an
// absent or empty value do not; anything else locks, and is named in `unknown`.
bool RequireSignedJobsValue(const std::string& value, std::string* unknown);

struct TrustedKey {
    MinisignPublicKey Key;
    std::filesystem::path File;
};

struct StationPolicy {
    StationPaths Paths;
    // [Station] RequireSignedJobs=1. A station.ini that exists but cannot be read counts as
    // locked: a lock that its user could lift by making the file unreadable is none.
    bool RequireSignedJobs = false;
    // The RequireSignedJobs value that is none of the known ones (the station is then locked).
    std::string UnknownLockValue;
    std::vector<TrustedKey> Keys;
    // Files in the key folders that are no public keys, each with the reason.
    std::vector<std::string> KeyProblems;
};

// Reads the lock and the keys. A locked station trusts root's keys only: the user's own folder
// would let whoever runs the station sign their own jobs.
StationPolicy LoadStationPolicy(const StationPaths& paths);

enum class SignatureState {
    Unsigned,    // no JOB.qzjob.minisig beside the job
    Trusted,     // signed by a trusted key, both signatures hold
    UnknownKey,  // signed by a key the station does not trust
    Invalid,     // the signature file is broken, or a signature does not hold
};

struct SignatureCheck {
    SignatureState State = SignatureState::Unsigned;
    std::string KeyId;           // from the signature, when it could be read
    std::string TrustedComment;  // shown only when State is Trusted
    std::string Problem;         // why Invalid
    std::filesystem::path KeyFile;
};

// The signature beside `jobPath` over `jobBytes` (the job file as it was read), against `keys`;
// the key id in the signature picks the key.
SignatureCheck CheckSignature(const std::filesystem::path& jobPath,
                              std::span<const std::uint8_t> jobBytes,
                              const std::vector<TrustedKey>& keys);

// A job file read once: its job, the SHA-256 of its bytes and its signature's state.
struct LoadedJob {
    std::filesystem::path Path;
    JobFile Job;
    std::string JobSha256;
    SignatureCheck Signature;
};

// Nothing, with the reason in `whyNot`, when the file cannot be read or is no job.
std::optional<LoadedJob> LoadJob(const std::filesystem::path& jobPath,
                                 const std::vector<TrustedKey>& keys, std::string* whyNot);

// What a system file is: its size and SHA-256, or why it cannot be read.
struct FileDigest {
    bool Readable = false;
    std::int64_t Size = 0;
    std::string Sha256;
    std::string Problem;
};
FileDigest DigestFile(const std::filesystem::path& path);

}  // namespace qz::release
