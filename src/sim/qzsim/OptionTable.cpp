#include "OptionTable.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <charconv>

#include "config/HexNumber.h"

namespace qz::sim {

namespace {

// Help lines stay within 80 columns: a terminal's width, and help2man's.
constexpr std::size_t kHelpIndent = 30;
constexpr std::size_t kHelpWidth = 80 - kHelpIndent;

// The command line's bytes as they are: Latin-1 maps each byte to one character and back, so a
// file name that is not UTF-8 (a GBK name from another system) reaches the file system unchanged.
QString FromArgument(const std::string& arg) {
    return QString::fromLatin1(arg.data(), static_cast<qsizetype>(arg.size()));
}
std::string ToArgument(const QString& text) {
    return text.toLatin1().toStdString();
}

}  // namespace

std::string ApplyOptions(const std::vector<OptionGroup>& groups,
                         const std::vector<std::string>& args, std::vector<UsedOption>* used) {
    // One parser option per row; the parser reads "--name VALUE" and "--name=VALUE".
    QCommandLineParser parser;
    for (const OptionGroup& g : groups)
        for (const OptionEntry& o : g.Options)
            if (!parser.addOption(QCommandLineOption(QString::fromStdString(o.Name.substr(2)),
                                                     QString::fromStdString(o.Help),
                                                     QString::fromStdString(o.Argument))))
                return "two rows of the option table are named " + o.Name;
    QStringList arguments{"qzsim"};
    for (const std::string& arg : args) arguments << FromArgument(arg);
    if (!parser.parse(arguments)) return ToArgument(parser.errorText());
    if (const QStringList extra = parser.positionalArguments(); !extra.isEmpty())
        return "unexpected argument '" + ToArgument(extra.front()) + "'";

    // Each option given, in the table's order; one that may repeat takes its values in the
    // order of the command line.
    for (const OptionGroup& g : groups) {
        for (const OptionEntry& o : g.Options) {
            const QString name = QString::fromStdString(o.Name.substr(2));
            if (!parser.isSet(name)) continue;
            const QStringList values =
                o.Argument.empty() ? QStringList{QString()} : parser.values(name);
            for (const QString& text : values) {
                const std::string value = ToArgument(text);
                if (!o.Apply(value)) return "bad value '" + value + "' for " + o.Name;
            }
            if (used != nullptr) used->push_back({o.Name, &g});
        }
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
    const HexNumber byte = ParseHexNumber(text, 0xFF, 2);
    if (!byte) return std::nullopt;
    return static_cast<std::uint8_t>(byte.Value);
}

std::optional<std::vector<std::uint8_t>> ParseByteList(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Separators only between two pairs of digits, never inside one.
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == ' ' || c == ',' || c == ':') {
            ++at;
            continue;
        }
        const HexNumber byte = ParseHexNumber(text.substr(at, 2), 0xFF);
        if (!byte || at + 2 > text.size()) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(byte.Value));
        at += 2;
    }
    return out;
}

}  // namespace qz::sim
