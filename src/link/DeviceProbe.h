// The presence check of a serial device before the first run.
#pragma once

#include <string>
#include <vector>

namespace qz {

// Opens a device read-write, exclusively, only if it exists, and closes it at once.
class DeviceProbe {
  public:
    virtual ~DeviceProbe() = default;
    struct Result {
        bool Present = false;
        int Errno = 0;       // errno of the failed open, 0 when none
        std::string Reason;  // the system's words for it
    };
    virtual Result Probe(const std::string& device) = 0;
};

// The POSIX presence check. Besides the open itself, a device counts as held by another program
// when that program opened it exclusively (TIOCEXCL), holds an flock on it, or has a live lock
// file "LCK..<name>" in one of the lock folders. A file that is no terminal is no serial device.
class PosixDeviceProbe : public DeviceProbe {
  public:
    PosixDeviceProbe();  // the system's lock folders
    explicit PosixDeviceProbe(std::vector<std::string> lockDirectories);
    Result Probe(const std::string& device) override;

  private:
    std::vector<std::string> lockDirectories_;
};

}  // namespace qz
