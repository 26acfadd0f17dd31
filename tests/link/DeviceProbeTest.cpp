// The presence check on real devices: a pseudo-terminal stands in for the serial device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "LinkFakes.h"
#include "link/DeviceLock.h"
#include "support/Harness.h"

namespace qz::test {
namespace {

// The listing itself holds a descriptor that is counted too, so a single result is one too high;
// compare two results instead.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A process id that belonged to a process that has ended.
long EndedPid() {
    pid_t child = ::fork();
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // which could otherwise print test output twice.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for by now. Before that it would remain as a zombie, and its id
    // would still answer as existing.
    return child;
}

class DeviceProbeTest : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test probes an empty path.
    void SetUp() override { ASSERT_TRUE(pty.Ready()); }

    // The name Qt gives the lock file of the pseudo-terminal ("pts_3").
    std::string QtLockName() const {
        // Drops the five characters of "/dev/": "/dev/pts/3" becomes "pts/3", and the slash then
        // an underscore.
        std::string name = pty.SlavePath().substr(5);
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }

    PseudoTerminal pty;
    TempDir lockDir;
    // Declared after lockDir because its initialiser reads that path. With a private lock folder,
    // lock files of the machine cannot influence the result.
    PosixDeviceProbe probe{{lockDir.path().string()}};
};

TEST_F(DeviceProbeTest, PresentDeviceIsOpenedAndClosedAgain) {
    const std::size_t before = OpenDescriptors();
    DeviceProbe::Result result = probe.Probe(pty.SlavePath());
    EXPECT_TRUE(result.Present) << result.Reason;
    EXPECT_EQ(result.Errno, 0);
    EXPECT_EQ(OpenDescriptors(), before);
    // Nothing of the check is left on the device: another program can take it exclusively.
    int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // flock treats separately opened descriptors as rivals even within one process, so a lock left
    // behind by the probe would make this call fail.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(DeviceProbeTest, MissingDeviceAndNonDevicesAreAbsent) {
    DeviceProbe::Result missing = probe.Probe((lockDir.path() / "ttyNone").string());
    EXPECT_FALSE(missing.Present);
    EXPECT_EQ(missing.Errno, ENOENT);
    EXPECT_EQ(missing.Reason, std::strerror(ENOENT));
    // Probing must not create the path it asks about.
    EXPECT_FALSE(std::filesystem::exists(lockDir.path() / "ttyNone"));

    const auto file = lockDir.path() / "plain";
    WriteText(file, "not a device");
    DeviceProbe::Result plain = probe.Probe(file.string());
    EXPECT_FALSE(plain.Present);
    // A regular file can be opened, so it is told apart by not being a terminal.
    EXPECT_EQ(plain.Errno, ENOTTY);
}

TEST_F(DeviceProbeTest, DeviceHeldByAnotherProgramIsAbsent) {
    struct Hold {
        const char* Name;
        unsigned long Request;  // 0: flock
    };
    // Two independent ways to claim a device; the probe has to report both as busy.
    for (Hold hold : {Hold{"flock", 0}, Hold{"exclusive mode", TIOCEXCL}}) {
        SCOPED_TRACE(hold.Name);
        int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other, 0);
        if (hold.Request == 0)
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        else
            ASSERT_EQ(::ioctl(other, hold.Request), 0);

        DeviceProbe::Result result = probe.Probe(pty.SlavePath());
        EXPECT_FALSE(result.Present);
        EXPECT_EQ(result.Errno, EBUSY);
        EXPECT_NE(result.Reason.find(std::strerror(EBUSY)), std::string::npos) << result.Reason;

        // Exclusive mode belongs to the terminal, not to the descriptor, and the pseudo-terminal
        // lives on after the close, so it is cleared explicitly. The flock ends with the close.
        if (hold.Request == TIOCEXCL) ::ioctl(other, TIOCNXCL);
        ::close(other);
        EXPECT_TRUE(probe.Probe(pty.SlavePath()).Present);
    }
}

TEST_F(DeviceProbeTest, LockFilesOfLiveProcessesHoldTheDevice) {
    // The parent is certainly alive and is not this process. That matters because a lock file with
    // the process's own id does not count as held.
    const long live = static_cast<long>(::getppid());
    const long ended = EndedPid();
    const std::string link = (lockDir.path() / "ttyLinked").string();
    std::filesystem::create_symlink(pty.SlavePath(), link);
    const std::string baseName = std::filesystem::path(pty.SlavePath()).filename().string();
    char padded[16];
    // The other common layout of lock files: the id right-aligned to ten characters and a newline,
    // so leading spaces have to be skipped when it is read.
    std::snprintf(padded, sizeof padded, "%10ld\n", live);

    struct Case {
        std::string Device;
        std::string LockName;
        std::string Content;
        bool Held;
    };
    const std::vector<Case> cases{
        {pty.SlavePath(), QtLockName(), std::to_string(live) + "\nqzsim\nhost\n", true},
        {pty.SlavePath(), baseName, padded, true},
        {link, QtLockName(), std::to_string(live) + "\n", true},  // the device a link points to
        {link, "ttyLinked", padded, true},
        {pty.SlavePath(), QtLockName(), std::to_string(ended) + "\n", false},  // stale
        {pty.SlavePath(), QtLockName(), std::to_string(::getpid()) + "\n", false},
        {pty.SlavePath(), QtLockName(), "garbage\n", false},
        {pty.SlavePath(), "ttyOther", padded, false},
    };
    // Each round removes its lock file at the end, so the next case sees only its own. A held
    // device must also be explained by the path of the lock file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device + " LCK.." + c.LockName + " " + c.Content);
        const auto lockFile = lockDir.path() / ("LCK.." + c.LockName);
        WriteText(lockFile, c.Content);
        DeviceProbe::Result result = probe.Probe(c.Device);
        EXPECT_EQ(result.Present, !c.Held) << result.Reason;
        if (c.Held) {
            EXPECT_EQ(result.Errno, EBUSY);
            EXPECT_NE(result.Reason.find(lockFile.string()), std::string::npos) << result.Reason;
        }
        std::filesystem::remove(lockFile);
    }
}

}  // namespace
}  // namespace qz::test
