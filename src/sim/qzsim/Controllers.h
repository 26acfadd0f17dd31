// The controllers qzsim can play, their command-line options and what it needs of each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OptionTable.h"
#include "sim/BootSim.h"
#include "sim/HandshakeSim.h"

namespace qz::sim {

// Busy times of a typical flash part, used unless an option sets others.
inline constexpr int kDefaultEraseBusyMs = 20;   // one block of a QZ1, QZ2 or QZ4
inline constexpr int kDefaultProgramBusyMs = 2;  // one 256-byte page
inline constexpr int kDefaultClearBusyMs = 100;  // the whole system area of a QZ6/QZ8
inline constexpr int kDefaultWriteBusyMs = 2;    // one 128-byte write frame

struct ControllerSetup {
    std::string Series;  // QZ1, QZ2, QZ4, QZ6 or QZ8
    HandshakeSim::Options Handshake;
    BootSimOptions Boot;
    // Contents of a boot-mode controller; nothing keeps the simulator's own.
    std::optional<BootSim::Code> IdCode;
    std::optional<BootSim::Identity> Identity;
    std::optional<std::uint8_t> VersionHigh;
    std::optional<std::uint8_t> VersionLow;
    // The whole flash, from address 0, as --dump-flash wrote it at the end of an earlier run.
    std::optional<std::vector<std::uint8_t>> Flash;
    int BusyStatusReads = 0;
    std::vector<std::pair<std::uint8_t, int>> DroppedReplies;
    // Replies sent twice or held back: what they answer as given on the command line (a frame
    // or command name, or a command byte), resolved for the series by MakeController.
    struct RepliesOf {
        std::string What;
        ReplyPick Pick;
    };
    std::optional<RepliesOf> DuplicateReply;
    std::optional<RepliesOf> HoldReply;
    // The tool's USB adapter: its latency timer and packet size.
    int UsbLatencyMs = 0;
    std::size_t UsbPacketBytes = 62;

    ControllerSetup();
};

// The options of every controller, grouped by controller.
std::vector<OptionGroup> ControllerOptions(ControllerSetup& setup);

struct RunningController {
    std::unique_ptr<SimController> Controller;
    char Parity = 'N';  // what the controller listens with (a pseudo-terminal keeps none)
    std::function<Bytes()> Memory;         // the simulated flash, from address 0
    std::function<std::string()> Summary;  // one line for the end of the run
    // Power off and on (boot firmware only; empty for the others).
    std::function<void()> PowerCycle;
    // What the controller noticed about the frames it was given since the last call (boot
    // firmware only; empty for the others).
    std::function<std::vector<std::string>()> TakeNotes;
};

// Nothing (and `error` set) for an unknown series.
std::optional<RunningController> MakeController(const ControllerSetup& setup, std::string& error);

}  // namespace qz::sim
