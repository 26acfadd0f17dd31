// The download control on the in-memory port: starting and ending runs, the first frames, the
// tick prologue and the failures of the port and the system file around a run.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "LinkFakes.h"
#include "support/Harness.h"

namespace qz::test {
namespace {

const std::string kCrLfText(kCrLf);

// The download control wired to two stand-in links, a scripted controller at the far end and a
// job ready to run: a QZ2 at 0xC000, 64 bytes of a system file, port COM1.
struct Rig {
    explicit Rig(const std::string& settingsText = "") : h(&controller, settingsText) {
        // Has to happen before the first Start, so that runs use the recording links. Series 3
        // goes to the handshake record, the other series to the boot record.
        UseFakeLinks(h.control, boot, handshake);
        h.SystemFile(Bytes(64, 0x5A));
        Job& j = h.session.job;
        j.SeriesCode = 2;
        j.PlcAddress = 0xC000;
        // Both offsets are inclusive. The end, 0x3F, is the last byte of the 64-byte file.
        j.FileStartAddress = 0x10;
        j.FileEndAddress = 0x3F;
    }

    const FrmMainTexts& t() const { return h.session.frmMain; }

    // The lines of a start that gets the port open.
    std::vector<std::string> StartLines(bool presenceCheck, int series, int port = 1) const {
        // Built from the session's own texts, so the expectation holds for whatever language is
        // loaded. Tests compare the whole list, which makes the order and the number of lines part
        // of the check: four with the presence check, three without.
        std::vector<std::string> lines;
        if (presenceCheck) lines.push_back(t().OpenCOMM + Dec(port) + "……" + kCrLfText);
        lines.push_back("COM" + Dec(port) + t().CommOpenSucess + kCrLfText);
        lines.push_back((series == 3 ? t().BTShowTwo : t().BTShowOne) + kCrLfText);
        lines.push_back(kCrLfText + t().LinkPLC + kCrLfText);
        return lines;
    }

    // Messages pile up over the life of the rig. Take the size before an action and pass it here
    // to see just what that action logged; it must not exceed the current size.
    std::vector<std::string> MessagesFrom(std::size_t from) const {
        return {h.messages.begin() + static_cast<std::ptrdiff_t>(from), h.messages.end()};
    }

    // Everything released and the run's end reported to the shell.
    void ExpectIdle() const {
        EXPECT_FALSE(h.control.Running());
        EXPECT_FALSE(h.port.IsOpen());
        EXPECT_FALSE(h.port.Rts());
        EXPECT_FALSE(h.control.NextWakeMs());
        EXPECT_FALSE(h.control.file().IsOpen());
        // Asserts first that there is a report, because back() on an empty vector is undefined.
        // The last report has to be false, the end of the run.
        ASSERT_FALSE(h.runReports.empty());
        EXPECT_FALSE(h.runReports.back());
    }

    // Timers as before a start that did not happen, and no run reported to the shell.
    void ExpectUntouched() const {
        EXPECT_FALSE(h.control.Running());
        EXPECT_FALSE(h.port.IsOpen());
        EXPECT_TRUE(h.port.Writes().empty());
        EXPECT_FALSE(h.control.NextWakeMs());
        // Stricter than ExpectIdle: a rig that has had any run fails here, since its reports are
        // kept. Use it for starts that were refused before a run began.
        EXPECT_TRUE(h.runReports.empty());
        EXPECT_EQ(boot.begins + handshake.begins, 0);
    }

