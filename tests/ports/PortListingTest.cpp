// The listing of serial devices on a fake machine: a USB serial converter with a by-id link, a
// CDC ACM device, a converter without serial number (so without by-id link) and a built-in port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FakeSystemTree.h"
#include "link/DeviceLock.h"
#include "ports/PortListing.h"

namespace qz::test {
namespace {

constexpr const char* kFtdiById = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
constexpr const char* kAcmById = "usb-QZ_Link_0001-if00";
constexpr const char* kHub = "pci0000:00/0000:00:14.0/usb1";

// Reports every open of a file in the watched folder (inotify): listing the devices must open
// none of them, since an open raises DTR and RTS.
class OpenWatch {
  public:
    explicit OpenWatch(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Watching() const { return fd_ >= 0; }
    // The names opened since the watch began; with `only`, that name alone (other programs may
    // open other files in the folder meanwhile).
    std::vector<std::string> Opened(const std::string& only = {}) {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "(the folder)";
                if (only.empty() || name == only) names.push_back(name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

  private:
    int fd_;
};

struct ::stat StatOf(const std::filesystem::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class PortListing : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string hub = kHub;
        // The root hub carries USB ids of its own: the nearest USB device above a tty counts.
        tree.SetUsb(hub, "1d6b", "0002", "Linux", "xHCI Host Controller", "0000:00:14.0");
        tree.AddNode("ttyUSB0");
        tree.AddById(kFtdiById, "ttyUSB0");
        tree.AddTty("ttyUSB0", hub + "/1-1/1-1:1.0/ttyUSB0");
        tree.SetUsb(hub + "/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A10K1234");

        tree.AddNode("ttyACM0");
        tree.AddById(kAcmById, "ttyACM0");
        tree.AddTty("ttyACM0", hub + "/1-2/1-2:1.0");
        tree.SetUsb(hub + "/1-2", "0483", "5740", "QZ", "QZ Link", "0001");

        tree.AddNode("ttyUSB1");
        tree.AddTty("ttyUSB1", hub + "/1-3/1-3:1.0/ttyUSB1");
        tree.SetUsb(hub + "/1-3", "1a86", "7523", "", "USB Serial", "");

        tree.AddNode("ttyS0");
        tree.AddTty("ttyS0", "platform/serial8250/tty/ttyS0");
        tree.SetTtyType("ttyS0", "4");
        // A port of the serial driver without a UART behind it, and a virtual console.
        tree.AddNode("ttyS1");
        tree.AddTty("ttyS1", "platform/serial8250/tty/ttyS1");
        tree.SetTtyType("ttyS1", "0");
        tree.AddNode("tty1");
        std::filesystem::create_directories(tree.root() / "sys/class/tty/tty1");
    }

    FakeSystemTree tree;
};

TEST_F(PortListing, FindsEveryDeviceWithItsLinkAndUsbAttributes) {
    // From by-id and sysfs alone; ttyS1 has no UART, tty1 is no hardware.
    const std::vector<SerialDeviceInfo> devices = ListSerialDevices(tree.root(), {});

    struct Expected {
        std::string device, byId, description, manufacturer, vid, pid, serial;
    };
    const std::vector<Expected> expected = {
        {"/dev/ttyACM0", std::string("/dev/serial/by-id/") + kAcmById, "QZ Link", "QZ", "0483",
         "5740", "0001"},
        {"/dev/ttyS0", "", "", "", "", "", ""},
        {"/dev/ttyUSB0", std::string("/dev/serial/by-id/") + kFtdiById, "FT232R USB UART", "FTDI",
         "0403", "6001", "A10K1234"},
        {"/dev/ttyUSB1", "", "USB Serial", "", "1a86", "7523", ""},
    };
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].device);
        EXPECT_EQ(devices[i].Device, expected[i].device);
        EXPECT_EQ(devices[i].ById, expected[i].byId);
        EXPECT_EQ(devices[i].Description, expected[i].description);
        EXPECT_EQ(devices[i].Manufacturer, expected[i].manufacturer);
        EXPECT_EQ(devices[i].VendorId, expected[i].vid);
        EXPECT_EQ(devices[i].ProductId, expected[i].pid);
        EXPECT_EQ(devices[i].SerialNumber, expected[i].serial);
    }
}

TEST_F(PortListing, DescribesADeviceThroughAnyLinkToIt) {
    const std::string byId = std::string("/dev/serial/by-id/") + kFtdiById;
    std::filesystem::create_symlink("ttyUSB0", tree.root() / "dev/plc-line");

    for (const std::string& name :
         {std::string("/dev/ttyUSB0"), byId, std::string("/dev/plc-line")}) {
        SCOPED_TRACE(name);
        const auto info = DescribeSerialDevice(tree.root(), name);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->Device, "/dev/ttyUSB0");
        EXPECT_EQ(info->ById, byId);
        EXPECT_EQ(info->SerialNumber, "A10K1234");
        EXPECT_EQ(SerialDeviceSummary(*info),
                  "FT232R USB UART, FTDI, USB 0403:6001, serial A10K1234");
    }
    EXPECT_FALSE(DescribeSerialDevice(tree.root(), "/dev/ttyUSB7").has_value());
    // A port without USB attributes has nothing to add to its device name.
    EXPECT_EQ(SerialDeviceSummary(*DescribeSerialDevice(tree.root(), "/dev/ttyS0")), "");
}

