/*
 * Gathers what the system's folders tell about serial devices and turns it into records and a
 * printed listing. ListSerialDevices collects device nodes from several sources and has
 * DescribeSerialDevice fill in each one; SerialDeviceListing then adds the result of
 * CheckSerialDeviceAccess. Two kinds of path run through the code: system paths such as
 * "/dev/ttyUSB0", which are stored, compared and shown, and places below the root folder, which
 * are used to reach the files. Below turns the first into the second and SystemPath turns it back.
 * Failed lookups mostly end as empty fields or shorter lists, not as exceptions.
 */
#include "PortListing.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "link/DeviceLock.h"

namespace qz {

namespace fs = std::filesystem;

namespace {

constexpr const char* kByIdFolder = "/dev/serial/by-id";
// The closing sentence of SerialDeviceListing spells this number out as a word, so the two must
// change together.
constexpr int kPortCount = 8;

// The place of the system path `path` below `root`.
fs::path Below(const fs::path& root, const std::string& path) {
    // The leading slash has to go, because joining an absolute path would replace the root. With
    // root "/tmp/r", "/dev/ttyUSB0" becomes "/tmp/r/dev/ttyUSB0".
    return root / fs::path(path).relative_path();
}

// Places are compared after their links are resolved, so the root needs the same treatment or
// nothing would seem to lie below it when it is reached through a link.
fs::path CanonicalRoot(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    return ec ? root : canonical;
}

// The system path of `place`, a path below `root`; empty when it lies outside.
std::string SystemPath(const fs::path& root, const fs::path& place) {
    // With root "/tmp/r", "/tmp/r/dev/ttyUSB0" gives "dev/ttyUSB0" and so "/dev/ttyUSB0". A place
    // outside starts with "..", and the root itself gives ".", which becomes "/".
    const fs::path relative = place.lexically_relative(CanonicalRoot(root));
    if (relative.empty() || *relative.begin() == "..") return {};
    std::string path = "/";
    if (relative != ".") path.append(relative.string());
    return path;
}

// A sysfs attribute: its first line without the blanks around it.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The USB attributes of the tty `name`: /sys/class/tty/<name>/device leads to the interface (a
// CDC ACM device) or to the port below it (a USB serial converter); the USB device that carries
// idVendor is one or two folders up.
void ReadUsbAttributes(const fs::path& root, const std::string& name, SerialDeviceInfo& info) {
    std::error_code ec;
    fs::path at = fs::canonical(root / "sys/class/tty" / name / "device", ec);
    if (ec) return;
    const fs::path top = CanonicalRoot(root);
    // Looks at the starting folder and at most three above it, and never at the root. The nearest
    // idVendor wins, since a hub further up has one of its own.
    for (int up = 0; up < 4 && at != top && at.has_relative_path(); ++up, at = at.parent_path()) {
        if (!fs::exists(at / "idVendor", ec)) continue;
        info.VendorId = ReadAttribute(at / "idVendor");
        info.ProductId = ReadAttribute(at / "idProduct");
        info.SerialNumber = ReadAttribute(at / "serial");
        info.Manufacturer = ReadAttribute(at / "manufacturer");
        info.Description = ReadAttribute(at / "product");
        return;
    }
}

// The links under /dev/serial/by-id, as system paths, in name order.
std::vector<std::string> ByIdLinks(const fs::path& root) {
    std::vector<std::string> links;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Below(root, kByIdFolder), ec))
        links.push_back(std::string(kByIdFolder) + "/" + entry.path().filename().string());
    // Directory order is arbitrary; sorting makes DescribeSerialDevice pick the same link each
    // time when several lead to one node.
    std::sort(links.begin(), links.end());
    return links;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string GroupName(gid_t gid) {
    // The entry lies in storage that a later call may overwrite, so the name is returned as a
    // copy. A group without an entry is shown by its number.
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A process below root/proc that has `node` (a system path) open: "process <pid> (<name>)".
// Processes whose descriptors this user may not read are passed over.
std::string ProcessHolding(const fs::path& root, const std::string& node) {
    // A port that this program has open itself must not be reported as held by another.
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& process : fs::directory_iterator(root / "proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (!AllDigits(pid) || pid == self) continue;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd.path(), linkError);
            // The link text is compared as it stands, so `node` must be the resolved device node
            // and not a by-id link.
            if (linkError || target.string() != node) continue;
            const std::string name = ReadAttribute(process.path() / "comm");
            return "process " + pid + (name.empty() ? "" : " (" + name + ")");
        }
    }
    return {};
}

// The tty `entry` of /sys/class/tty stands for hardware: it has a device behind it, and a serial
// port of the serial core (which has a "type") has a UART (type 0 is none).
bool IsHardwareTty(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!fs::exists(entry.path() / "device", ec)) return false;
    // No "type" file means the tty is not one of the serial core, and having a device is then
    // enough.
    if (!fs::exists(entry.path() / "type", ec)) return true;
    return ReadAttribute(entry.path() / "type") != "0";
}

}  // namespace

