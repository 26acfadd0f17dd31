// Which devices of a station are there (a USB adapter plugged in, a controller's cable on a
// pseudo-terminal's link). The station asks when it looks; a source with a descriptor tells the
// loop when to look (readable on a change), one without is looked at every 500 ms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz {

class DevicePresence {
  public:
    virtual ~DevicePresence() = default;
    virtual bool Present(const std::string& device) = 0;
    // The devices the station looks for (their folders are watched).
    virtual void Watch(const std::vector<std::string>& /*devices*/) {}
    // A descriptor that is readable when a device may have come or gone; -1 when the source has
    // none and is looked at every kLookMs.
    virtual int Descriptor() const { return -1; }
    // Takes what made the descriptor readable.
    virtual void Drain() {}

    static constexpr std::int64_t kLookMs = 500;
};

// A device is there while its path leads to something.
class FileDevicePresence : public DevicePresence {
  public:
    bool Present(const std::string& device) override;
};

// The same, told of changes by inotify: the folders of the devices watched (and /dev,
// /dev/serial/by-id), so that an adapter is seen the moment its node or link appears. Without
// inotify it is looked at every 500 ms.
class WatchedDevicePresence : public FileDevicePresence {
  public:
    WatchedDevicePresence();
    ~WatchedDevicePresence() override;
    WatchedDevicePresence(const WatchedDevicePresence&) = delete;
    WatchedDevicePresence& operator=(const WatchedDevicePresence&) = delete;
    void Watch(const std::vector<std::string>& devices) override;
    int Descriptor() const override { return fd_; }
    void Drain() override;

  private:
    void AddWatches();
    int fd_ = -1;
    std::set<std::string> folders_;
    std::set<std::string> watched_;
    std::map<int, std::string> watches_;
};

// The devices named in a set are there: simulations and tests plug and unplug them.
class SetDevicePresence : public DevicePresence {
  public:
    bool Present(const std::string& device) override { return devices.count(device) > 0; }
    std::set<std::string> devices;
};

}  // namespace qz
