// The sectioned key file under arbitrary content and names: a written entry reads back as
// written, every other entry reads as before, and writing the same entry again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "config/KeyFile.h"
#include "config/Text.h"

using namespace qz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(24);
    const std::string key = in.ConsumeRandomLengthString(24);
    const std::string value = in.ConsumeRandomLengthString(160);
    const std::string otherSection = in.ConsumeRandomLengthString(24);
    const std::string otherKey = in.ConsumeRandomLengthString(24);
    const std::string content = in.ConsumeRemainingBytesAsString();

    // Reading never fails, whatever the bytes.
    const auto otherBefore = keyfile::FindValue(content, otherSection, otherKey);
    if (!keyfile::IsStorable(section, key, value)) return 0;

    const std::string once = keyfile::SetValue(content, section, key, value);
    QZ_FUZZ_CHECK(keyfile::FindValue(once, section, key) == value);
    QZ_FUZZ_CHECK(keyfile::SetValue(once, section, key, value) == once);

    const bool sameEntry = EqualsNoCase(TrimBlanks(section), TrimBlanks(otherSection)) &&
                           EqualsNoCase(TrimBlanks(key), TrimBlanks(otherKey));
    if (!sameEntry) QZ_FUZZ_CHECK(keyfile::FindValue(once, otherSection, otherKey) == otherBefore);
    return 0;
}