std::string ResolveDevice(const fs::path& root, const std::string& device) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(Below(root, device), ec);
    // Falls back to the given name when the device does not exist or leads outside the root, so
    // callers need not handle an empty result.
    if (ec) return device;
    const std::string resolved = SystemPath(root, canonical);
    return resolved.empty() ? device : resolved;
}

std::optional<SerialDeviceInfo> DescribeSerialDevice(const fs::path& root,
                                                     const std::string& device) {
    std::error_code ec;
    const std::string node = ResolveDevice(root, device);
    if (!fs::exists(Below(root, node), ec)) return std::nullopt;
    SerialDeviceInfo info;
    info.Device = node;
    // A by-id link the caller asked for is kept, even when another link to the same node sorts
    // before it.
    if (device.starts_with(std::string(kByIdFolder) + "/")) {
        info.ById = device;
    } else {
        for (const std::string& link : ByIdLinks(root)) {
            if (ResolveDevice(root, link) != node) continue;
            info.ById = link;
            break;
        }
    }
    ReadUsbAttributes(root, fs::path(node).filename().string(), info);
    return info;
}

std::vector<SerialDeviceInfo> ListSerialDevices(const fs::path& root,
                                                const std::vector<std::string>& known) {
    // The set merges a node found through several sources and keeps the result sorted. The order
    // is that of text, so "/dev/ttyUSB10" comes before "/dev/ttyUSB2".
    std::set<std::string> nodes;
    for (const std::string& device : known) nodes.insert(ResolveDevice(root, device));
    for (const std::string& link : ByIdLinks(root)) nodes.insert(ResolveDevice(root, link));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/tty", ec)) {
        if (IsHardwareTty(entry)) nodes.insert("/dev/" + entry.path().filename().string());
    }
    std::vector<SerialDeviceInfo> devices;
    // Known names and sysfs entries without a node below the root are dropped here, because
    // DescribeSerialDevice returns nothing for them.
    for (const std::string& node : nodes)
        if (auto info = DescribeSerialDevice(root, node)) devices.push_back(std::move(*info));
    return devices;
}

AccessIdentity AccessIdentity::OfThisProcess() {
    AccessIdentity who;
    who.Uid = ::geteuid();
    who.Gid = ::getegid();
    // The first call only asks for the number of groups and the second fills the list. If the
    // second fails it gives -1, and the loop adds nothing.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) who.Groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    who.ThisProcess = true;
    return who;
}

bool ModeGrantsReadWrite(std::uint32_t mode, std::uint32_t owner, std::uint32_t group,
                         const AccessIdentity& who) {
    if (who.Uid == 0) return true;
    constexpr std::uint32_t kReadWrite = 06;
    // Only one class of bits counts, as in the kernel: an owner whose own bits refuse is not
    // helped by the group's bits. For mode 0660, shifting by 6 leaves 06 and grants; for 0060 it
    // leaves 0 and refuses.
    if (who.Uid == owner) return ((mode >> 6) & kReadWrite) == kReadWrite;
    const bool member = who.Gid == group ||
                        std::find(who.Groups.begin(), who.Groups.end(), group) != who.Groups.end();
    if (member) return ((mode >> 3) & kReadWrite) == kReadWrite;
    return (mode & kReadWrite) == kReadWrite;
}

