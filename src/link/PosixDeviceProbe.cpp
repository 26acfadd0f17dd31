#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DownloadControl.h"

namespace qz {

DeviceProbe::Result PosixDeviceProbe::Probe(const std::string& device) {
    // No O_CREAT: only a device that exists opens. O_NONBLOCK so a modem line cannot hold us.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return {false, err, std::strerror(err)};
    }
    // Another program that holds the device keeps a lock on it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return {false, err == EWOULDBLOCK ? EBUSY : err,
                err == EWOULDBLOCK ? std::strerror(EBUSY) : std::strerror(err)};
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return {true, 0, {}};
}

}  // namespace qz
