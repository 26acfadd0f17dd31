// The one reader of hexadecimal numbers: the value, or why the text is none in its range.
#include <gtest/gtest.h>

#include "config/HexNumber.h"

namespace qz {
namespace {

// Runs ParseHexNumber over a table of texts, each with a largest value and a digit limit, and
// compares the status and, on success, the value. A text is judged as a whole before its size
// counts: a bad character at the end makes it NotHex even when the digits before it overflow 64
// bits. Prefixes, signs and spaces are refused, not skipped.
TEST(HexNumber, TellsANumberFromTextThatIsNoneAndFromOneOutOfRange) {
    // All 64 bits set, so under this limit only a number that does not fit 64 bits is out of
    // range.
    constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
    const struct {
        const char* text;
        std::uint64_t max;
        // Counts leading zeros too. The 99 is longer than any text in the table, so those rows
        // test the value limit alone.
        std::size_t maxDigits;
        HexStatus status;
        std::uint64_t value;  // when Ok
    } cases[] = {
        {"0", 0x7FFFFFFF, 99, HexStatus::Ok, 0},
        {"c0FfEe", 0x7FFFFFFF, 99, HexStatus::Ok, 0xC0FFEE},
        {"7FFFFFFF", 0x7FFFFFFF, 99, HexStatus::Ok, 0x7FFFFFFF},
        {"0000000000000000007FFFFFFF", 0x7FFFFFFF, 99, HexStatus::Ok, 0x7FFFFFFF},
        {"FFFFFFFFFFFFFFFF", kNoLimit, 99, HexStatus::Ok, kNoLimit},
        {"80000000", 0x7FFFFFFF, 99, HexStatus::OutOfRange, 0},
        {"FFFFFF00", 0x7FFFFFFF, 99, HexStatus::OutOfRange, 0},
        // Beyond 64 bits is still a number, only too large.
        {"10000000000000000", kNoLimit, 99, HexStatus::OutOfRange, 0},
        {"123456789ABCDEF0123", kNoLimit, 99, HexStatus::OutOfRange, 0},
        // A width limit refuses leading zeros too.
        {"0FF", 0xFF, 2, HexStatus::OutOfRange, 0},
        {"FF", 0xFF, 2, HexStatus::Ok, 0xFF},
        {"", 0xFF, 2, HexStatus::Empty, 0},
        {"1G", kNoLimit, 99, HexStatus::NotHex, 0},
        {"123456789ABCDEF0123X", kNoLimit, 99, HexStatus::NotHex, 0},
        {"0x10", kNoLimit, 99, HexStatus::NotHex, 0},
        {"-1", kNoLimit, 99, HexStatus::NotHex, 0},
        {"+1", kNoLimit, 99, HexStatus::NotHex, 0},
        {" 1", kNoLimit, 99, HexStatus::NotHex, 0},
        {"1 ", kNoLimit, 99, HexStatus::NotHex, 0},
        {"&H10", kNoLimit, 99, HexStatus::NotHex, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const HexNumber number = ParseHexNumber(c.text, c.max, c.maxDigits);
        EXPECT_EQ(number.Status, c.status);
        EXPECT_EQ(static_cast<bool>(number), c.status == HexStatus::Ok);
        // In the other rows the 0 is just a filler, and Value is not looked at after a failure.
        if (c.status == HexStatus::Ok) {
            EXPECT_EQ(number.Value, c.value);
        }
    }
    // Bounds are written in upper-case hexadecimal without a prefix.
    EXPECT_EQ(HexRangeText(0, 0x7FFFFFFF), "0 to 7FFFFFFF");
}

}  // namespace
}  // namespace qz
