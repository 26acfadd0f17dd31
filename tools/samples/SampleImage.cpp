#include "SampleImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "config/Text.h"
#include "job/SystemFile.h"

namespace qz::samples {

namespace {

constexpr std::int64_t kPageSize = 256;

// A fixed sequence for every seed, so a sample is the same on every build.
class XorShift {
  public:
    explicit XorShift(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
    std::uint8_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 24);
    }

  private:
    std::uint32_t state_;
};

void PutLittleEndian32(std::vector<std::uint8_t>& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The file offset of the ID page for the job, or -1 for series 3 (no ID page).
std::int64_t IdPageOffset(const SampleJob& sample) {
    const std::optional<std::int32_t> base = IdPageBase(sample.SeriesCode);
    if (!base) return -1;
    return static_cast<std::int64_t>(*base) - sample.PlcAddress + sample.FileStartAddress;
}

struct VersionPlace {
    std::int64_t Address;     // the version page
    std::int64_t HighOffset;  // PlcVerHigh; PlcVerLow follows it
};

std::optional<VersionPlace> VersionPage(std::uint8_t series) {
    switch (series) {
        case 1:
            return VersionPlace{0x10000, 0x20};
        case 2:
        case 4:
            return VersionPlace{0xEC000, 0x34};
        default:
            return std::nullopt;
    }
}

SampleJob Sample(std::string name, std::uint8_t series, std::string seriesText, std::int32_t plc,
                 std::int32_t start, std::int32_t end, std::int32_t versionOffset,
                 std::uint32_t seed) {
    SampleJob s;
    s.Name = std::move(name);
    s.SeriesCode = series;
    s.SeriesText = std::move(seriesText);
    s.PlcAddress = plc;
    s.FileStartAddress = start;
    s.FileEndAddress = end;
    s.LowVerAddress = versionOffset;
    s.HighVerAddress = versionOffset + 1;
    // The file accepts controllers of hardware versions 1 to 9.
    s.FileLowVer = 1;
    s.FileHighVer = 9;
    s.Seed = seed;
    return s;
}

}  // namespace

std::string IdCodeText(const IdCode& code) {
    std::string text;
    for (std::uint8_t b : code) {
        const std::string digits = Hex(b);
        text += (digits.size() == 1 ? "0" : "") + digits;
    }
    return text;
}

// Every range below satisfies the dialog: addresses on page boundaries, ends on FF, flash end
// (PlcAddress + length) at or above 100FF, and for the boot-mode series the ID page inside the
// range at its mapped file offset. The ID check compares the end offset with the flash address of
// the ID page's last byte, so a QZ2 or QZ4 range reaches file offset FFFFF; these ranges keep the
// file offset equal to the flash address and end with the flash at FFFFF.
std::vector<SampleJob> DemoSamples() {
    return {
        // 64 KiB from 4000 to 13FFF, the ID page at FF00.
        Sample("QZ1.sys", 1, "QZ1", 0x4000, 0x4000, 0x13FFF, 0x4100, 0x51A1),
        // 80 KiB from EC000 to FFFFF, the ID page at FFF00: the range takes in the version page
        // (EC000), which every download erases, so the same controller takes the next one.
        Sample("QZ2.sys", 2, "QZ2", 0xEC000, 0xEC000, 0xFFFFF, 0xF0100, 0x51A2),
        Sample("QZ4.sys", 4, "QZ4", 0xEC000, 0xEC000, 0xFFFFF, 0xF0100, 0x51A4),
        // 64 KiB from file offset 0 to flash address 10000.
        Sample("QZ6.sys", 3, "QZ6", 0x10000, 0x0, 0xFFFF, 0x100, 0x51A6),
    };
}

SampleJob MinimalSample(std::uint8_t seriesCode) {
    switch (seriesCode) {
        case 1:
            return Sample("QZ1-min.sys", 1, "QZ1", 0xFF00, 0xFF00, 0x100FF, 0x100, 0x61A1);
        case 2:
            return Sample("QZ2-min.sys", 2, "QZ2", 0xFFF00, 0xFFF00, 0xFFFFF, 0x100, 0x61A2);
        case 4:
            return Sample("QZ4-min.sys", 4, "QZ4", 0xFFF00, 0xFFF00, 0xFFFFF, 0x100, 0x61A4);
        case 3:
            return Sample("QZ6-min.sys", 3, "QZ6", 0x10000, 0x0, 0xFF, 0x10, 0x61A6);
        default:
            throw std::invalid_argument("no sample for series " + std::to_string(seriesCode));
    }
}

std::vector<std::uint8_t> BuildSystemFile(const SampleJob& sample, const IdCode& code) {
    std::int64_t length = static_cast<std::int64_t>(sample.FileEndAddress) + 1;
    length = std::max<std::int64_t>(length, sample.HighVerAddress + 1);
    length = std::max<std::int64_t>(length, sample.LowVerAddress + 1);
    // The boot-mode QZ2 and QZ4 always program the fixed area from file offsets F000 to FFFF.
    if (sample.SeriesCode == 2 || sample.SeriesCode == 4)
        length = std::max<std::int64_t>(length, 0x10000);
    const std::int64_t idPage = IdPageOffset(sample);
    if (idPage >= 0) length = std::max(length, idPage + kPageSize);

    std::vector<std::uint8_t> file(static_cast<std::size_t>(length));
    XorShift random(sample.Seed);
    std::generate(file.begin(), file.end(), [&] { return random.Next(); });

    if (idPage >= 0) {
        // Flash byte k of the page is file byte k ^ 1: the image keeps each word's bytes swapped.
        for (std::size_t i = 0; i < code.size(); ++i) {
            file[static_cast<std::size_t>(idPage + (kIdCodePositions[i] ^ 1))] = code[i];
        }
    }
    // The controller keeps its hardware version in a flash page; when the range covers that
    // page the image must carry a version there that the file accepts, or the next download
    // to the same controller is refused.
    if (const auto page = VersionPage(sample.SeriesCode)) {
        const std::int64_t first = sample.PlcAddress;
        const std::int64_t end = first + sample.DownloadLength();
        const std::int64_t high = page->Address + page->HighOffset;
        if (high >= first && high + 1 < end) {
            const std::int64_t at = high - first + sample.FileStartAddress;
            file[static_cast<std::size_t>(at ^ 1)] = sample.FileLowVer;        // PlcVerHigh
            file[static_cast<std::size_t>((at + 1) ^ 1)] = sample.FileLowVer;  // PlcVerLow
        }
    }
    file[static_cast<std::size_t>(sample.LowVerAddress)] = sample.FileLowVer;
    file[static_cast<std::size_t>(sample.HighVerAddress)] = sample.FileHighVer;

    if (sample.WithBlock) {
        file.insert(file.end(), kParameterMarker.begin(), kParameterMarker.end());
        std::string field(kSeriesFieldSize - sample.SeriesText.size(), ' ');
        field += sample.SeriesText;
        file.insert(file.end(), field.begin(), field.end());
        PutLittleEndian32(file, sample.PlcAddress);
        PutLittleEndian32(file, sample.LowVerAddress);
        PutLittleEndian32(file, sample.HighVerAddress);
        PutLittleEndian32(file, sample.FileStartAddress);
        PutLittleEndian32(file, sample.FileEndAddress);
    }
    return file;
}

std::vector<std::uint8_t> BuildSparseSystemFile(const SampleJob& sample, int usedEvery,
                                                const IdCode& code) {
    std::vector<std::uint8_t> file = BuildSystemFile(sample, code);
    std::vector<std::int64_t> kept = {IdPageOffset(sample), sample.LowVerAddress,
                                      sample.HighVerAddress};
    if (const auto page = VersionPage(sample.SeriesCode)) {
        const std::int64_t at =
            page->Address + page->HighOffset - sample.PlcAddress + sample.FileStartAddress;
        kept.push_back(at);
        kept.push_back(at + 1);
    }
    const auto blank = [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t page = first; page < end; page += kPageSize) {
            if ((page - first) / kPageSize % usedEvery == 0) continue;
            const bool holdsData = std::any_of(kept.begin(), kept.end(), [&](std::int64_t at) {
                return at >= page && at < page + kPageSize;
            });
            if (holdsData) continue;
            std::fill(file.begin() + page, file.begin() + page + kPageSize, 0xFF);
        }
    };
    blank(sample.FileStartAddress, static_cast<std::int64_t>(sample.FileEndAddress) + 1);
    if (sample.SeriesCode == 2 || sample.SeriesCode == 4) blank(0xF000, 0x10000);
    return file;
}

std::vector<std::uint8_t> ImageOf(const std::vector<std::uint8_t>& fileBytes) {
    const SystemFileLayout layout = ReadLayout(fileBytes);
    return {fileBytes.begin(),
            fileBytes.begin() + static_cast<std::ptrdiff_t>(layout.ImageLength())};
}

std::vector<std::uint8_t> FlashBytes(const std::vector<std::uint8_t>& fileBytes,
                                     std::int64_t offset, std::int64_t length) {
    std::vector<std::uint8_t> flash(fileBytes.begin() + offset,
                                    fileBytes.begin() + offset + length);
    for (std::size_t i = 0; i + 1 < flash.size(); i += 2) std::swap(flash[i], flash[i + 1]);
    return flash;
}

std::string DemoSettingsText(const std::string& device, const IdCode& code) {
    std::string text = "[Language]\r\nLanguage=english\r\n[COM]\r\nPort=1\r\n";
    if (!device.empty()) text += "Device1=" + device + "\r\n";
    text += "[Down]\r\nDownMode=1\r\n[ID]\r\nExpectedIdCode=" + IdCodeText(code) + "\r\n";
    return text;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qz::samples
