// The connection doctor's system checks on a fake machine: a device that is not there (and the
// ones that are), one this user may not open, one another program holds, and a pseudo-terminal
// that only its own far end holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FakeSystemTree.h"
#include "ports/DeviceCheck.h"

namespace qz::test {
namespace {

// A failed stat is recorded without ending the test, because the fatal assertions need a function
// returning void. The caller then goes on with the zeroed struct, so uid and gid read as 0.
struct ::stat StatOf(const std::filesystem::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

constexpr const char* kById = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";

// The nodes are ordinary files owned by whoever runs the tests, so the tests derive their
// identities from a node's real uid and gid instead of fixed numbers.
struct Machine {
    Machine() {
        tree.AddNode("ttyUSB0");
        tree.AddById(kById, "ttyUSB0");
        tree.AddTty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
        tree.AddNode("ttyUSB1");
        std::filesystem::create_directories(tree.root() / "dev/pts");
        WriteText(tree.root() / "dev/pts/3", "");
        // Modes are set explicitly because those of newly created files depend on the umask.
        std::filesystem::permissions(tree.root() / "dev/ttyUSB0", std::filesystem::perms(0660));
        std::filesystem::permissions(tree.root() / "dev/ttyUSB1", std::filesystem::perms(0600));
        std::filesystem::permissions(tree.root() / "dev/pts/3", std::filesystem::perms(0660));
        // A terminal program has ttyUSB1 open; a simulator holds both ends of pts/3.
        tree.AddOpenFile("4242", "minicom", 3, "/dev/ttyUSB1");
        // This descriptor on the multiplexer marks process 4300 as the far end; its own hold on
        // pts/3 must not count as another program's.
        tree.AddOpenFile("4300", "qzsim", 3, "/dev/ptmx");
        tree.AddOpenFile("4300", "qzsim", 4, "/dev/pts/3");
    }
    FakeSystemTree tree;
};

TEST(DeviceCheck, EachStepStopsAtItsFault) {
    Machine m;
    const struct ::stat node = StatOf(m.tree.root() / "dev/ttyUSB0");
    // The uid differs from the owner's and the primary gid from the node's, so only the
    // supplementary group grants access: 0660 gives that group read and write.
    const AccessIdentity member{node.st_uid + 1, node.st_gid + 1, {node.st_gid}, false};
    // Without the supplementary group the last digit of 0660 decides, and it is 0.
    const AccessIdentity stranger{node.st_uid + 1, node.st_gid + 1, {}, false};

    // ttyUSB1 exists too, but it has neither a by-id link nor a sysfs entry, so just ttyUSB0 is
    // expected among the devices present.
    const DeviceCheck missing = CheckDevice(m.tree.root(), "/dev/ttyUSB7", member);
    EXPECT_EQ(missing.result, DeviceCheck::Result::Missing);
    ASSERT_EQ(missing.Present.size(), 1u);
    EXPECT_EQ(missing.Present[0], std::string("/dev/ttyUSB0 (/dev/serial/by-id/") + kById + ")");

    const DeviceCheck ready = CheckDevice(m.tree.root(), "/dev/ttyUSB0", member);
    EXPECT_EQ(ready.result, DeviceCheck::Result::Ready);
    EXPECT_EQ(ready.ById, std::string("/dev/serial/by-id/") + kById);
    const DeviceCheck byLink =
        CheckDevice(m.tree.root(), std::string("/dev/serial/by-id/") + kById, member);
    EXPECT_EQ(byLink.result, DeviceCheck::Result::Ready);
    EXPECT_EQ(byLink.Node, "/dev/ttyUSB0");

    const DeviceCheck refused = CheckDevice(m.tree.root(), "/dev/ttyUSB0", stranger);
    EXPECT_EQ(refused.result, DeviceCheck::Result::NoPermission);
    EXPECT_FALSE(refused.Group.empty());
    EXPECT_NE(UdevRuleFor(refused.Group).find("GROUP=\"" + refused.Group + "\""),
              std::string::npos);

    // Root may open ttyUSB1 (0600), but minicom holds it.
    const AccessIdentity owner{node.st_uid, node.st_gid, {}, false};
    // The owner's uid matches, so 0600 lets the permission step pass and the result comes from the
    // holder step.
    const DeviceCheck held = CheckDevice(m.tree.root(), "/dev/ttyUSB1", owner);
    EXPECT_EQ(held.result, DeviceCheck::Result::Held);
    EXPECT_EQ(held.HeldBy, "open in process 4242 (minicom)");

    const DeviceCheck pty = CheckDevice(m.tree.root(), "/dev/pts/3", member);
    EXPECT_EQ(pty.result, DeviceCheck::Result::Ready) << pty.HeldBy;
    // Anyone else on the pseudo-terminal is another program.
    m.tree.AddOpenFile("4400", "cat", 0, "/dev/pts/3");
    // Process 4400 has pts/3 open but no /dev/ptmx, so the same call that gave Ready now gives
    // Held.
    EXPECT_EQ(CheckDevice(m.tree.root(), "/dev/pts/3", member).result, DeviceCheck::Result::Held);
}

TEST(DeviceCheck, ALiveLockFileHoldsTheDevice) {
    Machine m;
    const struct ::stat node = StatOf(m.tree.root() / "dev/ttyUSB0");
    const AccessIdentity member{node.st_uid + 1, node.st_gid + 1, {node.st_gid}, false};
    std::filesystem::create_directories(m.tree.root() / "run/lock");
    // The parent process is certain to be alive and is not the test itself.
    const std::string holder = std::to_string(::getppid());
    // The pid is right-aligned in ten columns: 4242 would get six leading spaces.
    WriteText(m.tree.root() / "run/lock/LCK..ttyUSB0",
              std::string(10 - holder.size(), ' ') + holder + "\n");
    // No process has ttyUSB0 open and member may access it, so the lock file alone accounts for
    // Held.
    const DeviceCheck held = CheckDevice(m.tree.root(), "/dev/ttyUSB0", member);
    EXPECT_EQ(held.result, DeviceCheck::Result::Held);
    EXPECT_NE(held.HeldBy.find("LCK..ttyUSB0"), std::string::npos) << held.HeldBy;
}

}  // namespace
}  // namespace qz::test
