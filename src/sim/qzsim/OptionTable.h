// A small table of command-line options: each has a name, an argument, a line of help and what
// it does with its argument.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::sim {

struct OptionEntry {
    std::string Name;      // "--refuse-clear"
    std::string Argument;  // "BYTE", empty for a flag
    std::string Help;
    // Takes the argument (empty for a flag); false when it does not convert.
    std::function<bool(const std::string&)> Apply;
};

struct OptionGroup {
    std::string Title;
    std::vector<OptionEntry> Options;
    // The series whose controller takes these options; empty for every series.
    std::vector<std::string> ForSeries = {};
};

// An option given on the command line and the group it belongs to.
struct UsedOption {
    std::string Name;
    const OptionGroup* Group;
};

// Reads the arguments ("--name VALUE" or "--name=VALUE") with a parser that knows every row,
// then applies each option given, in the order of the table (the values of an option given
// more than once in the order given). An argument that is no option is refused. Empty on
// success, else what is wrong. `used`, when given, receives every option applied.
std::string ApplyOptions(const std::vector<OptionGroup>& groups,
                         const std::vector<std::string>& args,
                         std::vector<UsedOption>* used = nullptr);

// Empty when every used option belongs to a group for `series`, else what is wrong.
std::string CheckOptionsFitSeries(const std::vector<UsedOption>& used, const std::string& series);

// The usage text, then each group with its options, wrapped within 80 columns.
std::string HelpText(const std::string& usage, const std::vector<OptionGroup>& groups);

// Argument forms.
std::optional<long long> ParseDecimal(std::string_view text, long long min, long long max);
// One byte in hexadecimal, with or without "0x".
std::optional<std::uint8_t> ParseByte(std::string_view text);
// Bytes in hexadecimal, pairs of digits, optionally separated by blanks, commas or colons.
std::optional<std::vector<std::uint8_t>> ParseByteList(std::string_view text);

}  // namespace qz::sim
