#include "DeviceLock.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qz {

namespace {

// The names under which the lock of `path` may have been written.
void AddLockNames(const std::string& path, std::vector<std::string>& names) {
    auto add = [&names](std::string name) {
        if (name.empty()) return;
        for (const std::string& known : names)
            if (known == name) return;
        names.push_back(std::move(name));
    };
    // Qt: the path below /dev with every '/' turned into '_'.
    std::string qtName = path.starts_with("/dev/") ? path.substr(5) : path;
    for (char& c : qtName)
        if (c == '/') c = '_';
    add(qtName);
    // minicom, lockdev and the like: the bare file name.
    add(std::filesystem::path(path).filename().string());
}

// The process id written in a lock file: ten decimal digits padded with blanks, or a plain
// number on the first line (Qt), or, from very old tools, four bytes in binary.
long PidOfLockFile(const std::string& content) {
    std::size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
    long pid = 0;
    bool digits = false;
    while (i < content.size() && std::isdigit(static_cast<unsigned char>(content[i])) &&
           pid < 100000000) {
        pid = pid * 10 + (content[i] - '0');
        digits = true;
        ++i;
    }
    if (digits) return pid;
    if (content.size() == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        return binary;
    }
    return 0;
}

bool ProcessAlive(long pid) {
    if (pid <= 0) return false;
    // EPERM: the process exists but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

const std::vector<std::string>& DefaultLockDirectories() {
    static const std::vector<std::string> dirs{"/var/lock", "/run/lock"};
    return dirs;
}

std::optional<LockFileHolder> FindLockFileHolder(const std::string& device,
                                                 const std::vector<std::string>& directories) {
    std::vector<std::string> names;
    AddLockNames(device, names);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(device, ec);
    if (!ec) AddLockNames(target.string(), names);

    const long self = static_cast<long>(::getpid());
    for (const std::string& dir : directories) {
        for (const std::string& name : names) {
            std::string lockFile = dir + "/LCK.." + name;
            std::ifstream in(lockFile, std::ios::binary);
            if (!in) continue;
            std::string content;
            char buffer[64];
            in.read(buffer, sizeof buffer);
            content.assign(buffer, static_cast<std::size_t>(in.gcount()));
            long pid = PidOfLockFile(content);
            if (pid != self && ProcessAlive(pid)) return LockFileHolder{lockFile, pid};
        }
    }
    return std::nullopt;
}

std::string BusyReason(const std::string& why) {
    return std::string(std::strerror(EBUSY)) + " (" + why + ")";
}

}  // namespace qz
