/*
 * Fixes the exact output of the small text helpers: number formatting, trimming and comparison
 * without regard to case.
 */
#include <gtest/gtest.h>

#include "config/Text.h"

namespace qz {
namespace {

TEST(Text, HexHasUpperCaseDigitsWithoutPrefixOrLeadingZeros) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, "0"},         {0xF, "F"},         {0x10, "10"},
        {0xC000, "C000"}, {0x10000, "10000"}, {0xFFFFFFFF, "FFFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(c.value), c.text);
}

TEST(Text, Dec) {
    EXPECT_EQ(Dec(0), "0");
    EXPECT_EQ(Dec(255), "255");
    EXPECT_EQ(Dec(-1), "-1");
}

TEST(Text, TrimBlanksRemovesSpacesAndTabsAtTheEndsOnly) {
    EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(TrimBlanks(""), "");
    // Line ends are not blanks here, so a leading \r\n stays.
    EXPECT_EQ(TrimBlanks("\r\nx"), "\r\nx");
}

TEST(Text, EqualsNoCaseFoldsAsciiLettersOnly) {
    EXPECT_TRUE(EqualsNoCase("FRMMAIN", "frmMain"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("COM", "COM1"));
    // These pairs lie right beside the letters, [ after Z and @ before A, so a comparison that
    // merely ignored bit 0x20 would call them equal.
    EXPECT_FALSE(EqualsNoCase("[", "{"));  // 0x5B and 0x7B differ by the case bit
    EXPECT_FALSE(EqualsNoCase("@", "`"));
}

}  // namespace
}  // namespace qz
