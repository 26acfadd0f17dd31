#include "IdCheck.h"

#include <algorithm>
#include <string>

#include "config/HexNumber.h"

namespace qz {

namespace {

constexpr std::size_t kPageSize = 256;
using Page = std::array<std::uint8_t, kPageSize>;

enum class PageCheck { Pass, Refuse, ReadPage };

// Decides what can be decided without the file; for ReadPage, `offset` is the file offset of the
// ID page.
PageCheck Prepare(const Job& job, const std::optional<IdCode>& expected, std::int64_t& offset) {
    if (job.SeriesCode == 3) return PageCheck::Pass;
    const std::optional<std::int32_t> pageBase = IdPageBase(job.SeriesCode);
    if (!pageBase) return PageCheck::Refuse;
    const std::int64_t base = *pageBase;
    if (!expected) return PageCheck::Refuse;
    const std::int64_t plc = job.PlcAddress;
    const std::int64_t start = job.FileStartAddress;
    const std::int64_t end = job.FileEndAddress;
    const std::int64_t pageLast = static_cast<std::int64_t>(kPageSize) - 1;
    // The end offset is compared with the flash address of the page's last byte as they stand.
    if (end < base + pageLast) return PageCheck::Refuse;
    if (plc > base) return PageCheck::Refuse;
    offset = base - plc + start;
    // The whole page must be inside the downloaded range, or the controller would be left with
    // an ID code that nobody checked; with a file start above the PLC address the comparison
    // above does not see that.
    if (offset < 0 || offset + pageLast > end) return PageCheck::Refuse;
    return PageCheck::ReadPage;
}

bool CompareCode(Page page, const IdCode& expected) {
    // Each 16-bit word of flash is stored with its bytes swapped.
    for (std::size_t i = 0; i + 1 < page.size(); i += 2) std::swap(page[i], page[i + 1]);
    for (std::size_t i = 0; i < kIdCodePositions.size(); ++i) {
        if (page[kIdCodePositions[i]] != expected[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<IdCode> ReadExpectedIdCode(const Settings& settings) {
    const std::string text = settings.ReadSetting("ID", "ExpectedIdCode");
    IdCode code{};
    if (text.size() != code.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const HexNumber byte = ParseHexNumber(std::string_view(text).substr(2 * i, 2), 0xFF);
        if (!byte) return std::nullopt;
        code[i] = static_cast<std::uint8_t>(byte.Value);
    }
    return code;
}

namespace {

// The check around one way of reading the page: `readPage(offset, page)` fills the page from the
// file offset and answers false when it cannot.
template <typename ReadPage>
bool CheckPage(const Job& job, const std::optional<IdCode>& expected, ReadPage readPage) {
    std::int64_t offset = 0;
    switch (Prepare(job, expected, offset)) {
        case PageCheck::Pass:
            return true;
        case PageCheck::Refuse:
            return false;
        case PageCheck::ReadPage:
            break;
    }
    Page page{};
    if (!readPage(static_cast<std::uint64_t>(offset), page)) return false;
    return CompareCode(page, *expected);
}

}  // namespace

std::optional<std::int32_t> IdPageBase(std::uint8_t seriesCode) {
    switch (seriesCode) {
        case 1:
            return kIdPageSeries1;
        case 2:
        case 4:
            return kIdPageSeries24;
        default:
            return std::nullopt;
    }
}

bool CheckIDInDownLoadFile(std::span<const std::uint8_t> fileBytes, const Job& job,
                           const std::optional<IdCode>& expected) {
    return CheckPage(job, expected, [&](std::uint64_t from, Page& page) {
        if (from < fileBytes.size()) {
            const auto count = std::min<std::uint64_t>(kPageSize, fileBytes.size() - from);
            std::copy_n(fileBytes.begin() + static_cast<std::ptrdiff_t>(from), count, page.begin());
        }
        return true;
    });
}

bool CheckIDInDownLoadFile(SystemFileReader& file, const Job& job,
                           const std::optional<IdCode>& expected) {
    return CheckPage(job, expected, [&](std::uint64_t from, Page& page) {
        return file.ReadAt(from, page).has_value();
    });
}

}  // namespace qz
