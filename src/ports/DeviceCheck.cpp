/*
 * Judges from the file system, /proc and the user database whether a serial device can be used,
 * and words a udev rule for granting a group access. CheckDevice fills one DeviceCheck and returns
 * at the first failure, so fields of later checks keep their defaults. The helpers above it serve
 * its last two stages: ListedInGroup explains a refusal, while OtherHolder walks the processes and
 * asks ProcessHas about each one's descriptors.
 */
#include "DeviceCheck.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace qz {

namespace fs = std::filesystem;

namespace {

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Whether process `pid` below root/proc has a descriptor of `target` (or, with `ptyMaster`, of
// the pty multiplexer) open.
bool ProcessHas(const fs::path& process, const std::string& target, bool ptyMaster) {
    std::error_code ec;
    // With `ec` given, a descriptor folder that cannot be opened yields an empty range, so that
    // process counts as not holding the device.
    for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
        std::error_code linkError;
        const std::string link = fs::read_symlink(fd.path(), linkError).string();
        // A descriptor may close between the listing and this read; its entry is passed over.
        if (linkError) continue;
        if (ptyMaster ? (link == "/dev/ptmx" || link == "/dev/pts/ptmx") : link == target)
            return true;
    }
    return false;
}

// A process other than this one that holds `node`, passing over the pty's own far end.
std::string OtherHolder(const fs::path& root, const std::string& node) {
    const std::string self = std::to_string(::getpid());
    const bool pty = node.rfind("/dev/pts/", 0) == 0;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator(root / "proc", ec)) {
        const std::string pid = process.path().filename().string();
        // Entries such as "self" or "meminfo" are no process numbers; the cheap tests come before
        // the descriptor walk.
        if (!AllDigits(pid) || pid == self || !ProcessHas(process.path(), node, false)) continue;
        if (pty && ProcessHas(process.path(), node, true)) continue;
        std::string name;
        std::getline(std::ifstream(process.path() / "comm"), name);
        return "process " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return {};
}

// The group database lists the user in `group`, whatever this process has.
bool ListedInGroup(const std::string& group, std::uint32_t uid) {
    const passwd* user = ::getpwuid(uid);
    const struct group* g = ::getgrnam(group.c_str());
    if (user == nullptr || g == nullptr) return false;
    // A primary group is recorded in the passwd entry and need not appear in the member list,
    // hence the separate comparison.
    if (user->pw_gid == g->gr_gid) return true;
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::string(*member) == user->pw_name) return true;
    return false;
}

}  // namespace

DeviceCheck CheckDevice(const fs::path& root, const std::string& device,
                        const AccessIdentity& who) {
    DeviceCheck check;
    check.Device = device;
    std::error_code ec;
    // Appending an absolute path would replace `root`: with root "/tmp/r", "/dev/ttyS0" must lose
    // its leading slash to give "/tmp/r/dev/ttyS0".
    const fs::path below = root / fs::path(device).relative_path();
    if (device.empty() || !fs::exists(below, ec)) {
        check.result = DeviceCheck::Result::Missing;
        for (const SerialDeviceInfo& info : ListSerialDevices(root, {}))
            check.Present.push_back(info.ById.empty() ? info.Device
                                                      : info.Device + " (" + info.ById + ")");
        return check;
    }
    check.Node = ResolveDevice(root, device);
    if (const auto info = DescribeSerialDevice(root, device)) check.ById = info->ById;

    const SerialDeviceAccess access = CheckSerialDeviceAccess(root, device, who);
    check.Group = access.Group;
    if (!access.MayOpen) {
        check.result = DeviceCheck::Result::NoPermission;
        check.Reason = access.Reason;
        // Reached only after access was refused, so a listed membership points to a login older
        // than the entry.
        check.GroupNeedsNewLogin = ListedInGroup(access.Group, who.Uid);
        return check;
    }
    if (access.Held) {
        // A lock file stands; a holder found in /proc may be the pty's own far end.
        const bool lockFile = access.HeldBy.rfind("lock file", 0) == 0;
        const std::string holder = lockFile ? access.HeldBy : OtherHolder(root, check.Node);
        // With no holder found, `result` keeps its default, Ready.
        if (!holder.empty()) {
            check.result = DeviceCheck::Result::Held;
            check.HeldBy = lockFile ? holder : "open in " + holder;
        }
    }
    return check;
}

std::string UdevRuleFor(const std::string& group) {
    return "SUBSYSTEM==\"tty\", ENV{ID_BUS}==\"usb\", GROUP=\"" + group + "\", MODE=\"0660\"";
}

}  // namespace qz
