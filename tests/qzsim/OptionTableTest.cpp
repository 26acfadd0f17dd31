// qzsim's options as a table: each row is read in either form, applied once per value, refused
// with its name when its value does not convert, and shown in a help text within 80 columns.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/qzsim/Controllers.h"
#include "sim/qzsim/OptionTable.h"

namespace qz::sim {
namespace {

// Target of the handlers built by Table. The defaults show when a row was not applied, and numbers
// is a list so that repeated values and their order can be checked.
struct Given {
    bool flag = false;
    std::string name;
    std::vector<int> numbers;
};

// The handlers hold g by reference, so the Given must outlive the returned table. A handler's
// result tells ApplyOptions whether the value converted; false ends in the "bad value" message.
std::vector<OptionGroup> Table(Given& g) {
    return {
        {"General",
         {
             {"--flag", "", "a switch", [&g](const std::string&) { return g.flag = true; }},
             {"--name", "TEXT", "a text",
              [&g](const std::string& v) {
                  // Stored before the check, so an empty value replaces an earlier name even
                  // though it is refused.
                  g.name = v;
                  return !v.empty();
              }},
         }},
        {"Boot",
         {
             {"--number", "N", "may repeat",
              [&g](const std::string& v) {
                  // A value outside 0 to 99 gives no number, so nothing is pushed and the row
                  // refuses it: 99 is the upper bound, 100 is a bad value.
                  const auto n = ParseDecimal(v, 0, 99);
                  if (n) g.numbers.push_back(static_cast<int>(*n));
                  return n.has_value();
              }},
         },
         {"QZ1", "QZ2"}},
    };
}

TEST(OptionTable, AppliesEachRowGivenInEitherForm) {
    Given g;
    const std::vector<OptionGroup> table = Table(g);
    std::vector<UsedOption> used;
    // --number comes once with its value as the next argument and once behind "=". The blank in "a
    // b" stays part of the value because arguments arrive already split.
    ASSERT_EQ(ApplyOptions(table, {"--number", "7", "--name=a b", "--flag", "--number=3"}, &used),
              "");
    EXPECT_TRUE(g.flag);
    EXPECT_EQ(g.name, "a b");
    // Bytes that are not valid UTF-8 must reach the handler unchanged, since a path may hold them.
    Given bytes;
    ASSERT_EQ(ApplyOptions(Table(bytes), {"--name", "/tmp/\xB2\xE2"}), "");
    EXPECT_EQ(bytes.name, "/tmp/\xB2\xE2");
    EXPECT_EQ(g.numbers, (std::vector<int>{7, 3}));
    // Four options were given, but the repeated --number is listed once, and last, although it
    // also came first on the command line.
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[2].Name, "--number");
    EXPECT_EQ(CheckOptionsFitSeries(used, "QZ2"), "");
    // Only --number is refused: Boot names QZ1 and QZ2 as its series, while General names none, so
    // --flag and --name, also in used, raise no objection.
    EXPECT_EQ(CheckOptionsFitSeries(used, "QZ6"), "--number is an option of Boot, not of QZ6");
}

TEST(OptionTable, RefusesWhatNoRowTakes) {
    const struct {
        std::vector<std::string> args;
        std::string error;  // a part of the message
    } cases[] = {
        {{"--number", "100"}, "bad value '100' for --number"},
        {{"--name="}, "bad value '' for --name"},
        {{"--number"}, "--number"},
        {{"--flag=1"}, "--flag"},
        {{"--other"}, "other"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        // A fresh target for each case, so nothing applied by one case can reach the next.
        Given g;
        const std::string error = ApplyOptions(Table(g), c.args);
        // Searching for a part leaves the rest of the wording free; the cases without a full
        // message only require that the option or its name is mentioned.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.args[0] << ": " << error;
    }
}

TEST(OptionTable, HelpOfEveryControllerOptionFitsEightyColumns) {
    ControllerSetup setup;
    const std::vector<OptionGroup> groups = ControllerOptions(setup);
    const std::string help = HelpText("Usage: qzsim --series S [options]\n", groups);
    std::istringstream lines(help);
    // getline drops the line end, so the 80 counts only the characters of the line itself. The
    // usage line is checked as well.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    for (const OptionGroup& g : groups) {
        // The line ends around the title make sure it stands on a line of its own and is not just
        // mentioned in some option's text.
        EXPECT_NE(help.find("\n" + g.Title + ":\n"), std::string::npos) << g.Title;
        for (const OptionEntry& o : g.Options)
            EXPECT_NE(help.find("  " + o.Name), std::string::npos) << o.Name;
    }
}

// A timing profile sets the erase times by block size and the page time; an explicit busy time
// beside it wins, wherever it stands on the command line.
TEST(ControllerOptions, ATimingProfileGivesWayToExplicitBusyTimes) {
    const auto apply = [](const std::vector<std::string>& args) {
        ControllerSetup setup;
        EXPECT_EQ(ApplyOptions(ControllerOptions(setup), args), "");
        // The options write into setup, so Boot is read only after ApplyOptions has returned, and
        // it is returned by value because setup ends with the lambda.
        return setup.Boot;
    };
    const BootSimOptions fast = apply({});
    EXPECT_EQ(fast.EraseBusyMs, kDefaultEraseBusyMs);
    EXPECT_EQ(fast.ProgramBusyMs, kDefaultProgramBusyMs);
    EXPECT_TRUE(fast.EraseBusyBySize.empty());

    const BootSimOptions typical = apply({"--timing", "typical"});
    EXPECT_EQ(typical.ProgramBusyMs, FlashTimingOf(FlashTiming::Typical).ProgramMs);
    EXPECT_EQ(typical.EraseBusyBySize.size(), FlashTimingOf(FlashTiming::Typical).Erase.size());

    // The page time is given before the profile and still wins; the erase time was not given, so
    // the profile supplies it.
    const BootSimOptions mixed = apply({"--program-busy", "7", "--timing=worst"});
    EXPECT_EQ(mixed.ProgramBusyMs, 7);
    EXPECT_EQ(mixed.EraseBusyMs, 4000);
    // An explicit erase time must also leave the table by block size empty, as it is without a
    // profile, not just set EraseBusyMs.
    const BootSimOptions erase = apply({"--erase-busy=90", "--timing", "worst"});
    EXPECT_EQ(erase.EraseBusyMs, 90);
    EXPECT_TRUE(erase.EraseBusyBySize.empty());

    ControllerSetup setup;
    EXPECT_NE(ApplyOptions(ControllerOptions(setup), {"--timing", "slow"}).find("--timing"),
              std::string::npos);
}

}  // namespace
}  // namespace qz::sim
