#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DeviceLock.h"
#include "DeviceProbe.h"

namespace qz {

PosixDeviceProbe::PosixDeviceProbe() : lockDirectories_(DefaultLockDirectories()) {}

PosixDeviceProbe::PosixDeviceProbe(std::vector<std::string> lockDirectories)
    : lockDirectories_(std::move(lockDirectories)) {}

DeviceProbe::Result PosixDeviceProbe::Probe(const std::string& device) {
    // No O_CREAT: only a device that exists opens. O_NONBLOCK so a modem line cannot hold us.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return {false, err, std::strerror(err)};
    }
    Result result{true, 0, {}};
    auto busy = [&result](const std::string& why) { result = {false, EBUSY, BusyReason(why)}; };

    if (!::isatty(fd)) {
        result = {false, ENOTTY, "not a serial device"};
    } else if (int exclusive = 0; ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // Another program opened it in exclusive mode. Others get EBUSY from the open itself;
        // a privileged user passes the open and only sees the flag.
        busy("opened exclusively by another program");
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            busy("locked by another program");
        else
            result = {false, errno, std::strerror(errno)};
    } else if (auto holder = FindLockFileHolder(device, lockDirectories_)) {
        busy("lock file " + holder->LockFile + " of process " + std::to_string(holder->Pid));
    }
    ::close(fd);  // also releases the flock
    return result;
}

}  // namespace qz
