// The first checks of the connection doctor, on the system and without opening the device: it
// exists (and its by-id name, or which devices exist instead), this user may open it (the group
// that owns it, whether this login already has that group), and no other program holds it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "PortListing.h"

namespace qz {

struct DeviceCheck {
    enum class Result { Ready, Missing, NoPermission, Held };
    Result result = Result::Ready;
    std::string Device;                // as named
    std::string Node;                  // the device node it resolves to
    std::string ById;                  // its /dev/serial/by-id link, empty when none
    std::vector<std::string> Present;  // Missing: the serial devices there are
    std::string Group;                 // the group that owns the node
    // NoPermission: the user is a member of Group in the group database, but this login's
    // process does not have it yet (it was added since): a new login is needed.
    bool GroupNeedsNewLogin = false;
    std::string Reason;  // NoPermission: the system's words
    std::string HeldBy;  // Held: the lock file or the process
};

// The checks in order, each only when the one before passed. A pseudo-terminal that only its
// own far end holds open (the process that also holds the pty multiplexer: a simulator, a
// terminal) counts as free. `root` stands for "/".
DeviceCheck CheckDevice(const std::filesystem::path& root, const std::string& device,
                        const AccessIdentity& who);

// The udev rule that gives a USB serial adapter's devices to `group`, read and write.
std::string UdevRuleFor(const std::string& group);

}  // namespace qz
