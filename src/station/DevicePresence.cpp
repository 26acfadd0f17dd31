/*
 * Tells whether a device path leads to something by calling stat, and uses inotify only to learn
 * when to ask again. The constructor and Watch collect folders, and AddWatches watches those that
 * exist. Drain empties the event queue and then tries the remaining folders once more.
 */
#include "DevicePresence.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qz {

bool FileDevicePresence::Present(const std::string& device) {
    struct stat st {};
    // stat follows symbolic links, so a by-id link whose node has gone counts as absent.
    return !device.empty() && ::stat(device.c_str(), &st) == 0;
}

WatchedDevicePresence::WatchedDevicePresence() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    folders_ = {"/dev", "/dev/serial", "/dev/serial/by-id"};
    AddWatches();
}

WatchedDevicePresence::~WatchedDevicePresence() {
    if (fd_ >= 0) ::close(fd_);
}

void WatchedDevicePresence::Watch(const std::vector<std::string>& devices) {
    for (const std::string& device : devices) {
        const std::filesystem::path folder = std::filesystem::path(device).parent_path();
        if (!folder.empty()) folders_.insert(folder.string());
    }
    AddWatches();
}

void WatchedDevicePresence::AddWatches() {
    if (fd_ < 0) return;
    // A folder that is not there yet (by-id before the first adapter) is watched once its parent
    // tells it came.
    for (const std::string& folder : folders_) {
        if (watched_.count(folder) > 0) continue;
        const int wd = ::inotify_add_watch(
            fd_, folder.c_str(),
            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF);
        if (wd < 0) continue;
        watched_.insert(folder);
        watches_[wd] = folder;
    }
}

void WatchedDevicePresence::Drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an emptied queue ends the loop with -1 instead of
        // stalling the caller.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // A watched folder that went is watched again when it comes back.
            if ((e->mask & IN_IGNORED) != 0) {
                watched_.erase(watches_[e->wd]);
                watches_.erase(e->wd);
            }
            // Events vary in length: a 16-byte header with a name padded to 16 bytes moves at by
            // 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    AddWatches();
}

}  // namespace qz
