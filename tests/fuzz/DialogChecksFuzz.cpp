// The settings dialog's checks over arbitrary field texts, system files and choices: a job that
// passes every check downloads only bytes of the image, and its version bytes are the image's.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "job/ParameterChecks.h"
#include "job/SystemFile.h"

using namespace qz;

namespace {

// The path is built once, on the first call. The process id in the name keeps fuzzers that run
// side by side from overwriting each other's file.
const std::string& FilePath() {
    static const std::string path = [] {
        const std::filesystem::path folder = std::filesystem::exists("/dev/shm")
                                                 ? "/dev/shm"
                                                 : std::filesystem::temp_directory_path();
        return (folder / ("qz-fuzz-checks-" + std::to_string(::getpid()) + ".sys")).string();
    }();
    return path;
}

// The file goes when the fuzzer ends.
struct RemoveAtExit {
    ~RemoveAtExit() { std::remove(FilePath().c_str()); }
};

bool Put(const std::vector<std::uint8_t>& bytes) {
    // The harness calls FilePath() before Put, so the path is built before this object. Statics
    // are destroyed in reverse order, so the destructor can still read it.
    static RemoveAtExit removeAtExit;
    std::FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed after a short write too; an
    // error on closing also counts as a failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    DialogState fields;
    fields.PlcAddressText = in.ConsumeRandomLengthString(12);
    fields.LowVerText = in.ConsumeRandomLengthString(12);
    fields.HighVerText = in.ConsumeRandomLengthString(12);
    fields.FileStartText = in.ConsumeRandomLengthString(12);
    fields.FileEndText = in.ConsumeRandomLengthString(12);
    const auto ports = in.ConsumeIntegral<std::uint8_t>();
    // Bit k presses button k: 5 presses buttons 0 and 2, and 0 presses none.
    for (std::size_t k = 0; k < fields.PortButtons.size(); ++k)
        fields.PortButtons[k] = (ports >> k) & 1;

    Job job;
    // 0 and 5 lie just outside the series that may pass, 1 to 4.
    job.SeriesCode = in.ConsumeIntegralInRange<std::uint8_t>(0, 5);
    job.ParamsFromFile = in.ConsumeBool();
    job.DownloadFileName = FilePath();
    std::optional<IdCode> expected;
    if (in.ConsumeBool()) {
        IdCode code{};
        for (auto& b : code) b = in.ConsumeIntegral<std::uint8_t>();
        expected = code;
    }
    // Real images are large: the given bytes end a file of zeros of the chosen length.
    const auto length = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x110000);
    const std::vector<std::uint8_t> tail = in.ConsumeRemainingBytes<std::uint8_t>();
    // The parameter block is looked for at the end of the file, so the given bytes go there: with
    // length 0x1000, 0x20 bytes fill 0xFE0 to 0xFFF. More bytes than length make up the whole
    // file.
    std::vector<std::uint8_t> file(std::max<std::size_t>(length, tail.size()), 0);
    std::copy(tail.begin(), tail.end(), file.end() - static_cast<std::ptrdiff_t>(tail.size()));
    if (!Put(file)) return 0;

    const CheckResult result = CheckDialog(fields, job, expected);
    if (!result.Passed()) return 0;

    const std::uint64_t image = ReadLayout(file).ImageLength();
    QZ_FUZZ_CHECK(job.FileStartAddress >= 0 && job.FileStartAddress < job.FileEndAddress);
    // The end is already known to lie above a start of at least 0, so the cast cannot turn a
    // negative address into a huge one.
    QZ_FUZZ_CHECK(static_cast<std::uint64_t>(job.FileEndAddress) < image);
    // The range is whole 256-byte pages: 0x100 to 0x2FF passes as two, 0x100 to 0x300 does not.
    QZ_FUZZ_CHECK((job.FileStartAddress & 0xFF) == 0 && (job.FileEndAddress & 0xFF) == 0xFF);
    QZ_FUZZ_CHECK(job.PlcAddress >= 0 && (job.PlcAddress & 0xFF) == 0);
    QZ_FUZZ_CHECK(job.LowVerAddress >= 0 && static_cast<std::uint64_t>(job.LowVerAddress) < image);
    QZ_FUZZ_CHECK(job.HighVerAddress >= 0 &&
                  static_cast<std::uint64_t>(job.HighVerAddress) < image);
    // The bounds on both version addresses must come first, as they keep these indexes inside the
    // file.
    QZ_FUZZ_CHECK(job.FileLowVer == file[static_cast<std::size_t>(job.LowVerAddress)]);
    QZ_FUZZ_CHECK(job.FileHighVer == file[static_cast<std::size_t>(job.HighVerAddress)]);
    QZ_FUZZ_CHECK(job.FileLowVer <= job.FileHighVer);
    QZ_FUZZ_CHECK(job.SeriesCode >= 1 && job.SeriesCode <= 4);
    QZ_FUZZ_CHECK(ports != 0);
    return 0;
}
