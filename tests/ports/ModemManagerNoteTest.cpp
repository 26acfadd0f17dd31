// The ModemManager note before a run: only for a CDC ACM device, only while ModemManager runs.
#include <gtest/gtest.h>

#include "FakeSystemTree.h"
#include "config/Text.h"
#include "ports/ModemManagerNote.h"

namespace qz::test {
namespace {

// Checks when a hint is given for a chosen serial device, using two temporary folders: one plays
// the machine's root with its device nodes and links, the other plays /proc. SetUp adds an ACM
// node and a USB converter node, each with a by-id link, and two process entries that must not
// count. The test asks once with those alone, then adds a matching process and goes through the
// device names.
class ModemManagerNoteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.AddNode("ttyACM0");
        tree.AddById("usb-QZ_Link_0001-if00", "ttyACM0");
        tree.AddNode("ttyUSB0");
        tree.AddById("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "ttyUSB0");
        AddProcess("1", "systemd");
        AddProcess("self", "ModemManager");  // not a process id: the reader's own entry
        texts.ModemManagerHint = "ModemManager: ";
    }

    void AddProcess(const std::string& pid, const std::string& comm) {
        std::filesystem::create_directories(proc.path() / pid);
        WriteText(proc.path() / pid / "comm", comm + "\n");
    }

    FakeSystemTree tree;
    TempDir proc;
    FrmMainTexts texts;
};

TEST_F(ModemManagerNoteTest, OnlyForAnAcmDeviceWhileModemManagerRuns) {
    EXPECT_FALSE(ModemManagerRunning(proc.path()));
    // The device would qualify, so the missing note comes from the process check alone.
    EXPECT_FALSE(ModemManagerNote(texts, "/dev/ttyACM0", tree.root(), proc.path()).has_value());

    AddProcess("734", "ModemManager");
    ASSERT_TRUE(ModemManagerRunning(proc.path()));
    struct Case {
        std::string device;
        bool noted;
    };
    // The by-id names do not contain the node's name, so the link has to be followed to ttyACM0 or
    // ttyUSB0.
    for (const Case& c :
         {Case{"/dev/ttyACM0", true}, Case{"/dev/serial/by-id/usb-QZ_Link_0001-if00", true},
          Case{"/dev/ttyUSB0", false},
          Case{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", false},
          Case{"/dev/ttyACM9", true},  // absent: the start reports that itself
          Case{"", false}}) {
        SCOPED_TRACE(c.device);
        const auto note = ModemManagerNote(texts, c.device, tree.root(), proc.path());
        ASSERT_EQ(note.has_value(), c.noted);
        if (note) {
            // The note repeats the name as it was given, not the node a link leads to.
            EXPECT_EQ(*note, "ModemManager: " + c.device + std::string(kCrLf));
        }
    }
}

}  // namespace
}  // namespace qz::test
