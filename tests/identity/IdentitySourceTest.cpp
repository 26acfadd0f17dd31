#include <gtest/gtest.h>

#include "identity/IdentitySource.h"

namespace qz::identity {
namespace {

TEST(IdentityTemplate, RendersFixedDigitsCounterAndCheckByte) {
    struct Checked {
        const char* templ;
        std::uint64_t counter;
        std::optional<std::string> hex;
    };
    const Checked table[] = {
        {"CAFE00{counter:8:bcd}{check}", 1234, "CAFE0000001234F2"},
        {"cafe00{counter:8:bcd}{check}", 0, "CAFE000000000038"},
        {"00000000{counter:8:hex}", 0xBEEF, "000000000000BEEF"},
        {"{counter:16:hex}", 0xFFFFFFFFFFFFFFFEull, "FFFFFFFFFFFFFFFE"},
        {"{counter:16:bcd}", 9999999999999999ull, "9999999999999999"},
        {"{check}AB{counter:12:bcd}", 42, "13AB000000000042"},
        {"CAFE00{counter:8:bcd}{check}", 100000000, std::nullopt},
        {"000000000000{counter:4:hex}", 0x10000, std::nullopt},
        {"000000000000{counter:4:hex}", 0xFFFF, "000000000000FFFF"},
        {"FFFFFFFFFFFF{counter:4:hex}", 0xFFFF, std::nullopt},
        {"{counter:16:hex}", 0xFFFFFFFFFFFFFFFFull, std::nullopt},
    };
    for (const Checked& c : table) {
        SCOPED_TRACE(std::string(c.templ) + " " + std::to_string(c.counter));
        std::string why;
        const auto t = ParseTemplate(c.templ, &why);
        ASSERT_TRUE(t) << why;
        const auto id = Render(*t, c.counter, &why);
        if (!c.hex) {
            EXPECT_FALSE(id);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(id) << why;
        EXPECT_EQ(IdentityHex(*id), *c.hex);
        // The bytes read back give the counter they came from.
        EXPECT_EQ(CounterOf(*t, *id), c.counter);
        if (t->CheckAt >= 0) {
            unsigned sum = 0;
            for (const auto b : *id) sum += b;
            EXPECT_EQ(sum % 256, 0u);
        }
    }
}

TEST(IdentityTemplate, RefusesTextsThatAreNoTemplate) {
    for (const char* text : {
             "CAFE",                                // too few digits
             "CAFE00{counter:8:bcd}{check}00",      // too many
             "CAFE0{counter:8:bcd}{check}0",        // check byte off a byte boundary
             "CAFE{counter:8:bcd}{counter:2:hex}",  // two counters
             "{check}{check}{counter:12:hex}",      // two check bytes
             "CAFE00{counter:8:dec}{check}",        // unknown digits
             "CAFE00{counter:0:hex}00000000{check}",
             "{counter:17:hex}",
             "CAFE-00{counter:8:bcd}{check}",  // a character that is no digit
             "CAFE00{counter:8:bcd{check}",
             "CAFE00{serial}000000000000",
         }) {
        std::string why;
        EXPECT_FALSE(ParseTemplate(text, &why)) << text;
        EXPECT_NE(why.find(text), std::string::npos) << why;
    }
}

TEST(IdentityTemplate, ReadsBackOnlyWhatItRenders) {
    const auto t = *ParseTemplate("CAFE00{counter:8:bcd}{check}", nullptr);
    EXPECT_EQ(CounterOf(t, *ParseIdentity("CAFE0000001234F2")), 1234u);
    EXPECT_FALSE(CounterOf(t, *ParseIdentity("CAFE0000001234F3")));  // check byte
    EXPECT_FALSE(CounterOf(t, *ParseIdentity("CAFF0000001234F1")));  // fixed digit
    EXPECT_FALSE(CounterOf(t, *ParseIdentity("CAFE00000012A482")));  // no decimal digit
    EXPECT_FALSE(CounterOf(t, *ParseIdentity("FFFFFFFFFFFFFFFF")));
}

TEST(IdentityRange, CounterBoundsStepAndMembership) {
    IdentitySource s;
    s.TemplateText = "CAFE00{counter:8:bcd}{check}";
    s.First = 10;
    s.Last = 20;
    s.Step = 3;  // 10, 13, 16, 19
    std::string why;
    const auto r = IdentityRange::OfCounter(s, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->Count(), 4u);
    EXPECT_EQ(CounterOf(*ParseTemplate(s.TemplateText, nullptr), r->At(3)), 19u);
    EXPECT_EQ(r->IndexOf(r->At(2)), 2u);
    const auto t = *ParseTemplate(s.TemplateText, nullptr);
    EXPECT_FALSE(r->IndexOf(*Render(t, 11, nullptr)));  // between two steps
    EXPECT_FALSE(r->IndexOf(*Render(t, 22, nullptr)));  // beyond last
    EXPECT_FALSE(r->IndexOf(*Render(t, 7, nullptr)));   // before first
    EXPECT_EQ(r->Key(), "counter CAFE00{counter:8:bcd}{check} 10 20 3");

    struct Bad {
        std::uint64_t first, last, step;
        const char* templ;
        const char* says;
    };
    const Bad bad[] = {
        {5, 4, 1, "CAFE00{counter:8:bcd}{check}", "above its last"},
        {1, 4, 0, "CAFE00{counter:8:bcd}{check}", "step"},
        {1, 100000000, 1, "CAFE00{counter:8:bcd}{check}", "does not fit"},
        {1, 9, 1, "CAFE000000000000", "no {counter"},
        {0, 0xFFFF, 1, "FFFFFFFFFFFF{counter:4:hex}", "erased"},
    };
    for (const Bad& b : bad) {
        IdentitySource x;
        x.TemplateText = b.templ;
        x.First = b.first;
        x.Last = b.last;
        x.Step = b.step;
        const std::string said = CheckCounterSource(x);
        EXPECT_NE(said.find(b.says), std::string::npos) << said;
    }
    // The last value the step reaches below an unreachable blank one is fine.
    IdentitySource fine;
    fine.TemplateText = "FFFFFFFFFFFF{counter:4:hex}";
    fine.First = 0;
    fine.Last = 0xFFFF;
    fine.Step = 2;
    EXPECT_EQ(CheckCounterSource(fine), "");
}

TEST(IdentityRange, ListFileCheckedAgainstItsSha256) {
    const std::string text = "# batch 7\r\n0011223344556677\r\n\r\n  8899aabbccddeeff  \r\n";
    IdentitySource s;
    s.Kind = SourceKind::List;
    s.ListFile = "batch7.txt";
    s.ListSha256 = Sha256Hex(text);
    std::string why;
    const auto r = IdentityRange::OfList(s, text, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->Count(), 2u);
    EXPECT_EQ(IdentityHex(r->At(1)), "8899AABBCCDDEEFF");
    EXPECT_EQ(r->IndexOf(*ParseIdentity("8899AABBCCDDEEFF")), 1u);
    EXPECT_FALSE(r->IndexOf(*ParseIdentity("8899AABBCCDDEEFE")));
    EXPECT_EQ(r->Key(), "list " + s.ListSha256);

    EXPECT_FALSE(IdentityRange::OfList(s, text + "0011223344556678\n", &why));
    EXPECT_NE(why.find("not the one the job names"), std::string::npos) << why;

    struct BadList {
        const char* text;
        const char* says;
    };
    for (const BadList& b :
         {BadList{"0011223344556677\n0011223344556677\n", "repeats line 1"},
          BadList{"0011223344556677\nFFFFFFFFFFFFFFFF\n", "erased"},
          BadList{"00112233445566\n", "line 1"}, BadList{"# nothing\n\n", "no identity"}}) {
        EXPECT_FALSE(ParseIdentityList(b.text, &why));
        EXPECT_NE(why.find(b.says), std::string::npos) << why;
    }
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qz::identity
