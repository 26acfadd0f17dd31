// A system file made from flash pages read out of a controller: the image holds each page at the
// file offset from which a download programs it again, with every 16-bit word's bytes exchanged
// as system files keep them, and a parameter block that names the series and the range. Plain
// bytes in, bytes out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SystemFile.h"

namespace qz {

// The series text of a parameter block ("QZ1", "QZ2", "QZ4", "QZ6"); empty for another code.
std::string SeriesBlockText(std::uint8_t seriesCode);

// The 45 bytes of a parameter block.
std::vector<std::uint8_t> ParameterBlockBytes(const ParameterBlock& block);

// The file offset a download programs flash address `address` from: inside the block's range
// (PlcAddress on, FileEndAddress - FileStartAddress + 1 bytes) the range's mapping, elsewhere
// (the fixed area) the address itself.
std::int64_t FileOffsetOfFlash(const ParameterBlock& block, std::int64_t address);

// The image of `imageLength` bytes (0xFF where no page was read) with every page of `pages`
// (flash address, 256 bytes as the flash holds them) at its file offset and its pairs
// exchanged, followed by the parameter block. Nothing when a page would lie beyond the image.
std::optional<std::vector<std::uint8_t>> SystemFileFromFlash(
    const std::map<std::int32_t, std::vector<std::uint8_t>>& pages, const ParameterBlock& block,
    std::size_t imageLength);

// Flash bytes a download programs: from First on, Length of them.
struct FlashArea {
    std::int64_t First = 0;
    std::int64_t Length = 0;
};

// The pages of `pages` whose flash bytes inside `areas` differ from what the system image
// (`image`, without the block) programs there, by the same mapping; bytes beyond the image are
// not compared.
std::vector<std::int32_t> PagesDifferingFromImage(
    const std::map<std::int32_t, std::vector<std::uint8_t>>& pages, const ParameterBlock& block,
    const std::vector<FlashArea>& areas, const std::vector<std::uint8_t>& image);

}  // namespace qz
