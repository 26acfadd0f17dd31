// The serial devices of this machine as the system describes them: the stable links under
// /dev/serial/by-id, the USB attributes in sysfs, and whether this user may open a device and
// whether another program holds it. Everything is read below a root folder ("/" on a running
// system), so that a folder standing for /dev and /sys can take its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/DeviceProbe.h"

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

// Access to a device, from the presence check.
struct SerialDeviceAccess {
    bool MayOpen = false;  // this user may open it for reading and writing
    bool Held = false;     // another program holds it (exclusive open, flock or lock file)
    std::string Group;     // the group that owns the device node
    std::string Reason;    // the presence check's words when the device cannot be used
    std::string HeldBy;    // for a device this user may not open: the lock file that holds it
};

// The device that `device` names: a link (by-id, or one of the user's own) resolved to the
// device node, both as paths of the running system. `root` stands for "/".
std::string ResolveDevice(const std::filesystem::path& root, const std::string& device);

// What the system tells about `device` (a node or a link to one); nothing when no such device
// exists below `root`.
std::optional<SerialDeviceInfo> DescribeSerialDevice(const std::filesystem::path& root,
                                                     const std::string& device);

// Every serial device: those in `known` (the serial port library's list), those that
// /dev/serial/by-id links to, and the USB serial devices in /sys/class/tty; each once, sorted
// by device.
std::vector<SerialDeviceInfo> ListSerialDevices(const std::filesystem::path& root,
                                                const std::vector<std::string>& known);

// Permission and holder of a device by the presence check `probe` (which opens and closes it at
// once); for a device this user may not open, by the lock files in /var/lock and /run/lock.
SerialDeviceAccess CheckSerialDeviceAccess(const std::filesystem::path& root,
                                           const std::string& device, DeviceProbe& probe);

// One line for a tooltip or a listing: "FT232R USB UART, FTDI, USB 0403:6001, serial A10K1234";
// empty when the system tells nothing.
std::string SerialDeviceSummary(const SerialDeviceInfo& info);

// The whole listing as qzdown --list-ports prints it, ending with the [COM] Device<k> lines (the
// by-id link where a device has one); a plain sentence when there is no serial device.
std::string SerialDeviceListing(const std::filesystem::path& root,
                                const std::vector<SerialDeviceInfo>& devices, DeviceProbe& probe);

}  // namespace qz
