// The job file and minisign's key and signature files under arbitrary bytes: reading never
// fails; a job that is taken names a plain file beside it and writes back as what was taken; a
// signature that is taken never holds for a key of another id.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "release/JobFile.h"
#include "release/Minisign.h"

using namespace qz::release;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange(0, 2);
    const std::string text = in.ConsumeRemainingBytesAsString();
    std::string why;
    if (which == 0) {
        const auto job = ParseJobFile(text, &why);
        if (!job) return 0;
        QZ_FUZZ_CHECK(IsPlainFileName(job->SystemFile));
        QZ_FUZZ_CHECK(job->SeriesCode >= 1 && job->SeriesCode <= 4);
        const std::string written = JobFileJson(*job);
        const auto again = ParseJobFile(written, &why);
        QZ_FUZZ_CHECK(again.has_value());
        QZ_FUZZ_CHECK(JobFileJson(*again) == written);
    } else if (which == 1) {
        (void)ParsePublicKey(text, &why);
    } else {
        const auto sig = ParseSignature(text, &why);
        if (!sig) return 0;
        MinisignPublicKey other;
        other.Id = sig->Id;
        other.Id[0] ^= 0x01;
        const std::uint8_t message[] = {'q', 'z'};
        QZ_FUZZ_CHECK(VerifySignature(*sig, other, message) == SignatureVerdict::WrongKey);
    }
    return 0;
}
