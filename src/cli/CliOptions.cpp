#include "CliOptions.h"

#include <algorithm>
#include <cctype>

namespace qz::cli {

const char* const kUsage =
    "usage: qzdown FILE [--port K] [--device PATH] [--factory] [--record FILE.jsonl]\n"
    "              [--timeout SECONDS] [--fast] [--verify] [--baud 115200]\n"
    "              [--series QZ1|QZ2|QZ4|QZ6|QZ8 --plc-address HEX --low-ver HEX --high-ver HEX\n"
    "               --start HEX --end HEX]\n"
    "       qzdown --list-ports\n"
    "\n"
    "Downloads the system file FILE into the controller, as the window's download does, with the\n"
    "settings file and language files of the program's folder. The log goes to standard output;\n"
    "what the window shows in a message box goes to standard error. The settings file is only\n"
    "read.\n"
    "\n"
    "  --port K          the port COM<K> (1 to 8) instead of the stored one\n"
    "  --device PATH     the device the chosen port opens in this run\n"
    "  --factory         the factory download for this run\n"
    "  --timeout SECONDS stop a run that has not ended SECONDS (1 to 86400) after its start,\n"
    "                    as the window's stop command does; the exit status is then 1\n"
    "  --fast            the fast schedule: each reply judged as soon as it is complete\n"
    "                    ([Down] FastLink=1)\n"
    "  --verify          QZ1, QZ2, QZ4: read every programmed page back after the last one\n"
    "                    and compare it ([Down] Verify=1)\n"
    "  --baud 115200     QZ1, QZ2, QZ4 with --fast: program at 115200 baud; a controller that\n"
    "                    does not take it is programmed at its own rate\n"
    "  --series S        the series (QZ6 and QZ8 are one entry)\n"
    "  --plc-address HEX, --low-ver HEX, --high-ver HEX, --start HEX, --end HEX\n"
    "                    the PLC address, the offsets of the two version bytes and the file "
    "range,\n"
    "                    in hexadecimal digits without prefix, for a file without a parameter\n"
    "                    block; absent ones come from the settings file\n"
    "  --record FILE     appends one line of JSON about the run to FILE (a production line's\n"
    "                    record: time, port, device, file and its SHA-256, result)\n"
    "  --list-ports      lists the serial devices of this machine and the [COM] lines for them\n"
    "\n"
    "Exit status: 0 the download finished, 1 the run stopped otherwise, 2 the job was refused\n"
    "or the command line is wrong, 3 the port could not be opened.\n";

namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::optional<int> SeriesIndexOf(const std::string& text) {
    const std::string s = Upper(text);
    if (s == "QZ1") return 0;
    if (s == "QZ2") return 1;
    if (s == "QZ6" || s == "QZ8" || s == "QZ6/QZ8") return 2;
    if (s == "QZ4") return 3;
    return std::nullopt;
}

std::optional<int> ParseSeconds(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 86400) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> CliOptions::JobOptionNames() const {
    std::vector<std::string> names;
    if (SeriesIndex) names.push_back("--series");
    if (PlcAddress) names.push_back("--plc-address");
    if (LowVer) names.push_back("--low-ver");
    if (HighVer) names.push_back("--high-ver");
    if (Start) names.push_back("--start");
    if (End) names.push_back("--end");
    return names;
}

std::string ParseCliOptions(const std::vector<std::string>& args, CliOptions& o) {
    bool haveFile = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            if (haveFile) return "more than one system file given";
            o.SystemFile = arg;
            haveFile = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (arg == "--help" || arg == "-h") {
            o.Help = true;
            continue;
        }
        // Production-line options.
        if (arg == "--list-ports") {
            if (inlineValue) return "--list-ports takes no value";
            o.ListPorts = true;
            continue;
        }
        if (arg == "--record") {
            const std::string value =
                inlineValue ? *inlineValue : (i + 1 < args.size() ? args[++i] : std::string());
            if (value.empty()) return "--record needs a file name";
            o.RecordFile = value;
            continue;
        }
        if (arg == "--factory") {
            if (inlineValue) return "--factory takes no value";
            o.Factory = true;
            continue;
        }
        if (arg == "--fast" || arg == "--verify") {
            if (inlineValue) return arg + " takes no value";
            (arg == "--fast" ? o.Fast : o.Verify) = true;
            continue;
        }
        std::optional<std::string>* field = nullptr;
        if (arg == "--plc-address")
            field = &o.PlcAddress;
        else if (arg == "--low-ver")
            field = &o.LowVer;
        else if (arg == "--high-ver")
            field = &o.HighVer;
        else if (arg == "--start")
            field = &o.Start;
        else if (arg == "--end")
            field = &o.End;
        else if (arg != "--port" && arg != "--device" && arg != "--series" && arg != "--timeout" &&
                 arg != "--baud")
            return "unknown option " + arg;

        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size()) return arg + " needs a value";
            value = args[++i];
        }
        if (field != nullptr) {
            *field = value;
        } else if (arg == "--port") {
            if (value.size() != 1 || value[0] < '1' || value[0] > '8')
                return "--port takes a port number from 1 to 8, not '" + value + "'";
            o.Port = value[0] - '0';
        } else if (arg == "--timeout") {
            o.TimeoutSeconds = ParseSeconds(value);
            if (!o.TimeoutSeconds)
                return "--timeout takes whole seconds from 1 to 86400, not '" + value + "'";
        } else if (arg == "--baud") {
            if (value != "115200") return "--baud takes 115200, not '" + value + "'";
            o.Baud = 115200;
        } else if (arg == "--device") {
            if (value.empty()) return "--device needs a device path";
            o.Device = value;
        } else {
            o.SeriesIndex = SeriesIndexOf(value);
            if (!o.SeriesIndex)
                return "--series takes QZ1, QZ2, QZ4, QZ6 or QZ8, not '" + value + "'";
        }
    }
    if (o.ListPorts && (haveFile || o.RecordFile)) return "--list-ports takes no system file";
    if (o.Baud && !o.Fast) return "--baud needs --fast";
    if (!haveFile && !o.Help && !o.ListPorts) return "no system file given";
    return {};
}

}  // namespace qz::cli
