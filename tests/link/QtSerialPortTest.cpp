// The Qt port on a real pseudo-terminal pair. The master end plays the controller; waits for the
// other end are bounded in real time, which only these tests do.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "LinkFakes.h"
#include "link/QtSerialPort.h"
#include "support/Harness.h"

namespace qz::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kBound{3000};

// What the master end receives, until `count` bytes are in or the bound has passed.
Bytes ReadMaster(int master, std::size_t count) {
    Bytes got;
    const auto deadline = steady_clock::now() + kBound;
    while (got.size() < count && steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        std::uint8_t buffer[512];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void WriteMaster(int master, const Bytes& data) {
    ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Polls the port until `count` bytes wait or the bound has passed.
std::size_t WaitForBytes(SerialPort& port, std::size_t count) {
    const auto deadline = steady_clock::now() + kBound;
    std::size_t waiting = port.BytesWaiting();
    while (waiting < count && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
        waiting = port.BytesWaiting();
    }
    return waiting;
}

speed_t SpeedSeenByMaster(int master) {
    // Terminal settings asked of the master end are those of the slave.
    termios tio{};
    if (::tcgetattr(master, &tio) != 0) return 0;
    return ::cfgetospeed(&tio);
}

class QtSerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ready());
        port.SetDevice(pty.SlavePath());
        port.SetLockDirectories({lockDir.path().string()});
    }

    PseudoTerminal pty;
    TempDir lockDir;
    QtSerialPort port;
};

TEST_F(QtSerialPortTest, SettingsApplyWhileOpenAndBytesPassBothWaysUnchanged) {
    port.SetSettings({9600, 'N', 8, 1});
    port.SetRts(true);  // a pseudo-terminal has no RTS line
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.ErrorText(), "");
    EXPECT_EQ(SpeedSeenByMaster(pty.Master()), static_cast<speed_t>(B9600));

    port.SetSettings({38400, 'N', 8, 1});
    EXPECT_EQ(SpeedSeenByMaster(pty.Master()), static_cast<speed_t>(B38400));
    EXPECT_EQ(port.Settings(), (LineSettings{38400, 'N', 8, 1}));
    EXPECT_EQ(port.ErrorText(), "");

    // Raw bytes: no line-end translation, no signal or flow-control characters.
    const Bytes out{0x00, 0xB0, 0x0A, 0x0D, 0x03, 0x11, 0x13, 0xFF};
    ASSERT_TRUE(port.Write(out));
    EXPECT_EQ(ReadMaster(pty.Master(), out.size()), out);

    const Bytes in{0x0D, 0x0A, 0x03, 0x1A, 0x13, 0x7F, 0xB2};
    WriteMaster(pty.Master(), in);
    EXPECT_EQ(WaitForBytes(port, in.size()), in.size());
    EXPECT_EQ(port.Read(), in);
    EXPECT_EQ(port.BytesWaiting(), 0u);
    EXPECT_EQ(port.Read(), Bytes{});

    port.SetRts(false);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.ErrorText(), "");
}

TEST_F(QtSerialPortTest, ReceiveSideHoldsAtMost256Bytes) {
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    Bytes flood(300);
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i * 7);
    WriteMaster(pty.Master(), flood);

    EXPECT_EQ(WaitForBytes(port, SerialPort::kBufferSize), SerialPort::kBufferSize);
    std::this_thread::sleep_for(milliseconds(50));  // the tail lands with the device meanwhile
    EXPECT_EQ(port.BytesWaiting(), SerialPort::kBufferSize);
    EXPECT_EQ(port.Read(), Bytes(flood.begin(), flood.begin() + 256));
    port.DiscardInput();
    EXPECT_EQ(port.BytesWaiting(), 0u);

    // The tail was dropped with the device's own buffer: what comes next is all there is.
    WriteMaster(pty.Master(), {0x5A});
    EXPECT_EQ(WaitForBytes(port, 1), 1u);
    EXPECT_EQ(port.Read(), Bytes{0x5A});
}

TEST_F(QtSerialPortTest, EvenParityOnAPseudoTerminalIsNoFault) {
    port.SetSettings({57600, 'E', 8, 1});
    port.SetRts(true);
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    EXPECT_EQ(port.ErrorText(), "");
    EXPECT_EQ(SpeedSeenByMaster(pty.Master()), static_cast<speed_t>(B57600));

    port.SetSettings({38400, 'N', 8, 1});
    port.SetSettings({57600, 'E', 8, 1});
    EXPECT_EQ(port.ErrorText(), "");
    EXPECT_EQ(SpeedSeenByMaster(pty.Master()), static_cast<speed_t>(B57600));
    ASSERT_TRUE(port.Write({0x12, 0x34}));
    EXPECT_EQ(ReadMaster(pty.Master(), 2), (Bytes{0x12, 0x34}));
}

