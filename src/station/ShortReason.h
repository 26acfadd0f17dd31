// Why a position stopped, in one short line for its tile: the cause is told from what the run
// left behind (the start's result, the outcome, the phase it was in, what the port listing says
// of the device), and the words come from the language file. The whole message stays beside it
// for the tile's tooltip and details.
#pragma once

#include <optional>
#include <string>

#include "executor/DownloadControl.h"
#include "ports/PortListing.h"
#include "protocol/LinkEngine.h"

namespace qz {

enum class ReasonKind {
    None,             // passed, or nothing to say
    NoDevice,         // the device node is not there
    PortBusy,         // another program holds the device
    NoPermission,     // this user may not open the device
    PortFailed,       // the port would not open for another reason
    NotReleasedFile,  // the system file is not the one the released job names
    FileUnreadable,   // the system file could not be read
    NoAnswer,         // too many re-sends without a reply
    EraseFailed,      // the controller reported a failed block erase
    VerifyFailed,     // the read-back differs from what was written
    PortLost,         // the port went away during the run
    HalfWritten,      // stopped by the operator after the flash was changed: resume it
    Other,            // the first line of the stop message
};

struct RunCause {
    ReasonKind Kind = ReasonKind::None;
    std::string Holder;  // PortBusy: "PID 1234 minicom", or the lock file
    std::string Group;   // NoPermission: the group that owns the device
    int Block = -1;      // EraseFailed: the block whose erase failed
    std::string Detail;  // VerifyFailed: the address; Other: the stop message's first line
};

// What a run left behind, as the station sees it after the end.
struct RunEnd {
    StartResult Start = StartResult::Started;
    std::optional<Outcome> Result;          // the run's outcome when it started
    RunPhase Phase = RunPhase::Connecting;  // the phase the run was in when it ended
    int EraseBlock = -1;                    // the boot-mode link's erase block at the end
    std::string Refusal;                    // the released job's refusal of the system file
    std::string StopMessage;                // the run's stop message
    bool DeviceExists = true;               // the device node was there after the end
    SerialDeviceAccess Access;              // what the port listing tells of the device
};

RunCause CauseOfEnd(const RunEnd& end);

// The tile's words, each with "%1" where the cause's detail goes.
struct ShortReasonTexts {
    std::string NoDevice = "No device";
    std::string PortBusy = "Port busy: %1";
    std::string NoPermission = "No permission: join group %1";
    std::string PortFailed = "Port does not open";
    std::string NotReleasedFile = "Not the released file";
    std::string FileUnreadable = "System file unreadable";
    std::string NoAnswer = "No answer from the PLC";
    std::string EraseFailed = "Erase failed, block %1";
    std::string VerifyFailed = "Read-back differs at %1";
    std::string PortLost = "Port lost";
    std::string HalfWritten = "half written: resume";
};

std::string ShortReason(const RunCause& cause, const ShortReasonTexts& texts);

// "PID 1234 minicom" from the port listing's "open in process 1234 (minicom)", "PID 1234" from
// "lock file /var/lock/LCK..ttyUSB0 of process 1234"; the text itself otherwise.
std::string HolderText(const std::string& heldBy);

}  // namespace qz
