/*
 * Decides how strict a station is and what a job file on it is worth. The paths come first, then
 * the policy read from them (lock and keys), and the policy's keys are what a job's signature is
 * judged against. Loading a job reports the signature's state without acting on it; the caller
 * combines that state with the lock. Failures come back as values with a reason text, and doubt
 * about the lock itself counts as locked.
 */
#include "StationPolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/KeyFile.h"

namespace qz::release {

namespace {

// The whole file, or nothing with the reason.
std::optional<std::string> ReadBytes(const std::filesystem::path& path, std::string* whyNot) {
    std::error_code ec;
    // The error_code form keeps a failed lookup from throwing; it then counts as no regular file.
    // Links are followed, so a link to a regular file is accepted. An empty file gives an empty
    // string, not nothing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (whyNot != nullptr) *whyNot = "not a regular file: " + path.string();
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (whyNot != nullptr) *whyNot = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (whyNot != nullptr) *whyNot = path.string() + ": read error";
        return std::nullopt;
    }
    return bytes;
}

// The span borrows the string's memory, so the string must stay alive and unchanged while it is
// used.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void LoadKeys(const std::filesystem::path& folder, StationPolicy& station) {
    std::error_code ec;
    // A missing key folder is normal and leaves no entry in KeyProblems.
    if (!std::filesystem::is_directory(folder, ec)) return;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".pub") files.push_back(entry.path());
    // Directory order is unspecified. Sorting fixes the order of Keys and KeyProblems, and with it
    // which file wins when two hold the same key id, as CheckSignature takes the first match.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string why;
        const auto text = ReadBytes(file, &why);
        std::optional<MinisignPublicKey> key;
        if (text) key = ParsePublicKey(*text, &why);
        if (!key) {
            // One bad file is noted and the rest still load. `why` comes from the read or from the
            // parser, whichever failed.
            station.KeyProblems.push_back(file.string() + ": " + why);
            continue;
        }
        station.Keys.push_back({*key, file});
    }
}

}  // namespace

StationPaths StationPathsIn(const std::filesystem::path& stationFolder,
                            const std::filesystem::path& configHome) {
    return {stationFolder / kStationFileName, stationFolder / kTrustedKeysFolder,
            configHome / "qzdownsys" / kTrustedKeysFolder};
}

// relative_path drops the leading slash of kStationFolder; joining an absolute path would replace
// `root`. With root "/tmp/r" the folder is "/tmp/r/etc/qzdownsys".
std::filesystem::path StationFolderUnder(const std::filesystem::path& root, const char* redirect) {
    const std::filesystem::path folder =
        root / std::filesystem::path(kStationFolder).relative_path();
    struct stat st {};
    // Only a path that is not there at all lets the redirect in: a folder that cannot be looked
    // into, a dangling link or a file in its place are root's, and lock as root's folder would.
    if (redirect != nullptr && *redirect != '\0' && ::lstat(folder.c_str(), &st) != 0 &&
        errno == ENOENT)
        return redirect;
    return folder;
}

bool RequireSignedJobsValue(const std::string& value, std::string* unknown) {
    std::string v;
    // The cast matters: tolower is undefined for negative char values, which bytes above 0x7F can
    // be.
    for (const char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* yes : {"1", "true", "yes", "on"})
        if (v == yes) return true;
    for (const char* no : {"", "0", "false", "no", "off"})
        if (v == no) return false;
    // Spaces are not trimmed here, so "2" and " 1" both end up on this path and lock. `unknown`
    // gets the original spelling, and stays untouched for known values.
    if (unknown != nullptr) *unknown = value;
    return true;
}

StationPaths DefaultStationPaths() {
    const std::filesystem::path folder =
        StationFolderUnder("/", std::getenv(kStationFolderVariable));
    std::filesystem::path configHome;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is used
    // instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        configHome = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        configHome = std::filesystem::path(home) / ".config";
    }
    return StationPathsIn(folder, configHome);
}

