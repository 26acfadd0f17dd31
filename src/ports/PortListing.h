// The serial devices of this machine as the system describes them: the stable links under
// /dev/serial/by-id, the USB attributes in sysfs, and whether this user may open a device and
// whether another program holds it. Everything is read below a root folder ("/" on a running
// system), so that a folder standing for /dev and /sys can take its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz {

struct SerialDeviceInfo {
    std::string Device;        // the device node, "/dev/ttyUSB0"
    std::string ById;          // its link under /dev/serial/by-id, empty when it has none
    std::string Description;   // the USB product text ("FT232R USB UART")
    std::string Manufacturer;  // the USB manufacturer text ("FTDI")
    std::string VendorId;      // four hexadecimal digits, empty for a device that is no USB one
    std::string ProductId;
    std::string SerialNumber;  // the adapter's USB serial number, empty when it has none
};

// Access to a device, told without opening it: an open raises DTR and RTS, which resets many
// boards and disturbs a controller that another program is talking to.
struct SerialDeviceAccess {
    bool MayOpen = false;  // this user may open it for reading and writing
    bool Held = false;     // another program holds it (a live lock file, or it has it open)
    std::string Group;     // the group that owns the device node
    std::string Reason;    // why this user may not open it
    std::string HeldBy;    // for a held device: the lock file or the process that holds it
};

// Whose access is asked: the effective user and its groups. ThisProcess adds what the system
// itself answers for this process (access control lists), without opening anything.
struct AccessIdentity {
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    std::vector<std::uint32_t> Groups;  // the supplementary groups
    bool ThisProcess = false;

    static AccessIdentity OfThisProcess();
};

// The node's mode bits give `who` reading and writing: the owner's bits for its owner, the
// group's bits for a member of its group (primary or supplementary), else the others' bits;
// root always.
bool ModeGrantsReadWrite(std::uint32_t mode, std::uint32_t owner, std::uint32_t group,
                         const AccessIdentity& who);

// The device that `device` names: a link (by-id, or one of the user's own) resolved to the
// device node, both as paths of the running system. `root` stands for "/".
std::string ResolveDevice(const std::filesystem::path& root, const std::string& device);

// What the system tells about `device` (a node or a link to one); nothing when no such device
// exists below `root`.
std::optional<SerialDeviceInfo> DescribeSerialDevice(const std::filesystem::path& root,
                                                     const std::string& device);

// Every serial device: those in `known`, those that /dev/serial/by-id links to, and the ttys of
// /sys/class/tty that stand for hardware (a "device" link; a serial port whose "type" reads 0 has
// no UART behind it and is left out); each once, sorted by device. Nothing is opened.
std::vector<SerialDeviceInfo> ListSerialDevices(const std::filesystem::path& root,
                                                const std::vector<std::string>& known);

// Permission and holder of the device node `device` (a system path), without opening it: the
// permission from the node's mode, owner and group; the holder from the live lock files
// "LCK..<name>" in /var/lock and /run/lock and from the descriptors of every process in /proc
// (this process left out). A holder that this user cannot see (another user's process without a
// lock file) is not found.
SerialDeviceAccess CheckSerialDeviceAccess(const std::filesystem::path& root,
                                           const std::string& device, const AccessIdentity& who);

// One line for a tooltip or a listing: "FT232R USB UART, FTDI, USB 0403:6001, serial A10K1234";
// empty when the system tells nothing.
std::string SerialDeviceSummary(const SerialDeviceInfo& info);

// The whole listing as qzdown --list-ports prints it, ending with the [COM] Device<k> lines (the
// by-id link where a device has one); a plain sentence when there is no serial device.
std::string SerialDeviceListing(const std::filesystem::path& root,
                                const std::vector<SerialDeviceInfo>& devices,
                                const AccessIdentity& who = AccessIdentity::OfThisProcess());

}  // namespace qz