    // Declared before the harness, whose constructor takes its address. The two records follow the
    // harness, but they are first used in the constructor's body, when all members exist.
    ScriptedController controller;
    Harness h;
    FakeLinkRecord boot;
    FakeLinkRecord handshake;
};

// The other tests compose their expected lines from the session's texts and would miss a wrong
// wording. This one fixes the English words literally.
TEST(DownloadControlTexts, EnglishStartLinesReadAsComposed) {
    Rig r;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    ASSERT_GE(r.h.messages.size(), 2u);
    EXPECT_EQ(r.h.messages[0], "Opening serial port COM1……\r\n");
    EXPECT_EQ(r.h.messages[1], "COM1 is open.\r\n");
}

class StartOfRun : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Follows one start from the log to the first frame for each series, with and without an earlier
// presence check. What depends on the series is the line settings, the link and the first frame;
// what depends on the check is the opening line and the probe.
TEST_P(StartOfRun, LogsOpensAndSendsTheFirstFrame) {
    const auto [series, checkedBefore] = GetParam();
    Rig r;
    r.h.session.job.SeriesCode = static_cast<std::uint8_t>(series);
    r.h.session.job.ComPortChecked = checkedBefore;
    // Series 3 alone uses the handshake link at 57600 baud with even parity; 1, 2 and 4 start in
    // boot mode at 9600 without parity.
    const bool bootMode = series != 3;

    ASSERT_EQ(r.h.control.Start(), StartResult::Started);

    EXPECT_EQ(r.h.messages, r.StartLines(!checkedBefore, series));
    EXPECT_EQ(r.h.probe.probed.size(), checkedBefore ? 0u : 1u);
    if (!checkedBefore) {
        EXPECT_EQ(r.h.probe.probed[0], "/dev/ttyS0");
    }
    // Holds in both cases: a passed check sets the flag, and a flag already set stays.
    EXPECT_TRUE(r.h.session.job.ComPortChecked);

    const LineSettings expected =
        bootMode ? LineSettings{9600, 'N', 8, 1} : LineSettings{57600, 'E', 8, 1};
    EXPECT_EQ(r.h.port.Device(), "/dev/ttyS0");
    EXPECT_TRUE(r.h.port.IsOpen());
    EXPECT_TRUE(r.h.port.Rts());
    EXPECT_EQ(r.h.port.Settings(), expected);
    ASSERT_EQ(r.controller.received.size(), 1u);
    // The far end records the line settings together with the frame, so this proves that the port
    // was configured before the first byte went out.
    EXPECT_EQ(r.controller.received[0].Line, expected);
    EXPECT_EQ(r.controller.received[0].Data, bootMode ? Bytes{0x00} : kConnectRequest);
    EXPECT_EQ(r.h.port.Writes().size(), 1u);

    EXPECT_EQ(r.boot.begins, bootMode ? 1 : 0);
    EXPECT_EQ(r.handshake.begins, bootMode ? 0 : 1);
    // The first tick is due 100 ms after the first frame.
    EXPECT_EQ(r.h.control.NextWakeMs(), r.h.clock.NowMs() + 100);

    const RunVariables& run = r.h.control.engine()->run();
    EXPECT_EQ(run.TickCount, 0);
    EXPECT_EQ(run.DownloadAddress, 0xC000);
    // Both ends count: 0x3F - 0x10 + 1 = 0x30, or 48 bytes.
    EXPECT_EQ(run.DownloadLength, 0x30);
    EXPECT_TRUE(run.RxText.empty());
    EXPECT_TRUE(r.h.control.file().IsOpen());

    EXPECT_TRUE(r.h.control.Running());
    EXPECT_EQ(r.h.runReports, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(AllSeries, StartOfRun,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4), ::testing::Bool()));

TEST(DownloadControlStart, BytesWaitingAtTheStartNeverReachTheLink) {
    Rig r;
    // These bytes are due at time 0, before the first frame. The start has to empty the receive
    // side, otherwise the first tick would take them for an answer.
    r.controller.SendAt(0, {0xEE, 0xEE, 0xEE});
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    r.h.TickOnce();
    ASSERT_EQ(r.boot.ticks.size(), 1u);
    EXPECT_FALSE(r.boot.ticks[0].BytesArrived);
    EXPECT_TRUE(r.boot.ticks[0].RxText.empty());
}

// The check is remembered for the session, not for each port: after COM1 has passed, COM3 is
// opened without a probe. The device is looked up again at each start, so the new port number
// takes effect.
TEST(DownloadControlStart, LaterStartsSkipTheCheckAndOpenThePortChosenSince) {
    Rig r("[COM]\r\nDevice3=/dev/ttyUSB0\r\n");
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    r.h.control.DownloadCommand();  // stop
    r.h.session.job.ComPort = 3;

    const std::size_t from = r.h.messages.size();
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    EXPECT_EQ(r.MessagesFrom(from), r.StartLines(false, 2, 3));
    EXPECT_EQ(r.h.probe.probed.size(), 1u);
    EXPECT_EQ(r.h.port.Device(), "/dev/ttyUSB0");
    EXPECT_EQ(r.h.port.OpenCount(), 2);
}

TEST(DownloadControlStart, SeriesWithoutAProtocolStartNothing) {
    // The values just outside 1 to 4 and the largest a byte can hold. They are refused before
    // anything is logged, probed or opened.
    for (int series : {0, 5, 255}) {
        SCOPED_TRACE(series);
        Rig r;
        r.h.session.job.SeriesCode = static_cast<std::uint8_t>(series);
        EXPECT_EQ(r.h.control.Start(), StartResult::BadSeries);
        r.h.control.DownloadCommand();
        EXPECT_TRUE(r.h.messages.empty());
        EXPECT_TRUE(r.h.probe.probed.empty());
        EXPECT_EQ(r.h.port.OpenCount(), 0);
        r.ExpectUntouched();
    }
}

TEST(DownloadControlStart, AbsentPortLogsTheFailureAndIsCheckedAgainNextTime) {
    Rig r;
    // The probe's error number and text are what the log line later shows, together with the
    // device.
    r.h.probe.next = {false, ENOENT, std::strerror(ENOENT)};

    EXPECT_EQ(r.h.control.Start(), StartResult::PortAbsent);
    const std::vector<std::string> failed{
        r.t().OpenCOMM + "1……" + kCrLfText,
        r.t().CommOpenFail + kCrLfText,
        r.t().PortErrorReason + std::strerror(ENOENT) + " (/dev/ttyS0)" + kCrLfText,
    };
    EXPECT_EQ(r.h.messages, failed);
    EXPECT_FALSE(r.h.session.job.ComPortChecked);
    EXPECT_EQ(r.h.port.OpenCount(), 0);
    r.ExpectUntouched();

    // Nothing is running, so the command starts instead of stopping. The failed check left the
    // flag unset, which is why the device is probed again and the same three lines follow from
    // index 3.
    r.h.control.DownloadCommand();
    EXPECT_EQ(r.h.probe.probed.size(), 2u);
    EXPECT_EQ(r.MessagesFrom(3), failed);
    r.ExpectUntouched();

    // Plugged in now: the check passes once and is not made again.
    r.h.probe.next = {true, 0, {}};
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    // Two failed starts logged three lines each, so the successful one begins at index 6.
    EXPECT_EQ(r.MessagesFrom(6), r.StartLines(true, 2));
    r.h.control.DownloadCommand();
    const std::size_t from = r.h.messages.size();
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    EXPECT_EQ(r.MessagesFrom(from), r.StartLines(false, 2));
    // Two failed checks and one passed; the last start added none.
    EXPECT_EQ(r.h.probe.probed.size(), 3u);
}

TEST(DownloadControlStart, RefusedPermissionAddsTheGroupHint) {
    TempDir other;
    const std::string ownFile = (other.path() / "ttyQZ").string();
    WriteText(ownFile, "");
    // The file was just created by this process, so its group is taken to be the effective group.
    // The lookup gives null for a group without a name, and the test then stops here.
    const group* g = ::getgrgid(::getegid());
    ASSERT_NE(g, nullptr);
    // Copied at once, because getgrgid returns storage that a later lookup may overwrite.
    const std::string ownGroup = g->gr_name;
    struct Case {
        int Errno;
        std::string Device;
        bool Hint;
    };
    // The hint depends on the error number: refused permission (EACCES, EPERM) gets it, a busy or
    // missing device does not. The group named is that of the device if it can be examined,
    // otherwise dialout.
    const std::vector<Case> cases{
        {EACCES, "/nonexistent/ttyQZ0", true},  // a device we cannot see: the usual group
        {EPERM, "/nonexistent/ttyQZ0", true},
        {EACCES, ownFile, true},  // the group the device belongs to
        {EBUSY, "/nonexistent/ttyQZ0", false},
        {ENOENT, "/nonexistent/ttyQZ0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.Errno)) + " " + c.Device);
        Rig r;
        r.h.control.SetDeviceOverride([&c](int) { return c.Device; });
        r.h.probe.next = {false, c.Errno, std::strerror(c.Errno)};
        EXPECT_EQ(r.h.control.Start(), StartResult::PortAbsent);
        // Opening line, failure and reason make three; the hint is the fourth.
        ASSERT_EQ(r.h.messages.size(), c.Hint ? 4u : 3u);
        EXPECT_EQ(r.h.messages[2],
                  r.t().PortErrorReason + std::strerror(c.Errno) + " (" + c.Device + ")\r\n");
        if (!c.Hint) continue;
        const std::string group = c.Device == ownFile ? ownGroup : "dialout";
        EXPECT_EQ(r.h.messages[3], r.t().PortPermissionHint + "\"" + group + "\"" + kCrLfText);
    }
}

TEST(DownloadControlStart, OpenFailingAfterAnEarlierCheckSendsNothingAndLeavesTheMenus) {
    Rig r;
    // With the check marked as passed the probe is skipped, so the failure comes from the open
    // itself and no opening line is logged.
    r.h.session.job.ComPortChecked = true;
    // Applies to one open only, which lets the second command below succeed on the same rig.
    r.h.port.FailNextOpen(std::strerror(EBUSY));

    r.h.control.DownloadCommand();

    const std::vector<std::string> expected{
        r.t().CommOpenFail + kCrLfText,
        r.t().PortErrorReason + std::strerror(EBUSY) + " (/dev/ttyS0)" + kCrLfText,
    };
    EXPECT_EQ(r.h.messages, expected);
    EXPECT_FALSE(r.h.port.Rts());
    EXPECT_TRUE(r.controller.received.empty());
    r.ExpectUntouched();

    // Free again: the next command starts.
    const std::size_t from = r.h.messages.size();
    r.h.control.DownloadCommand();
    EXPECT_TRUE(r.h.control.Running());
    EXPECT_EQ(r.MessagesFrom(from), r.StartLines(false, 2));
}

// The port is opened before the system file, so the full set of start lines appears ahead of the
// error. The file has to be opened before the first frame, as the controller must receive nothing.
// Both download modes behave alike.
TEST(DownloadControlStart, SystemFileThatCannotBeOpenedStartsNoRun) {
    for (int downMode : {1, 0}) {
        SCOPED_TRACE(downMode);
        Rig r;
        const std::string missing = (r.h.dir.path() / "gone.sys").string();
        r.h.session.job.DownloadFileName = missing;
        r.h.session.job.DownMode = downMode;

        EXPECT_EQ(r.h.control.Start(), StartResult::FileOpenFailed);

        std::vector<std::string> expected = r.StartLines(true, 2);
        expected.push_back(r.t().SysFileCannotOpen + missing + " (" + std::strerror(ENOENT) + ")" +
                           kCrLfText);
        EXPECT_EQ(r.h.messages, expected);
        EXPECT_TRUE(r.controller.received.empty());
        EXPECT_EQ(r.boot.begins, 0);
        // ExpectIdle and not ExpectUntouched: the port was already open, so it has to be released
        // and an end reported to the shell.
        r.ExpectIdle();
    }
}

TEST(DownloadControlTick, PrologueAppendsWhatArrivesOverSeveralTicks) {
    Rig r;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    // Ticks fall at 100, 200 and 300 ms. The first therefore takes A and B, the second C and D
    // together, and the third finds nothing new.
    r.controller.SendAt(50, {'A', 'B'});
    r.controller.SendAt(150, {'C'});
    r.controller.SendAt(160, {'D'});

    for (int i = 0; i < 3; ++i) r.h.TickOnce();

    ASSERT_EQ(r.boot.ticks.size(), 3u);
    EXPECT_TRUE(r.boot.ticks[0].BytesArrived);
    EXPECT_EQ(r.boot.ticks[0].RxText, (Bytes{'A', 'B'}));
    // RxBytes repeats the collected text with one zero byte appended, so it is one longer than
    // RxText.
    EXPECT_EQ(r.boot.ticks[0].RxBytes, (Bytes{'A', 'B', 0}));
    EXPECT_EQ(r.boot.ticks[0].TickCount, 1);
    EXPECT_TRUE(r.boot.ticks[1].BytesArrived);
    EXPECT_EQ(r.boot.ticks[1].RxText, (Bytes{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(r.boot.ticks[1].RxBytes, (Bytes{'A', 'B', 'C', 'D', 0}));
    EXPECT_EQ(r.boot.ticks[1].TickCount, 2);
    EXPECT_FALSE(r.boot.ticks[2].BytesArrived);
    // A tick without new bytes keeps the text collected so far; only BytesArrived tells the link
    // that nothing came.
    EXPECT_EQ(r.boot.ticks[2].RxText, (Bytes{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(r.boot.ticks[2].TickCount, 3);
}

TEST(DownloadControlTick, OneTickTakesAtMost256Bytes) {
    Rig r;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    Bytes flood(300);
    // The values run from 0 to 255 and then start again, so the first 256 bytes are all different
    // and a shifted or reordered block would be noticed.
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i);
    r.controller.SendAt(50, flood);

    r.h.TickOnce();
    r.h.TickOnce();

    ASSERT_EQ(r.boot.ticks.size(), 2u);
    const Bytes first256(flood.begin(), flood.begin() + 256);
    // Of 300 bytes the tick takes 256, and the remaining 44 are discarded.
    EXPECT_EQ(r.boot.ticks[0].RxText, first256);
    ASSERT_EQ(r.boot.ticks[0].RxBytes.size(), 257u);
    EXPECT_EQ(r.boot.ticks[0].RxBytes.back(), 0);
    // The rest is lost, not handed out a tick later.
    EXPECT_FALSE(r.boot.ticks[1].BytesArrived);
    EXPECT_EQ(r.boot.ticks[1].RxText, first256);
}

TEST(DownloadControlTick, TransmissionsEmptyTheReceiveSideAndRestartTheTickCount) {
    Rig r;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    const LinkEngine& link = *r.h.control.engine();
    // This byte is read by the tick at 100 ms and the one at 200 ms adds nothing, which leaves one
    // byte of text and a tick count of 2 for the re-send to reset.
    r.controller.SendAt(50, {0x11});
    r.h.TickOnce();
    r.h.TickOnce();
    ASSERT_EQ(link.run().RxText, Bytes{0x11});
    ASSERT_EQ(link.run().TickCount, 2);

    // A re-send behind a pause: the same bytes again, the re-send count kept; a reply that
    // arrived during the pause is dropped with the rest when the frame goes out.
    r.boot.onTick = [](FakeLink& l) {
        // Set to 3 so that a count that was kept can be told from one that was reset.
        l.variables().ResendCount = 3;
        l.Silence(100);
        l.Resend();
    };
    // The tick at 300 ms asks for 100 ms of silence, so the frame is due at 400. This reply comes
    // in between and must not reach the link.
    r.controller.SendAt(350, {0x22});
    r.h.TickOnce();
    r.boot.onTick = nullptr;
    // The receive text and the tick count are cleared as soon as the re-send is requested,
    // although the frame itself is still waiting.
    EXPECT_TRUE(link.run().RxText.empty());
    EXPECT_EQ(link.run().TickCount, 0);
    EXPECT_EQ(link.run().ResendCount, 3);
    // Silent until the wake-up at 400, then the frame at once.
    EXPECT_EQ(r.controller.received.back().AtMs, 0);
    ASSERT_EQ(r.h.control.NextWakeMs(), 400);
    // Served early, the link stays silent and gives no tick.
    const std::size_t ticksBefore = r.boot.ticks.size();
    // One millisecond before the wake-up: a service that comes early must neither send the frame
    // nor count a tick.
    r.h.clock.Advance(399 - r.h.clock.NowMs());
    r.h.control.Service();
    EXPECT_EQ(r.controller.received.back().AtMs, 0);
    EXPECT_EQ(r.boot.ticks.size(), ticksBefore);
    r.h.TickOnce();
    EXPECT_EQ(r.controller.received.back().AtMs, 400);
    // The same single byte as the first frame, which is what a re-send repeats.
    EXPECT_EQ(r.controller.received.back().Data, Bytes{0x00});
    EXPECT_FALSE(r.boot.ticks.back().BytesArrived);
    // The ticks go on 100 ms after the frame that waited behind the pause.
    EXPECT_EQ(r.h.control.NextWakeMs(), 600);

    // A new frame: the re-send count starts again.
    r.boot.onTick = [](FakeLink& l) { l.Send({0xB0, 0xB1}); };
    r.h.TickOnce();
    // Send resets the count from 3 to 0, while Resend above kept it. That difference lets a link
    // limit the repeats of one frame.
    EXPECT_EQ(link.run().ResendCount, 0);
    EXPECT_EQ(link.run().TickCount, 0);
    EXPECT_EQ(link.run().TxBuffer, (Bytes{0xB0, 0xB1}));
    EXPECT_EQ(r.controller.received.back().Data, (Bytes{0xB0, 0xB1}));
}

// The count is a signed 16-bit value. One more step from 32767 would wrap to -32768, and a
// comparison with a tick limit would then fail during a long wait.
TEST(DownloadControlTick, TickCountStopsAtItsLargestValue) {
    std::int16_t count = 32766;
    ClassicSchedule::CountTick(count);
    EXPECT_EQ(count, 32767);
    ClassicSchedule::CountTick(count);
    EXPECT_EQ(count, 32767);
}

TEST(DownloadControlTick, ServiceBetweenTicksHoldsTheBytesUntilTheTick) {
    Rig r;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    r.controller.SendAt(30, {0x11});
    r.controller.SendAt(60, {0x22});
    // Services at 0, 40, 70 and 99 ms lie before the first tick at 100. The bytes of 30 and 60 ms
    // have to survive them without being shown to the link.
    for (std::int64_t at : {0, 40, 70, 99}) {
        r.h.clock.Advance(at - r.h.clock.NowMs());
        r.h.control.Service();
    }
    EXPECT_TRUE(r.boot.ticks.empty());
    EXPECT_TRUE(r.h.control.engine()->run().RxText.empty());
    r.h.clock.Advance(1);
    r.h.control.Service();
    ASSERT_EQ(r.boot.ticks.size(), 1u);
    EXPECT_TRUE(r.boot.ticks.back().BytesArrived);
    EXPECT_EQ(r.h.control.engine()->run().RxText, (Bytes{0x11, 0x22}));
    // A late service is one tick; the next one is 100 ms after it.
    r.h.clock.Advance(250);
    r.h.control.Service();
    // The service comes at 350 ms, after the ticks of 200 and 300 were missed. They are not made
    // up for: one tick is given and the next is due at 450.
    EXPECT_EQ(r.boot.ticks.size(), 2u);
    EXPECT_EQ(r.h.control.NextWakeMs(), 450);
}

TEST(DownloadControlStop, UserStopLogsItsMessageAndAnEmptyLineAndReleasesEverything) {
    // One series for each link, since the stop has to work the same with both.
    for (int series : {2, 3}) {
        SCOPED_TRACE(series);
        Rig r;
        r.h.session.job.SeriesCode = static_cast<std::uint8_t>(series);
        ASSERT_EQ(r.h.control.Start(), StartResult::Started);
        r.h.TickOnce();

        r.h.control.DownloadCommand();

        // The stop message already ends with a line break, and logging adds another, which gives
        // the empty line.
        EXPECT_EQ(r.h.messages.back(), r.t().DownLoadStop + "\r\n\r\n");
        EXPECT_EQ(r.h.control.LastStopMessage(), r.t().DownLoadStop + kCrLfText);
        EXPECT_FALSE(r.h.control.LastRunSucceeded());
        r.ExpectIdle();

        // No tick of the ended run follows.
        const std::size_t ticks = r.boot.ticks.size() + r.handshake.ticks.size();
        r.h.TickOnce();
        r.h.control.Service();
        EXPECT_EQ(r.boot.ticks.size() + r.handshake.ticks.size(), ticks);
    }
}

TEST(DownloadControlStop, DownModeIsNormalisedBeforeTheEndIsReported) {
    struct Case {
        std::int32_t Before;
        std::int32_t After;
    };
    for (const Case& c : {Case{2, 1}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.Before);
        Rig r;
        r.h.session.job.DownMode = c.Before;
        // The window shows the caption of the mode it sees when the end is reported.
        std::optional<std::int32_t> modeAtEnd;
        // The mode is read inside the callback because the order counts: the shell must already
        // find the corrected value when it hears of the end. The optional stays empty if no end is
        // reported, and the comparison below then fails.
        r.h.control.SetOnRunChanged([&r, &modeAtEnd](bool running) {
            if (!running) modeAtEnd = r.h.session.job.DownMode;
        });
        ASSERT_EQ(r.h.control.Start(), StartResult::Started);
        // This text carries no line break of its own, so the log shows just the one that is added.
        r.h.control.StopDownload(r.t().TimeoutStop);
        EXPECT_EQ(r.h.session.job.DownMode, c.After);
        EXPECT_EQ(modeAtEnd, c.After);
        EXPECT_EQ(r.h.messages.back(), r.t().TimeoutStop + kCrLfText);
    }
}

TEST(DownloadControlStop, CommandTogglesEvenWhenEveryCaptionReadsTheSame) {
    Rig r;
    // Without a language file every text reads "1", the stop text included.
    r.h.session.frmMain = FrmMainReadLanguageInitFile(Language(r.h.dir.path(), "absent.ini"));
    ASSERT_EQ(r.h.session.frmMain.StopDownLoad, "1");

    // Every caption is now the same, so whether to start or stop can follow only from the running
    // state. A comparison with the button's text would give the wrong answer here.
    r.h.control.DownloadCommand();
    EXPECT_TRUE(r.h.control.Running());
    EXPECT_EQ(r.h.port.Writes().size(), 1u);
    r.h.control.DownloadCommand();
    EXPECT_FALSE(r.h.control.Running());
    EXPECT_EQ(r.h.messages.back(), "1\r\n\r\n");
    r.h.control.DownloadCommand();
    EXPECT_TRUE(r.h.control.Running());
}

TEST(DownloadControlStop, SuccessIsTheOutcomeOfTheLinkNotTheText) {
    Rig r;
    // The end address is one past the last byte written: 0xC000 + 0x30 = 0xC030.
    const std::string finish =
        "End Address:0x" + Hex(0xC030) + kCrLfText + r.t().SendFinish + kCrLfText;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    // The link ends its own run from within a tick, so the control has to cope with a run that is
    // over when the tick returns.
    r.boot.onTick = [&finish](FakeLink& l) { l.Finish(Outcome::Finished, finish); };
    r.h.TickOnce();
    EXPECT_FALSE(r.h.control.Running());
    EXPECT_EQ(r.h.control.LastOutcome(), Outcome::Finished);
    EXPECT_TRUE(r.h.control.LastRunSucceeded());
    EXPECT_EQ(r.h.messages.back(), finish + kCrLfText);

    // The same words from anywhere else are no success.
    r.boot.onTick = nullptr;
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    // The very same words, but from outside the link: the outcome is a stop by the user and no
    // success.
    r.h.control.StopDownload(finish);
    EXPECT_EQ(r.h.control.LastOutcome(), Outcome::StoppedByUser);
    EXPECT_FALSE(r.h.control.LastRunSucceeded());
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    // Even a link that uses these words has not succeeded if it reports Failed.
    r.boot.onTick = [&finish](FakeLink& l) { l.Finish(Outcome::Failed, finish); };
    r.h.TickOnce();
    EXPECT_EQ(r.h.control.LastOutcome(), Outcome::Failed);
    EXPECT_FALSE(r.h.control.LastRunSucceeded());
}

class PortFailure : public ::testing::Test {
  protected:
    std::string StopMessage() const {
        // Called after the run has ended, so it relies on the port still naming its device once it
        // is closed.
        return r.t().PortFailed + r.h.port.Device() + " (the device is gone)";
    }
    Rig r;
};

TEST_F(PortFailure, DeviceGoneBetweenTicksEndsTheRunAtTheNextTick) {
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    r.h.TickOnce();
    r.controller.SendAt(150, {0x01});
    // The device goes while a byte is still due at 150 ms, so that byte must not produce a tick.
    r.h.port.Unplug();

    r.h.TickOnce();

    // The loss is noticed before the link gets its turn, so the count stays at the one tick from
    // before.
    EXPECT_EQ(r.boot.ticks.size(), 1u);
    EXPECT_EQ(r.h.messages.back(), StopMessage() + kCrLfText);
    EXPECT_EQ(r.h.control.LastStopMessage(), StopMessage());
    r.ExpectIdle();
    r.h.TickOnce();
    EXPECT_EQ(r.boot.ticks.size(), 1u);

    // Plugged in again: the check of this program run has passed, the port opens.
    r.h.port.Replug();
    const std::size_t from = r.h.messages.size();
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    EXPECT_EQ(r.MessagesFrom(from), r.StartLines(false, 2));
}

TEST_F(PortFailure, WriteThatFailsInATickEndsTheRunInThatTick) {
    ASSERT_EQ(r.h.control.Start(), StartResult::Started);
    r.boot.onTick = [this](FakeLink& link) {
        // Unplugged inside the tick, just before the send: the write fails, and the run has to be
        // over when this one TickOnce returns, not at the next.
        r.h.port.Unplug();
        link.Send({0xB0});
    };
    r.h.TickOnce();
    EXPECT_FALSE(r.h.control.Running());
    EXPECT_EQ(r.h.control.LastStopMessage(), StopMessage());
    r.ExpectIdle();
}

TEST_F(PortFailure, DeviceLostWithTheFirstFrameEndsTheStart) {
    // Runs when the controller receives the first frame, so the device disappears while Start is
    // still at work.
    r.controller.onReceive = [this](const Bytes&) { r.h.port.Unplug(); };
    r.h.control.Start();
    // The result of Start is left open here; what counts is that no run remains and that the
    // failure is the recorded reason.
    EXPECT_FALSE(r.h.control.Running());
    EXPECT_EQ(r.h.control.LastStopMessage(), StopMessage());
    r.ExpectIdle();
}

TEST(DownloadControlStart, APipeAsTheSystemFileStartsNoRun) {
    Rig r;
    const std::string fifo = (r.h.dir.path() / "pipe.sys").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r.h.session.job.DownloadFileName = fifo;

    // Nobody writes into the pipe: a blocking open would never come back.
    EXPECT_EQ(r.h.control.Start(), StartResult::FileOpenFailed);

    std::vector<std::string> expected = r.StartLines(true, 2);
    // A message of its own without a system error text, because what is wrong is the kind of file.
    expected.push_back(r.t().SysFileNotRegular + fifo + kCrLfText);
    EXPECT_EQ(r.h.messages, expected);
    EXPECT_TRUE(r.controller.received.empty());
    r.ExpectIdle();
}

TEST(DownloadControlDevice, ANameLongerThanTheReaderTakesIsNoDevice) {
    // Cut to 127 bytes the name would be "/": a folder, or some other file of a shorter name.
    const std::string longName = "/" + std::string(127, 'd');
    Rig r("[COM]\r\nDevice1=" + longName + "\r\nDevice2=/" + std::string(126, 'e') + "\r\n");
    EXPECT_EQ(r.h.control.DeviceForPort(1), "");
    EXPECT_EQ(r.h.control.DeviceForPort(2), "/" + std::string(126, 'e'));  // 127 bytes: whole

    for (bool checkedBefore : {false, true}) {
        SCOPED_TRACE(checkedBefore);
        // Both rounds share one rig, so the first round's messages have to go before the lists are
        // compared. No run begins in either round, which is why ExpectUntouched still holds.
        r.h.messages.clear();
        r.h.session.job.ComPortChecked = checkedBefore;
        EXPECT_EQ(r.h.control.Start(), StartResult::PortAbsent);
        std::vector<std::string> expected;
        // The name is refused with or without an earlier check. The flag decides only whether the
        // opening line comes first; the probe is not asked in either case.
        if (!checkedBefore) expected.push_back(r.t().OpenCOMM + "1……" + kCrLfText);
        expected.push_back(r.t().CommOpenFail + kCrLfText);
        expected.push_back(r.t().DeviceNameTooLong + "Device1" + kCrLfText);
        EXPECT_EQ(r.h.messages, expected);
        EXPECT_TRUE(r.h.probe.probed.empty());
        r.ExpectUntouched();
    }
}

TEST(DownloadControlDevice, PortNumbersMapToDevices) {
    // Covers the three forms of a name: an absolute path is used as it stands, a bare name gets
    // "/dev/" in front, and a port without an entry falls back to ttyS with a number one lower, so
    // port 8 is ttyS7.
    Rig r(
        "[COM]\r\nDevice3=/dev/ttyUSB0\r\nDevice4=ttyACM0\r\nDevice5=/dev/serial/by-id/usb-x\r\n");
    DownloadControl& c = r.h.control;
    EXPECT_EQ(c.DeviceForPort(1), "/dev/ttyS0");
    EXPECT_EQ(c.DeviceForPort(2), "/dev/ttyS1");
    EXPECT_EQ(c.DeviceForPort(3), "/dev/ttyUSB0");
    EXPECT_EQ(c.DeviceForPort(4), "/dev/ttyACM0");
    EXPECT_EQ(c.DeviceForPort(5), "/dev/serial/by-id/usb-x");
    EXPECT_EQ(c.DeviceForPort(8), "/dev/ttyS7");
    // Numbers outside 1 to 8 have no device and give an empty name.
    EXPECT_EQ(c.DeviceForPort(0), "");
    EXPECT_EQ(c.DeviceForPort(9), "");

    // A mapping of the shell wins where it names a device.
    c.SetDeviceOverride([](int port) { return port == 2 ? std::string("/dev/pts/7") : ""; });
    EXPECT_EQ(c.DeviceForPort(2), "/dev/pts/7");
    // For ports other than 2 the override returns an empty string, which means no opinion: the
    // settings are used next and then the default.
    EXPECT_EQ(c.DeviceForPort(3), "/dev/ttyUSB0");
    EXPECT_EQ(c.DeviceForPort(1), "/dev/ttyS0");
}

TEST(DownloadControlDevice, PortWithoutADeviceFailsTheCheck) {
    Rig r;
    r.h.session.job.ComPort = 0;
    EXPECT_EQ(r.h.control.Start(), StartResult::PortAbsent);
    // Port 0 has no device name, so there is nothing to probe, and the start fails with the same
    // result as an absent port.
    EXPECT_TRUE(r.h.probe.probed.empty());
    ASSERT_EQ(r.h.messages.size(), 3u);
    EXPECT_EQ(r.h.messages[1], r.t().CommOpenFail + kCrLfText);
}

}  // namespace
}  // namespace qz::test