StationPolicy LoadStationPolicy(const StationPaths& paths) {
    StationPolicy station;
    station.Paths = paths;
    struct stat st {};
    // errno is looked at only after lstat has failed. Just ENOENT leaves the default, unlocked; a
    // refused lookup goes on into the block.
    if (::lstat(paths.StationFile.c_str(), &st) == 0 || errno != ENOENT) {
        // A station.ini that exists in any form (a dangling link, a folder, a file that cannot
        // be read) locks: a lock that its user could lift by spoiling the file is none.
        const std::optional<std::string> content = keyfile::ReadFile(paths.StationFile);
        // No content locks without setting UnknownLockValue. A readable file without the key gives
        // "", which does not lock.
        station.RequireSignedJobs =
            !content ||
            RequireSignedJobsValue(
                keyfile::FindValue(*content, "Station", "RequireSignedJobs").value_or(""),
                &station.UnknownLockValue);
    }
    // The lock has to be known before this point, because it decides whether the user's folder is
    // read. The system folder goes first, so its key wins over a user key with the same id.
    LoadKeys(paths.SystemKeyFolder, station);
    if (!station.RequireSignedJobs && !paths.UserKeyFolder.empty())
        LoadKeys(paths.UserKeyFolder, station);
    return station;
}

SignatureCheck CheckSignature(const std::filesystem::path& jobPath,
                              std::span<const std::uint8_t> jobBytes,
                              const std::vector<TrustedKey>& keys) {
    SignatureCheck check;
    const std::filesystem::path sigPath = SignaturePath(jobPath);
    std::error_code ec;
    // symlink_status does not follow links: a dangling link at this path is not "unsigned" but
    // goes on and ends as Invalid when it cannot be read.
    if (std::filesystem::symlink_status(sigPath, ec).type() ==
        std::filesystem::file_type::not_found) {
        check.State = SignatureState::Unsigned;
        return check;
    }
    // Set ahead of the steps below, so that an early return or a failed verification leaves
    // Invalid unless a later line says otherwise.
    check.State = SignatureState::Invalid;
    std::string why;
    const auto text = ReadBytes(sigPath, &why);
    std::optional<MinisignSignature> sig;
    if (text) sig = ParseSignature(*text, &why);
    if (!sig) {
        check.Problem = sigPath.string() + ": " + why;
        return check;
    }
    // Until a signature is verified this id is only what the file claims. It is stored before the
    // lookup so that an UnknownKey result can name it.
    check.KeyId = KeyIdText(sig->Id);
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const TrustedKey& k) { return k.Key.Id == sig->Id; });
    if (key == keys.end()) {
        check.State = SignatureState::UnknownKey;
        return check;
    }
    check.KeyFile = key->File;
    switch (VerifySignature(*sig, key->Key, jobBytes)) {
        case SignatureVerdict::Valid:
            check.State = SignatureState::Trusted;
            // Copied on this path alone, so an unverified comment does not reach the caller.
            check.TrustedComment = sig->TrustedComment;
            break;
        // The key was chosen by equal id, so WrongKey is not expected here; it shares the message
        // to keep the switch complete.
        case SignatureVerdict::WrongKey:
        case SignatureVerdict::BadSignature:
            check.Problem = sigPath.string() + ": the job file is not what was signed";
            break;
        case SignatureVerdict::BadTrustedComment:
            check.Problem = sigPath.string() + ": the trusted comment is not what was signed";
            break;
    }
    return check;
}

std::optional<LoadedJob> LoadJob(const std::filesystem::path& jobPath,
                                 const std::vector<TrustedKey>& keys, std::string* whyNot) {
    // The file is read once, and parsing, hash and signature check use the same bytes, so a change
    // on disk in between cannot make them disagree.
    const auto bytes = ReadBytes(jobPath, whyNot);
    if (!bytes) return std::nullopt;
    std::string why;
    auto job = ParseJobFile(*bytes, &why);
    if (!job) {
        if (whyNot != nullptr) *whyNot = jobPath.string() + ": " + why;
        return std::nullopt;
    }
    LoadedJob loaded;
    loaded.Path = jobPath;
    loaded.Job = std::move(*job);
    loaded.JobSha256 = Sha256Hex(AsBytes(*bytes));
    // A bad signature does not make the load fail. The caller must look at Signature.State before
    // using the job.
    loaded.Signature = CheckSignature(jobPath, AsBytes(*bytes), keys);
    return loaded;
}

FileDigest DigestFile(const std::filesystem::path& path) {
    FileDigest digest;
    const auto bytes = ReadBytes(path, &digest.Problem);
    if (!bytes) return digest;
    // Tells an empty file (readable, size 0) from one that could not be read, whose size is 0 as
    // well.
    digest.Readable = true;
    digest.Size = static_cast<std::int64_t>(bytes->size());
    digest.Sha256 = Sha256Hex(AsBytes(*bytes));
    return digest;
}

}  // namespace qz::release