// A node that cannot be examined returns at once with the reason, and no holder is looked for.
// Otherwise permission and holder are found independently, so a device may be both openable and
// held. Lock files are asked before the process list, and the first holder found is the one
// reported.
SerialDeviceAccess CheckSerialDeviceAccess(const fs::path& root, const std::string& device,
                                           const AccessIdentity& who) {
    const fs::path node = Below(root, device);
    SerialDeviceAccess access;
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        access.Reason = std::strerror(errno);
        return access;
    }
    access.Group = GroupName(st.st_gid);
    access.MayOpen =
        ModeGrantsReadWrite(st.st_mode, st.st_uid, st.st_gid, who) ||
        // An access control list (a desktop seat's devices) can give more; the
        // system answers that for this process without an open.
        (who.ThisProcess && ::faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0);
    // The text is fixed, not taken from errno, because the mode test sets none and faccessat may
    // not have been called.
    if (!access.MayOpen) access.Reason = std::strerror(EACCES);

    for (const std::string& dir : DefaultLockDirectories()) {
        // Each folder is asked on its own, so that the message can name the system folder instead
        // of its place below the root.
        const auto holder = FindLockFileHolder(device, {Below(root, dir).string()});
        if (!holder) continue;
        access.Held = true;
        access.HeldBy = "lock file " + dir + "/" + fs::path(holder->LockFile).filename().string() +
                        " of process " + std::to_string(holder->Pid);
        return access;
    }
    // /proc shows the node itself, also for a program that opened it through a link.
    if (std::string process = ProcessHolding(root, ResolveDevice(root, device)); !process.empty()) {
        access.Held = true;
        access.HeldBy = "open in " + process;
    }
    return access;
}

std::string SerialDeviceSummary(const SerialDeviceInfo& info) {
    std::string summary;
    // Skips empty parts and puts a comma only between parts, so a missing description leaves no
    // stray separator.
    auto add = [&summary](const std::string& part) {
        if (!part.empty()) summary += (summary.empty() ? "" : ", ") + part;
    };
    add(info.Description);
    add(info.Manufacturer);
    if (!info.VendorId.empty()) add("USB " + info.VendorId + ":" + info.ProductId);
    if (!info.SerialNumber.empty()) add("serial " + info.SerialNumber);
    return summary;
}

std::string SerialDeviceListing(const fs::path& root, const std::vector<SerialDeviceInfo>& devices,
                                const AccessIdentity& who) {
    if (devices.empty()) return "No serial device found on this machine.\n";
    std::string out;
    for (const SerialDeviceInfo& d : devices) {
        const SerialDeviceAccess access = CheckSerialDeviceAccess(root, d.Device, who);
        const std::string group = access.Group.empty() ? "" : " (group " + access.Group + ")";
        // The group is shown in both cases; for a refused user it is often the group to join.
        std::string permission = access.MayOpen ? "yes" + group : "no: " + access.Reason + group;
        // Another user's program shows only through a lock file.
        const std::string held = access.Held      ? "yes: " + access.HeldBy
                                 : access.MayOpen ? std::string("no")
                                                  : std::string("unknown");
        out += d.Device + "\n";
        out += "    by-id:         " + OrDash(d.ById) + "\n";
        out += "    description:   " + OrDash(d.Description) + "\n";
        out += "    manufacturer:  " + OrDash(d.Manufacturer) + "\n";
        out += "    USB VID:PID:   " +
               (d.VendorId.empty() ? std::string("-") : d.VendorId + ":" + d.ProductId) + "\n";
        out += "    serial number: " + OrDash(d.SerialNumber) + "\n";
        out += "    permission:    " + permission + "\n";
        out += "    held:          " + held + "\n";
    }
    out += "\nFor QZDownSys.ini:\n[COM]\n";
    // Numbering starts at 1, so the device at index 0 becomes "Device1". The by-id link is
    // preferred because it names the adapter, while a number such as ttyUSB0 depends on the order
    // of plugging in.
    for (std::size_t k = 0; k < devices.size() && k < kPortCount; ++k) {
        const SerialDeviceInfo& d = devices[k];
        out += "Device" + std::to_string(k + 1) + "=" + (d.ById.empty() ? d.Device : d.ById) + "\n";
    }
    if (devices.size() > kPortCount)
        out += "; the settings file has eight ports: the devices after the eighth are left out\n";
    return out;
}

}  // namespace qz
