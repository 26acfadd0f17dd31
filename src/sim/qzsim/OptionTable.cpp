#include "OptionTable.h"

#include <algorithm>
#include <charconv>

namespace qz::sim {

namespace {

constexpr std::size_t kHelpIndent = 32;
constexpr std::size_t kHelpWidth = 99 - kHelpIndent;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const OptionEntry* Find(const std::vector<OptionGroup>& groups, std::string_view name,
                        const OptionGroup** group) {
    for (const OptionGroup& g : groups)
        for (const OptionEntry& o : g.Options)
            if (o.Name == name) {
                *group = &g;
                return &o;
            }
    return nullptr;
}

}  // namespace

std::string ApplyOptions(const std::vector<OptionGroup>& groups,
                         const std::vector<std::string>& args, std::vector<UsedOption>* used) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (!name.starts_with("--")) return "unexpected argument '" + name + "'";
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionGroup* group = nullptr;
        const OptionEntry* entry = Find(groups, name, &group);
        if (entry == nullptr) return "unknown option " + name;
        if (entry->Argument.empty()) {
            if (value) return name + " takes no value";
            value = "";
        } else if (!value) {
            if (i + 1 >= args.size()) return name + " needs " + entry->Argument;
            value = args[++i];
        }
        if (!entry->Apply(*value)) return "bad value '" + *value + "' for " + name;
        if (used != nullptr) used->push_back({name, group});
    }
    return {};
}

std::string CheckOptionsFitSeries(const std::vector<UsedOption>& used, const std::string& series) {
    for (const UsedOption& u : used) {
        const std::vector<std::string>& fits = u.Group->ForSeries;
        if (fits.empty() || std::find(fits.begin(), fits.end(), series) != fits.end()) continue;
        return u.Name + " is an option of " + u.Group->Title + ", not of " + series;
    }
    return {};
}

std::string HelpText(const std::string& usage, const std::vector<OptionGroup>& groups) {
    std::string text = usage;
    for (const OptionGroup& g : groups) {
        text += "\n" + g.Title + ":\n";
        for (const OptionEntry& o : g.Options) {
            std::string left = "  " + o.Name + (o.Argument.empty() ? "" : " " + o.Argument);
            if (left.size() < kHelpIndent) {
                left.resize(kHelpIndent, ' ');
            } else {
                left += "\n" + std::string(kHelpIndent, ' ');
            }
            // The help is wrapped to the width of a terminal, continuation lines under its first.
            std::string help;
            std::size_t column = 0;
            std::string word;
            const auto flush = [&] {
                if (word.empty()) return;
                if (column > 0 && column + 1 + word.size() > kHelpWidth) {
                    help += "\n" + std::string(kHelpIndent, ' ');
                    column = 0;
                }
                if (column > 0) {
                    help += ' ';
                    ++column;
                }
                help += word;
                column += word.size();
                word.clear();
            };
            for (char c : o.Help) {
                if (c == ' ' || c == '\n') {
                    flush();
                    if (c == '\n') column = kHelpWidth;
                } else {
                    word += c;
                }
            }
            flush();
            text += left + help + "\n";
        }
    }
    return text;
}

std::optional<long long> ParseDecimal(std::string_view text, long long min, long long max) {
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<std::uint8_t> ParseByte(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + d;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::vector<std::uint8_t>> ParseByteList(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':') {
            if (high >= 0) return std::nullopt;
            continue;
        }
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace qz::sim
