// Synthetic system files for trying the tool without a real firmware image: an image of
// pseudo-random bytes with a valid ID page, the two version bytes and a parameter block, laid out
// so that the settings dialog accepts the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "job/IdCheck.h"

namespace qz::samples {

// The ID code of the demonstration installation. Sample files carry it in their ID page and the
// demonstration settings file configures it; a real installation has its own.
inline constexpr IdCode kDemoIdCode = {0x51, 0x5A, 0x44, 0x45, 0x4D, 0x4F, 0x31};

// The code as [ID] ExpectedIdCode holds it: fourteen hexadecimal digits, code byte 1 first.
std::string IdCodeText(const IdCode& code);

struct SampleJob {
    std::string Name;         // file name, "QZ2.sys"
    std::uint8_t SeriesCode;  // 1, 2, 3 or 4
    std::string SeriesText;   // what the block's series field names: "QZ1", "QZ6", ...
    std::int32_t PlcAddress;
    std::int32_t LowVerAddress;
    std::int32_t HighVerAddress;
    std::int32_t FileStartAddress;
    std::int32_t FileEndAddress;
    std::uint8_t FileLowVer;   // the byte at LowVerAddress
    std::uint8_t FileHighVer;  // the byte at HighVerAddress
    bool WithBlock = true;     // append the parameter block
    std::uint32_t Seed = 1;    // of the pseudo-random image bytes

    std::int64_t DownloadLength() const {
        return static_cast<std::int64_t>(FileEndAddress) - FileStartAddress + 1;
    }
};

// The demonstration files: one per series (QZ1, QZ2, QZ4, QZ6), each with a range of at least
// 64 KiB.
std::vector<SampleJob> DemoSamples();

// A small range the dialog accepts for the series, for quick runs: two pages for a QZ1, the ID
// page alone beside the fixed area for a QZ2 or QZ4, two write frames for a QZ6.
SampleJob MinimalSample(std::uint8_t seriesCode);

// The whole file: image, then the block when the sample asks for one.
std::vector<std::uint8_t> BuildSystemFile(const SampleJob& sample,
                                          const IdCode& code = kDemoIdCode);

// BuildSystemFile with only every `usedEvery`-th page of the programmed areas (the range, and
// the fixed area of a QZ2 or QZ4) carrying data: the others are blank, all 0xFF. The pages that
// hold the ID code, the two version bytes or the controller's version keep their data.
std::vector<std::uint8_t> BuildSparseSystemFile(const SampleJob& sample, int usedEvery = 4,
                                                const IdCode& code = kDemoIdCode);

// The image part of a system file (all of it without a block).
std::vector<std::uint8_t> ImageOf(const std::vector<std::uint8_t>& fileBytes);

// The flash content that a boot-mode download makes of the file bytes at [offset, offset +
// length): every byte pair swapped back (an odd last byte stays as it is).
std::vector<std::uint8_t> FlashBytes(const std::vector<std::uint8_t>& fileBytes,
                                     std::int64_t offset, std::int64_t length);

// A settings file for a program folder that downloads the samples: English texts, port COM1
// mapped to `device` (no mapping when empty), and the demonstration ID code.
std::string DemoSettingsText(const std::string& device, const IdCode& code = kDemoIdCode);

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);

}  // namespace qz::samples
