/*
 * Decides whether a run on a device needs the ModemManager hint. The device name is tested first,
 * so the process folder is scanned only for a ttyACM device.
 */
#include "ModemManagerNote.h"

#include <fstream>

#include "PortListing.h"
#include "config/Text.h"

namespace qz {

bool ModemManagerRunning(const std::filesystem::path& procRoot) {
    // With the error code, a process folder that cannot be listed gives an empty loop and false
    // instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while the loop runs; its file then fails to open and the search goes
        // on.
        std::ifstream in(entry.path() / "comm");
        std::string name;
        if (in && std::getline(in, name) && name == "ModemManager") return true;
    }
    return false;
}

// A name that cannot be resolved is tested as given, so an unplugged "/dev/ttyACM0" still counts.
bool IsAcmDevice(const std::filesystem::path& root, const std::string& device) {
    return std::filesystem::path(ResolveDevice(root, device))
        .filename()
        .string()
        .starts_with("ttyACM");
}

std::optional<std::string> ModemManagerNote(const FrmMainTexts& texts, const std::string& device,
                                            const std::filesystem::path& root,
                                            const std::filesystem::path& procRoot) {
    if (!IsAcmDevice(root, device) || !ModemManagerRunning(procRoot)) return std::nullopt;
    return texts.ModemManagerHint + device + std::string(kCrLf);
}

}  // namespace qz
