// The ID code that the boot firmware of series 1, 2 and 4 keeps in one flash page, and the test
// that a system file carries it in the image bytes that end up in that page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "Job.h"
#include "SystemFile.h"
#include "config/Settings.h"
#include "protocol/IdCode.h"

namespace qz {

// Page offsets of the code bytes inside the ID page, in code order.
inline constexpr std::array<std::uint8_t, 7> kIdCodePositions = {0xDF, 0xE3, 0xEB, 0xEF,
                                                                 0xF3, 0xF7, 0xFB};
inline constexpr std::int32_t kIdPageSeries1 = 0xFF00;
inline constexpr std::int32_t kIdPageSeries24 = 0xFFF00;

// Flash address of the ID page for a series: FF00 for series 1, FFF00 for series 2 and 4;
// nothing for the others.
std::optional<std::int32_t> IdPageBase(std::uint8_t seriesCode);

// The code the controllers of this installation expect: [ID] ExpectedIdCode, exactly 14
// hexadecimal digits (code byte 1 first, either letter case). Nothing when the key is missing or
// the text is anything else. The value is a secret of the installation: callers never log,
// show or write it.
std::optional<IdCode> ReadExpectedIdCode(const Settings& settings);

// True when the image holds `expected` at the code positions of the ID page, read through the
// job's mapping (the file byte at FileStartAddress goes to flash address PlcAddress) and with
// every byte pair swapped back. Series 3 is not examined (true). False for any other series, when
// the download starts above the ID page, when the range to download does not reach the end of
// the page, and, for series 1, 2 and 4, when `expected` is nothing. Bytes of the page that lie
// past the end of the file compare as zero. Changes nothing in the job.
bool CheckIDInDownLoadFile(std::span<const std::uint8_t> fileBytes, const Job& job,
                           const std::optional<IdCode>& expected);

// The same over an open file; also false when the page cannot be read.
bool CheckIDInDownLoadFile(SystemFileReader& file, const Job& job,
                           const std::optional<IdCode>& expected);

}  // namespace qz