// A pseudo-terminal has no serial driver behind it: the low-latency request is refused, and the
// port goes on as before. The in-memory port plays an adapter whose driver takes it.
TEST_F(QtSerialPortTest, LowLatencyRefusedByThePseudoTerminalIsNoFault) {
    EXPECT_FALSE(port.SetLowLatency(true));  // not open
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    EXPECT_FALSE(port.SetLowLatency(true));
    EXPECT_FALSE(port.SetLowLatency(false));
    EXPECT_EQ(port.ErrorText(), "");
    ASSERT_TRUE(port.Write({0x70}));
    EXPECT_EQ(ReadMaster(pty.Master(), 1), Bytes{0x70});
    WriteMaster(pty.Master(), {0x80, 0x0C});
    EXPECT_EQ(WaitForBytes(port, 2), 2u);
    EXPECT_EQ(port.Read(), (Bytes{0x80, 0x0C}));
    port.Close();
    EXPECT_EQ(port.ErrorText(), "");

    ManualClock clock;
    sim::InMemoryPort adapter(clock, nullptr);
    EXPECT_FALSE(adapter.SetLowLatency(true));
    ASSERT_TRUE(adapter.Open());
    EXPECT_TRUE(adapter.SetLowLatency(true));
    EXPECT_TRUE(adapter.LowLatency());
    adapter.Close();
    EXPECT_FALSE(adapter.LowLatency());
}

TEST_F(QtSerialPortTest, DeviceThatGoesAwayIsReportedAndNothingElseHappens) {
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    pty.CloseMaster();  // the far end hangs up, as a pulled adapter does

    EXPECT_EQ(port.BytesWaiting(), 0u);
    EXPECT_THAT(port.ErrorText(), ::testing::AnyOf(::testing::Eq("the device is gone"),
                                                   ::testing::Eq("the device hung up")));
    EXPECT_EQ(port.Read(), Bytes{});
    EXPECT_FALSE(port.Write({0x00}));
    port.SetSettings({38400, 'N', 8, 1});
    port.DiscardInput();
    port.SetRts(false);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.ErrorText(), "");
}

TEST_F(QtSerialPortTest, DeviceHeldElsewhereOrMissingDoesNotOpen) {
    {
        QtSerialPort first;
        first.SetDevice(pty.SlavePath());
        ASSERT_TRUE(first.Open()) << first.ErrorText();
        EXPECT_FALSE(port.Open());
        EXPECT_NE(port.ErrorText(), "");
    }
    {
        int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_FALSE(port.Open());
        EXPECT_NE(port.ErrorText().find(std::strerror(EBUSY)), std::string::npos)
            << port.ErrorText();
        ::close(other);
    }
    {
        std::string name = pty.SlavePath().substr(5);
        std::replace(name.begin(), name.end(), '/', '_');
        const auto lockFile = lockDir.path() / ("LCK.." + name);
        WriteText(lockFile, "      " + std::to_string(::getppid()) + "\n");
        EXPECT_FALSE(port.Open());
        EXPECT_NE(port.ErrorText().find(lockFile.string()), std::string::npos) << port.ErrorText();
        std::filesystem::remove(lockFile);
    }
    ASSERT_TRUE(port.Open()) << port.ErrorText();
    EXPECT_EQ(port.ErrorText(), "");
    port.Close();

    port.SetDevice((lockDir.path() / "ttyNone").string());
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.ErrorText(), std::strerror(ENOENT));
}

// The download control on the real port: the first frame reaches the line without an event
// loop, a reply reaches the link, and a hang-up ends the run with the device named.
TEST_F(QtSerialPortTest, DownloadRunOverThePseudoTerminal) {
    Harness h(nullptr);
    PosixDeviceProbe probe{{lockDir.path().string()}};
    DownloadControl control(h.session, port, h.clock, probe);
    FakeLinkRecord boot;
    FakeLinkRecord handshake;
    UseFakeLinks(control, boot, handshake);
    control.SetDeviceOverride([this](int) { return pty.SlavePath(); });
    h.SystemFile(Bytes(32, 0x11));
    h.session.job.SeriesCode = 4;
    h.session.job.FileEndAddress = 0x1F;

    ASSERT_EQ(control.Start(), StartResult::Started) << h.LogFrom();
    EXPECT_EQ(ReadMaster(pty.Master(), 1), Bytes{0x00});

    WriteMaster(pty.Master(), {0xB0});
    const auto deadline = steady_clock::now() + kBound;
    while (control.engine()->run().RxText.empty() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
        h.clock.Advance(100);
        control.Service();
    }
    ASSERT_FALSE(boot.ticks.empty());
    EXPECT_TRUE(boot.ticks.back().BytesArrived);
    EXPECT_EQ(control.engine()->run().RxText, Bytes{0xB0});

    pty.CloseMaster();
    h.clock.Advance(100);
    control.Service();
    EXPECT_FALSE(control.Running());
    EXPECT_FALSE(port.IsOpen());
    const std::string stop = control.LastStopMessage();
    EXPECT_TRUE(stop.starts_with(h.session.frmMain.PortFailed)) << stop;
    EXPECT_NE(stop.find(pty.SlavePath()), std::string::npos) << stop;
}

}  // namespace
}  // namespace qz::test

int main(int argc, char** argv) {
    // Qt's socket notifiers want an application object; no event loop runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
