// The tile's reason line from what a run left behind: one row per cause an operator meets.
#include <gtest/gtest.h>

#include "station/ShortReason.h"

namespace qz {
namespace {

// One table entry: what a run left behind and the exact line the tile must show for it. An empty
// expected text means the tile shows no reason, as after a pass or a stop before the erase.
struct Row {
    const char* name;
    RunEnd end;
    std::string expected;
};

// Builds an end whose port was never opened. Start is PortAbsent even in the rows where the device
// exists, so the access facts alone must decide between missing, busy and forbidden.
RunEnd PortStart(bool exists, bool mayOpen, bool held, std::string heldBy = {}) {
    RunEnd end;
    end.Start = StartResult::PortAbsent;
    end.DeviceExists = exists;
    end.Access.MayOpen = mayOpen;
    end.Access.Held = held;
    end.Access.HeldBy = std::move(heldBy);
    // Set in every row, but only the forbidden row may show it.
    end.Access.Group = "dialout";
    return end;
}

// Builds an end for a run that got going. Block defaults to -1 because 0 is itself passed as a
// block, in the row stopped while erasing.
RunEnd Ran(Outcome outcome, RunPhase phase, std::string stop = {}, int block = -1) {
    RunEnd end;
    end.Result = outcome;
    end.Phase = phase;
    end.StopMessage = std::move(stop);
    end.EraseBlock = block;
    return end;
}

TEST(ShortReason, OneLinePerCause) {
    RunEnd refused;
    refused.Start = StartResult::FileOpenFailed;
    // The path and both hashes must not reach the tile; a Refusal that isn't empty is all that
    // separates this end from the unreadable one below.
    refused.Refusal =
        "The system file is not the released one: /x/image.sys\nexpected ab\nfound cd";
    RunEnd unreadable;
    unreadable.Start = StartResult::FileOpenFailed;
    // Device present, permitted and not held: nothing in the access facts explains the failure, so
    // the general text is due.
    RunEnd openFailed = PortStart(true, true, false);
    openFailed.Start = StartResult::PortOpenFailed;

    // For a stop by the user the phase decides: Preparing gives no text, Erasing and Programming
    // give "half written: resume".
    const std::vector<Row> rows = {
        {"passed", Ran(Outcome::Finished, RunPhase::Verifying), ""},
        {"no device", PortStart(false, false, false), "No device"},
        {"held by a program", PortStart(true, true, true, "open in process 1234 (minicom)"),
         "Port busy: PID 1234 minicom"},
        {"held through a lock file",
         PortStart(true, true, true, "lock file /var/lock/LCK..ttyUSB0 of process 77"),
         "Port busy: PID 77"},
        // Held wins over the permission: the holder is what to go after first.
        {"held and forbidden", PortStart(true, false, true, "open in process 9 (screen)"),
         "Port busy: PID 9 screen"},
        {"forbidden", PortStart(true, false, false), "No permission: join group dialout"},
        {"opens not for another reason", openFailed, "Port does not open"},
        {"released file changed", refused, "Not the released file"},
        {"file unreadable", unreadable, "System file unreadable"},
        {"erase failed", Ran(Outcome::Failed, RunPhase::Erasing, "cannot erase\r\n", 5),
         "Erase failed, block 5"},
        {"read-back differs",
         Ran(Outcome::Failed, RunPhase::Verifying,
             "Read-back differs, download stopped: address 0xF1234, written 0x12, read back 0x34"),
         "Read-back differs at 0xF1234"},
        {"no answer", Ran(Outcome::TimedOut, RunPhase::Connecting), "No answer from the PLC"},
        {"port lost", Ran(Outcome::PortLost, RunPhase::Programming), "Port lost"},
        {"stopped before the erase", Ran(Outcome::StoppedByUser, RunPhase::Preparing), ""},
        {"stopped while programming", Ran(Outcome::StoppedByUser, RunPhase::Programming),
         "half written: resume"},
        {"stopped while erasing", Ran(Outcome::StoppedByUser, RunPhase::Erasing, "", 0),
         "half written: resume"},
        {"refused by the controller",
         Ran(Outcome::Refused, RunPhase::Preparing, "\r\nVersion out of range\r\nmore\r\n"),
         "Version out of range"},
    };
    for (const Row& row : rows) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(ShortReason(CauseOfEnd(row.end), ShortReasonTexts{}), row.expected) << row.name;
    }
}

TEST(ShortReason, TextsFromTheLanguageFileTakeTheDetail) {
    ShortReasonTexts chinese;
    chinese.EraseFailed = "擦除失败，第%1块";
    chinese.PortBusy = "端口被占用：%1";
    // Filled by position: the 3 is the erase block, which replaces %1.
    RunCause erase{ReasonKind::EraseFailed, {}, {}, 3, {}};
    EXPECT_EQ(ShortReason(erase, chinese), "擦除失败，第3块");
    RunCause busy{ReasonKind::PortBusy, "PID 5 minicom", {}, -1, {}};
    EXPECT_EQ(ShortReason(busy, chinese), "端口被占用：PID 5 minicom");
    // A text without a place for the detail is shown as it is.
    chinese.NoPermission = "无权限";
    EXPECT_EQ(ShortReason({ReasonKind::NoPermission, {}, "dialout", -1, {}}, chinese), "无权限");
}

}  // namespace
}  // namespace qz
