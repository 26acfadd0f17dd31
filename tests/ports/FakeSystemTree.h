// A folder standing for the root of a machine with serial devices: the nodes under /dev, the
// links under /dev/serial/by-id, and the sysfs entries of /sys/class/tty with the USB devices
// they lead to.
#pragma once

#include <filesystem>
#include <string>

#include "support/TestFiles.h"

namespace qz::test {

class FakeSystemTree {
  public:
    const std::filesystem::path& root() const { return dir_.path(); }

    // A device node /dev/<name>.
    void AddNode(const std::string& name) {
        std::filesystem::create_directories(root() / "dev");
        WriteText(root() / "dev" / name, "");
    }
    // A link /dev/serial/by-id/<link> to /dev/<name>, relative as udev makes it.
    void AddById(const std::string& link, const std::string& name) {
        std::filesystem::create_directories(root() / "dev/serial/by-id");
        std::filesystem::create_symlink("../../" + name, root() / "dev/serial/by-id" / link);
    }
    // /sys/class/tty/<name>/device leading to `devicePath` below /sys/devices.
    void AddTty(const std::string& name, const std::string& devicePath) {
        std::filesystem::create_directories(root() / "sys/devices" / devicePath);
        std::filesystem::create_directories(root() / "sys/class/tty" / name);
        std::filesystem::create_directory_symlink("../../../devices/" + devicePath,
                                                  root() / "sys/class/tty" / name / "device");
    }
    // A sysfs attribute file below /sys/devices, with the line end the kernel writes.
    void SetAttribute(const std::string& devicePath, const std::string& name,
                      const std::string& value) {
        std::filesystem::create_directories(root() / "sys/devices" / devicePath);
        WriteText(root() / "sys/devices" / devicePath / name, value + "\n");
    }
    // The USB device attributes of a USB serial converter or a CDC ACM device.
    void SetUsb(const std::string& devicePath, const std::string& vid, const std::string& pid,
                const std::string& manufacturer, const std::string& product,
                const std::string& serial) {
        SetAttribute(devicePath, "idVendor", vid);
        SetAttribute(devicePath, "idProduct", pid);
        if (!manufacturer.empty()) SetAttribute(devicePath, "manufacturer", manufacturer);
        if (!product.empty()) SetAttribute(devicePath, "product", product);
        if (!serial.empty()) SetAttribute(devicePath, "serial", serial);
    }

    // /sys/class/tty/<name>/type, the serial core's port type (0: no UART).
    void SetTtyType(const std::string& name, const std::string& type) {
        WriteText(root() / "sys/class/tty" / name / "type", type + "\n");
    }
    // A process /proc/<pid> named `comm` whose descriptor `fd` is open on `target`.
    void AddOpenFile(const std::string& pid, const std::string& comm, int fd,
                     const std::string& target) {
        std::filesystem::create_directories(root() / "proc" / pid / "fd");
        WriteText(root() / "proc" / pid / "comm", comm + "\n");
        std::filesystem::create_symlink(target, root() / "proc" / pid / "fd" / std::to_string(fd));
    }

  private:
    TempDir dir_;
};

}  // namespace qz::test
