#include "FlashImageFile.h"

namespace qz {

namespace {

void PutLittleEndian32(std::vector<std::uint8_t>& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::string SeriesBlockText(std::uint8_t seriesCode) {
    switch (seriesCode) {
        case 1:
            return "QZ1";
        case 2:
            return "QZ2";
        case 3:
            return "QZ6";
        case 4:
            return "QZ4";
        default:
            return {};
    }
}

std::vector<std::uint8_t> ParameterBlockBytes(const ParameterBlock& block) {
    std::vector<std::uint8_t> out(kParameterMarker.begin(), kParameterMarker.end());
    const std::string text = SeriesBlockText(block.SeriesCode);
    std::string field(kSeriesFieldSize - text.size(), ' ');
    field += text;
    out.insert(out.end(), field.begin(), field.end());
    PutLittleEndian32(out, block.PlcAddress);
    PutLittleEndian32(out, block.LowVerAddress);
    PutLittleEndian32(out, block.HighVerAddress);
    PutLittleEndian32(out, block.FileStartAddress);
    PutLittleEndian32(out, block.FileEndAddress);
    return out;
}

std::int64_t FileOffsetOfFlash(const ParameterBlock& block, std::int64_t address) {
    const std::int64_t length =
        static_cast<std::int64_t>(block.FileEndAddress) - block.FileStartAddress + 1;
    if (address >= block.PlcAddress && address < block.PlcAddress + length)
        return address - block.PlcAddress + block.FileStartAddress;
    return address;
}

std::optional<std::vector<std::uint8_t>> SystemFileFromFlash(
    const std::map<std::int32_t, std::vector<std::uint8_t>>& pages, const ParameterBlock& block,
    std::size_t imageLength) {
    std::vector<std::uint8_t> file(imageLength, 0xFF);
    for (const auto& [address, bytes] : pages) {
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            // File byte 2j holds flash byte 2j + 1 and the other way round.
            const std::int64_t at =
                FileOffsetOfFlash(block, address + static_cast<std::int64_t>(k));
            const std::int64_t swapped = at ^ 1;
            if (swapped < 0 || static_cast<std::size_t>(swapped) >= file.size())
                return std::nullopt;
            file[static_cast<std::size_t>(swapped)] = bytes[k];
        }
    }
    const std::vector<std::uint8_t> tail = ParameterBlockBytes(block);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

std::vector<std::int32_t> PagesDifferingFromImage(
    const std::map<std::int32_t, std::vector<std::uint8_t>>& pages, const ParameterBlock& block,
    const std::vector<FlashArea>& areas, const std::vector<std::uint8_t>& image) {
    const auto programmed = [&areas](std::int64_t address) {
        for (const FlashArea& a : areas)
            if (address >= a.First && address < a.First + a.Length) return true;
        return false;
    };
    std::vector<std::int32_t> differing;
    for (const auto& [address, bytes] : pages) {
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            const std::int64_t flash = address + static_cast<std::int64_t>(k);
            if (!programmed(flash)) continue;
            const std::int64_t at = FileOffsetOfFlash(block, flash) ^ 1;
            if (at < 0 || static_cast<std::size_t>(at) >= image.size()) continue;
            if (image[static_cast<std::size_t>(at)] != bytes[k]) {
                differing.push_back(address);
                break;
            }
        }
    }
    return differing;
}

}  // namespace qz
