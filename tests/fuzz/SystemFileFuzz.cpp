// The system file's layout and its ID page check over arbitrary bytes: the block is found exactly
// when the marker ends the file 45 bytes early, the image is never longer than the file, and the
// check reads nothing outside the bytes it is given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "job/IdCheck.h"
#include "job/SystemFile.h"

using namespace qz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Job job;
    job.SeriesCode = in.ConsumeIntegralInRange<std::uint8_t>(0, 5);
    job.PlcAddress = in.ConsumeIntegral<std::int32_t>();
    job.FileStartAddress = in.ConsumeIntegral<std::int32_t>();
    job.FileEndAddress = in.ConsumeIntegral<std::int32_t>();
    std::optional<IdCode> expected;
    if (in.ConsumeBool()) {
        IdCode code{};
        for (auto& b : code) b = in.ConsumeIntegral<std::uint8_t>();
        expected = code;
    }
    const std::vector<std::uint8_t> file = in.ConsumeRemainingBytes<std::uint8_t>();

    const SystemFileLayout layout = ReadLayout(file);
    QZ_FUZZ_CHECK(layout.FileLength == file.size());
    QZ_FUZZ_CHECK(layout.ImageLength() <= layout.FileLength);
    const bool marker = file.size() >= kParameterBlockSize &&
                        std::memcmp(file.data() + file.size() - kParameterBlockSize,
                                    kParameterMarker.data(), kParameterMarker.size()) == 0;
    QZ_FUZZ_CHECK(layout.Block.has_value() == marker);
    if (layout.Block) QZ_FUZZ_CHECK(layout.Block->SeriesCode <= 4);

    // Only the bytes of the file exist for the check: a copy of exactly that size makes any read
    // past its end an AddressSanitizer report.
    const std::vector<std::uint8_t> exact(file.begin(), file.end());
    (void)CheckIDInDownLoadFile(exact, job, expected);
    return 0;
}
