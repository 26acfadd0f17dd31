// A pseudo-terminal that stands in for a serial device: the tool opens its far end (the slave)
// as it would open /dev/ttyUSB0, and the simulator talks through the master.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "link/SerialPort.h"

namespace qz::sim {

class PseudoTerminal {
  public:
    PseudoTerminal() = default;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    // Creates the pair in raw mode at 9600 baud. The simulator keeps its own descriptor of the
    // slave open for as long as it runs: the pair then survives the tool closing and reopening
    // the device, and reads on the master do not fail while no one else holds the slave.
    bool Open();
    // The device the tool opens ("/dev/pts/3").
    const std::string& SlavePath() const { return slavePath_; }
    const std::string& ErrorText() const { return error_; }

    // The settings the tool has set on the device. A pseudo-terminal keeps the baud rate, data
    // and stop bits but always reports no parity, so the parity is `parity`, the one the
    // controller listens with. Nothing when the settings cannot be read or the rate is not a
    // standard one.
    std::optional<LineSettings> Settings(char parity) const;

    // What the tool has written; empty when nothing waits.
    Bytes Read();
    // Hands bytes to the tool. Bytes the tool's side cannot take any more (it has not read for a
    // long time) are lost, as on a real line whose receiver overflows; their number is returned.
    std::size_t Write(const Bytes& data);

    int MasterFd() const { return master_; }

    // A tool that opens the device in exclusive mode (TIOCEXCL) and is killed leaves the flag
    // behind: the simulator's own descriptor keeps the device open, so the kernel never resets
    // it, and every later open is refused. Clears the flag when it is set and no other process
    // holds the device any more (by its descriptors in /proc); true when it did. Cheap while the
    // flag is off or its holder is still there: call it every few tens of milliseconds.
    bool ReleaseExclusiveOfGoneTool();

  private:
    struct Holder {
        long Pid = 0;
        std::string FdLink;  // /proc/<pid>/fd/<n>
    };
    bool HeldBy(const std::string& fdLink) const;
    std::vector<Holder> FindHolders() const;

    int master_ = -1;
    int slave_ = -1;
    dev_t device_ = 0;
    std::vector<Holder> holders_;
    std::string slavePath_;
    std::string error_;
};

}  // namespace qz::sim
