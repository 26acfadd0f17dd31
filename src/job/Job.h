// The job parameters: one set for the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qz {

struct Job {
    std::uint8_t SeriesCode = 0;  // 1 QZ1, 2 QZ2, 3 QZ6/QZ8, 4 QZ4, 0 none
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
    std::string DownloadFileName;
    bool ParamsFromFile = false;
    std::uint8_t FileLowVer = 0;
    std::uint8_t FileHighVer = 0;
    std::uint8_t ComPort = 0;  // 1 to 8; 0 until known
    std::array<bool, 8> ComOptionFlags{};
    std::int32_t DownMode = 1;  // 1 normal download, 0 factory download
    std::string LanguageFile;
    std::string SettingsPath;
    bool ComPortChecked = false;
    // [Down] FastLink: replies judged as they arrive instead of once per 100 ms tick.
    bool FastLink = false;
    // [Down] Verify: boot mode reads every programmed page back after the last one.
    bool Verify = false;
};

}  // namespace qz
