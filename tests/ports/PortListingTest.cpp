// The listing of serial devices on a fake machine: a USB serial converter with a by-id link, a
// CDC ACM device, a converter without serial number (so without by-id link) and a built-in port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "FakeSystemTree.h"
#include "link/DeviceLock.h"
#include "ports/PortListing.h"

namespace qz::test {
namespace {

constexpr const char* kFtdiById = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
constexpr const char* kAcmById = "usb-QZ_Link_0001-if00";
constexpr const char* kHub = "pci0000:00/0000:00:14.0/usb1";

// Answers the presence check per device, by the device's file name.
class ProbeByName : public DeviceProbe {
  public:
    Result Probe(const std::string& device) override {
        const auto it = answers.find(std::filesystem::path(device).filename().string());
        return it == answers.end() ? Result{true, 0, {}} : it->second;
    }
    std::map<std::string, Result> answers;
};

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
    }

    FakeSystemTree tree;
};

TEST_F(PortListing, FindsEveryDeviceWithItsLinkAndUsbAttributes) {
    // ttyS0 only through the serial port library's list; the others through by-id and sysfs.
    const std::vector<SerialDeviceInfo> devices = ListSerialDevices(tree.root(), {"/dev/ttyS0"});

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

TEST_F(PortListing, ListingTellsAccessAndEndsWithTheSettingsLines) {
    ProbeByName probe;
    probe.answers["ttyUSB0"] = {false, EBUSY, BusyReason("locked by another program")};
    probe.answers["ttyS0"] = {false, EACCES, "Permission denied"};
    probe.answers["ttyUSB1"] = {false, EACCES, "Permission denied"};
    // Not opened, but locked by a live process (the one that runs this test).
    std::filesystem::create_directories(tree.root() / "run/lock");
    const std::string holder = std::to_string(::getppid());
    WriteText(tree.root() / "run/lock/LCK..ttyS0",
              std::string(10 - holder.size(), ' ') + holder + "\n");

    const std::string text =
        SerialDeviceListing(tree.root(), ListSerialDevices(tree.root(), {"/dev/ttyS0"}), probe);

    const std::string usb0 = text.substr(text.find("/dev/ttyUSB0\n"));
    EXPECT_TRUE(usb0.starts_with(std::string("/dev/ttyUSB0\n") +
                                 "    by-id:         /dev/serial/by-id/" + kFtdiById + "\n" +
                                 "    description:   FT232R USB UART\n" +
                                 "    manufacturer:  FTDI\n" + "    USB VID:PID:   0403:6001\n" +
                                 "    serial number: A10K1234\n" + "    permission:    yes"))
        << text;
    EXPECT_NE(usb0.find("    held:          yes: " + BusyReason("locked by another program")),
              std::string::npos)
        << text;
    const std::string s0 = text.substr(text.find("/dev/ttyS0\n"));
    EXPECT_NE(s0.find("    permission:    no: Permission denied"), std::string::npos) << text;
    EXPECT_NE(s0.find("    held:          yes: lock file /run/lock/LCK..ttyS0 of process " +
                      holder + "\n"),
              std::string::npos)
        << text;
    const std::string usb1 = text.substr(text.find("/dev/ttyUSB1\n"));
    EXPECT_NE(usb1.find("    held:          unknown\n"), std::string::npos) << text;
    const std::string acm = text.substr(text.find("/dev/ttyACM0\n"));
    EXPECT_NE(acm.find("    held:          no\n"), std::string::npos) << text;

    // The stable link where there is one, else the device node; in the order of the listing.
    EXPECT_TRUE(text.ends_with(std::string("[COM]\n") + "Device1=/dev/serial/by-id/" + kAcmById +
                               "\n" + "Device2=/dev/ttyS0\n" + "Device3=/dev/serial/by-id/" +
                               kFtdiById + "\n" + "Device4=/dev/ttyUSB1\n"))
        << text;
}

TEST(PortListingWithoutDevices, SaysSoPlainly) {
    TempDir empty;
    ProbeByName probe;
    const auto devices = ListSerialDevices(empty.path(), {});
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(SerialDeviceListing(empty.path(), devices, probe),
              "No serial device found on this machine.\n");
}

}  // namespace
}  // namespace qz::test