TEST(PortAccess, ModeGrantsReadWriteByOwnerGroupOrOthers) {
    const AccessIdentity user{1000, 1000, {20, 27}, false};
    const AccessIdentity root{0, 0, {}, false};
    const struct {
        const char* name;
        std::uint32_t mode, owner, group;
        AccessIdentity who;
        bool grants;
    } cases[] = {
        {"dialout member by a supplementary group", 0660, 0, 20, user, true},
        {"member by the primary group", 0660, 0, 1000, user, true},
        {"member, group may only read", 0640, 0, 20, user, false},
        {"no member, others may not", 0660, 0, 5, user, false},
        {"no member, others may", 0666, 0, 5, user, true},
        {"owner", 0600, 1000, 5, user, true},
        {"owner may only read: the group's bits do not count for the owner", 0466, 1000, 20, user,
         false},
        {"member, the others' bits do not count for a member", 0606, 0, 20, user, false},
        {"root whatever the mode", 0000, 5, 5, root, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModeGrantsReadWrite(S_IFCHR | c.mode, c.owner, c.group, c.who), c.grants);
    }
}

TEST_F(PortListing, ListingTellsAccessAndHoldersWithoutOpeningADevice) {
    const auto dev = tree.root() / "dev";
    // The nodes belong to whoever runs the test; the listing asks for another user who is in
    // the nodes' group, so each node's mode decides.
    const struct ::stat node = StatOf(dev / "ttyUSB0");
    const AccessIdentity member{node.st_uid + 1, node.st_gid + 1, {node.st_gid}, false};
    std::filesystem::permissions(dev / "ttyUSB0", std::filesystem::perms(0660));
    std::filesystem::permissions(dev / "ttyACM0", std::filesystem::perms(0660));
    std::filesystem::permissions(dev / "ttyS0", std::filesystem::perms(0600));
    std::filesystem::permissions(dev / "ttyUSB1", std::filesystem::perms(0604));
    // ttyUSB0 is open in a terminal program; ttyS0 carries a live process's lock file, ttyACM0
    // the lock file of a process that has ended.
    tree.AddOpenFile("4242", "minicom", 3, "/dev/ttyUSB0");
    tree.AddOpenFile("4243", "bash", 0, "/dev/pts/1");
    std::filesystem::create_directories(tree.root() / "run/lock");
    std::filesystem::create_directories(tree.root() / "var/lock");
    const std::string holder = std::to_string(::getppid());
    WriteText(tree.root() / "run/lock/LCK..ttyS0",
              std::string(10 - holder.size(), ' ') + holder + "\n");
    WriteText(tree.root() / "var/lock/LCK..ttyACM0", "2147483646\n");

    OpenWatch watch(dev);
    ASSERT_TRUE(watch.Watching());
    const std::string text =
        SerialDeviceListing(tree.root(), ListSerialDevices(tree.root(), {}), member);
    EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << "a device was opened";

    const std::string group = " (group " + [&] {
        const struct ::group* g = ::getgrgid(node.st_gid);
        return g ? std::string(g->gr_name) : std::to_string(node.st_gid);
    }() + ")";
    const auto block = [&](const std::string& device) {
        const std::size_t at = text.find(device + "\n");
        EXPECT_NE(at, std::string::npos) << device << "\n" << text;
        const std::size_t end = text.find("\n/dev/", at + 1);
        return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    };
    EXPECT_TRUE(
        block("/dev/ttyUSB0")
            .starts_with(std::string("/dev/ttyUSB0\n") + "    by-id:         /dev/serial/by-id/" +
                         kFtdiById + "\n" + "    description:   FT232R USB UART\n" +
                         "    manufacturer:  FTDI\n" + "    USB VID:PID:   0403:6001\n" +
                         "    serial number: A10K1234\n" + "    permission:    yes" + group + "\n" +
                         "    held:          yes: open in process 4242 (minicom)\n"))
        << text;
    EXPECT_NE(block("/dev/ttyS0")
                  .find("    permission:    no: Permission denied" + group + "\n" +
                        "    held:          yes: lock file /run/lock/LCK..ttyS0 "
                        "of process " +
                        holder + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(block("/dev/ttyUSB1")
                  .find("    permission:    no: Permission denied" + group +
                        "\n    held:          unknown\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        block("/dev/ttyACM0").find("    permission:    yes" + group + "\n    held:          no\n"),
        std::string::npos)
        << text;

    // The stable link where there is one, else the device node; in the order of the listing.
    EXPECT_TRUE(text.ends_with(std::string("[COM]\n") + "Device1=/dev/serial/by-id/" + kAcmById +
                               "\n" + "Device2=/dev/ttyS0\n" + "Device3=/dev/serial/by-id/" +
                               kFtdiById + "\n" + "Device4=/dev/ttyUSB1\n"))
        << text;
}

// The real machine's /proc: a pseudo-terminal that another process (a child) holds open is
// found held by it, and neither the check nor the listing opens it.
TEST(PortListingOnThisMachine, OpensNoDeviceAndFindsAHolderInProc) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string name = std::filesystem::path(slave).filename().string();
    OpenWatch watch("/dev/pts");
    ASSERT_TRUE(watch.Watching());
    // A child that holds the device open, as another program would.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // The child's open is the one open the watch may see.
    const auto opened = [&] {
        for (int i = 0; i < 200; ++i) {
            const std::vector<std::string> names = watch.Opened(name);
            if (!names.empty()) return names;
            ::usleep(5000);
        }
        return std::vector<std::string>{};
    }();
    EXPECT_EQ(opened.size(), 1u);

    const SerialDeviceAccess access =
        CheckSerialDeviceAccess("/", slave, AccessIdentity::OfThisProcess());
    const std::string listing = SerialDeviceListing("/", ListSerialDevices("/", {slave}));
    EXPECT_EQ(watch.Opened(name), std::vector<std::string>{}) << "the device was opened";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(master);

    EXPECT_TRUE(access.MayOpen);
    EXPECT_TRUE(access.Held);
    EXPECT_TRUE(access.HeldBy.starts_with("open in process " + std::to_string(child)))
        << access.HeldBy;
    EXPECT_NE(listing.find(slave + "\n"), std::string::npos) << listing;
}

TEST(PortListingWithoutDevices, SaysSoPlainly) {
    TempDir empty;
    const auto devices = ListSerialDevices(empty.path(), {});
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(SerialDeviceListing(empty.path(), devices),
              "No serial device found on this machine.\n");
}

}  // namespace
}  // namespace qz::test
