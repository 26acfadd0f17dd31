// Keys and signatures made with Debian's minisign, as a release engineer makes them: a key pair
// without a password (minisign -G -W) and a signature of a file (minisign -Sm).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace qz::test {

inline constexpr const char* kMinisign = "/usr/bin/minisign";

// Runs minisign with `args`; its output goes to `log`. True when it exited with 0.
inline bool RunMinisign(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> argv = {kMinisign};
    argv.insert(argv.end(), args.begin(), args.end());
    tools::ChildProcess child;
    if (!child.Start(argv, log, log)) return false;
    const tools::ChildResult r = child.Wait(std::chrono::seconds(30));
    return r.Exited && r.ExitCode == 0;
}

// NAME.pub and NAME.key in `folder`.
inline bool MakeKeyPair(const std::filesystem::path& folder, const std::string& name) {
    return RunMinisign({"-G", "-f", "-W", "-p", (folder / (name + ".pub")).string(), "-s",
                        (folder / (name + ".key")).string()},
                       folder / (name + ".keygen.log"));
}

// FILE.minisig beside `file`, signed with NAME.key of `folder`; `legacy` signs the file itself
// ("Ed") instead of its BLAKE2b-512 hash ("ED").
inline bool SignFile(const std::filesystem::path& folder, const std::string& name,
                     const std::filesystem::path& file, const std::string& trustedComment,
                     bool legacy = false) {
    std::vector<std::string> args = {
        "-S", "-s", (folder / (name + ".key")).string(), "-m", file.string(), "-t", trustedComment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    return RunMinisign(args, folder / (name + ".sign.log"));
}

}  // namespace qz::test
