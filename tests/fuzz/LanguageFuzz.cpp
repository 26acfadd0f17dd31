// Language texts from arbitrary file bytes: whatever a language file holds, the text that
// reaches a window is valid UTF-8, from the GBK file and from the plain one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "config/KeyFile.h"
#include "config/Language.h"

using namespace qz;

namespace {

bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto f = static_cast<unsigned char>(s[i + k]);
            if ((f & 0xC0) != 0x80) return false;
            cp = cp << 6 | (f & 0x3F);
        }
        const std::uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string key = in.ConsumeRandomLengthString(24);
    const std::string content = in.ConsumeRemainingBytesAsString();

    // The whole content as one text, and the value of a key as the reader cuts it.
    QZ_FUZZ_CHECK(IsValidUtf8(GbkToUtf8(content)));
    QZ_FUZZ_CHECK(IsValidUtf8(ValidUtf8(content)));
    if (auto value = keyfile::FindValue(content, kFrmMainSection, key)) {
        if (value->size() > 127) value->resize(127);
        QZ_FUZZ_CHECK(IsValidUtf8(GbkToUtf8(*value)));
        QZ_FUZZ_CHECK(IsValidUtf8(ValidUtf8(*value)));
    }
    return 0;
}
