// The locks that programs on this machine put on a serial device, so that two of them never talk
// over one line at the same time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qz {

// The folders of the UUCP-style lock files "LCK..<name>" (Qt SerialPort, minicom and lockdev
// write them there).
const std::vector<std::string>& DefaultLockDirectories();

struct LockFileHolder {
    std::string LockFile;  // the lock file's path
    long Pid = 0;          // the live process named in it
};

// The lock file of another live process for `device` in one of `directories`, or nothing. The
// device is looked for under its own name and, for a link such as /dev/serial/by-id/..., under
// the name of the device it points to; each in the forms Qt ("pts_3" for /dev/pts/3) and the
// older tools (the file name) write. A lock file of a process that has ended, or of this
// process, holds nothing.
std::optional<LockFileHolder> FindLockFileHolder(const std::string& device,
                                                 const std::vector<std::string>& directories);

// "Device or resource busy (<why>)", the words for a device that another program holds.
std::string BusyReason(const std::string& why);

}  // namespace qz
