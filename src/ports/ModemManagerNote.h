// ModemManager probes every new CDC ACM device with AT commands for several seconds after it
// appears; bytes it sends or reads meanwhile garble the sync of a boot-mode download. The note
// tells the user before the run starts, with the udev rule that keeps ModemManager off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/Language.h"

namespace qz {

// A process named "ModemManager" runs: /proc/<pid>/comm below `procRoot` ("/proc").
bool ModemManagerRunning(const std::filesystem::path& procRoot);

// `device` is a CDC ACM device ("/dev/ttyACM0"), also through a link such as one under
// /dev/serial/by-id. `root` stands for "/".
bool IsAcmDevice(const std::filesystem::path& root, const std::string& device);

// The ModemManagerHint line (with CR LF) for a run on `device`, when ModemManager runs and the
// device is a CDC ACM one; nothing otherwise.
std::optional<std::string> ModemManagerNote(const FrmMainTexts& texts, const std::string& device,
                                            const std::filesystem::path& root = "/",
                                            const std::filesystem::path& procRoot = "/proc");

}  // namespace qz
