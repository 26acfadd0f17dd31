#include "CliOptions.h"

#include <algorithm>
#include <cctype>

namespace qz::cli {

const char* const kUsage =
    "usage: qzdown FILE [--settings INI] [--port K[,K...]] [--device PATH]... [--factory]\n"
    "              [--record FILE.jsonl] [--timeout SECONDS] [--fast] [--verify]\n"
    "              [--baud 115200] [--resume] [--identity HEX]\n"
    "              [--series QZ1|QZ2|QZ4|QZ6|QZ8 --plc-address HEX --low-ver HEX --high-ver HEX\n"
    "               --start HEX --end HEX]\n"
    "       qzdown --job JOB.qzjob [--settings INI] [--port K[,K...]] [--device PATH]...\n"
    "              [--record FILE.jsonl] [--timeout SECONDS]\n"
    "       qzdown --list-ports\n"
    "       qzdown --where [--settings INI]\n"
    "\n"
    "Downloads the system file FILE into the controller, as the window's download does. The log\n"
    "goes to standard output; what the window shows in a message box goes to standard error.\n"
    "\n"
    "The settings file is QZDownSys.ini in the program's folder when one is there, else\n"
    "$XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini (~/.config/qzdownsys/QZDownSys.ini), or the file\n"
    "that --settings names; it is only read. The language files come from the program's folder\n"
    "when they are there, else from the installed share/qzdownsys folder.\n"
    "\n"
    "  --settings INI    the settings file INI instead (it must exist)\n"
    "  --where           print the settings file and the language file this command line\n"
    "                    would use, and download nothing\n"
    "  --port K          the port COM<K> (1 to 8) instead of the stored one\n"
    "  --device PATH     the device the chosen port opens in this run\n"
    "                    several ports (--port 1,2,3) or devices (--device A --device B) serve\n"
    "                    as many controllers of the same job side by side; each run programs\n"
    "                    its own copy of the image and the system file is not written; the\n"
    "                    log lines start with the port or device, a summary ends the run\n"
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
    "  --resume          QZ1, QZ2, QZ4, normal download: continue the download of this device\n"
    "                    that was cut off after its erase, with the identity and hardware version\n"
    "                    its identity journal run kept, where the controller now reads blank\n"
    "  --identity HEX    the same with this identity (16 hexadecimal digits, as the journal and\n"
    "                    the run record write it), for a controller with no journal run\n"
    "  --list-ports      lists the serial devices of this machine and the [COM] lines for them\n"
    "  --job JOB.qzjob   runs a released job: its system file (beside it, checked by its SHA-256\n"
    "                    before every run) with the job's parameters; the signature\n"
    "                    JOB.qzjob.minisig is checked against the trusted keys, and a station\n"
    "                    with [Station] RequireSignedJobs=1 in /etc/qzdownsys/station.ini runs\n"
    "                    signed jobs from trusted keys only (and no plain system file)\n"
    "\n"
    "Exit status: 0 the download finished, 1 the run stopped otherwise, 2 the job was refused\n"
    "or the command line is wrong, 3 the port could not be opened. With several controllers:\n"
    "0 when every run finished, 3 when no port could be opened, else 1.\n";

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

// "2" or "1,2,5": port numbers from 1 to 8, each once, added to `ports`.
std::string ParsePorts(const std::string& value, std::vector<int>& ports) {
    std::size_t at = 0;
    do {
        const std::size_t comma = value.find(',', at);
        const std::string part =
            value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (part.size() != 1 || part[0] < '1' || part[0] > '8')
            return "--port takes port numbers from 1 to 8, not '" + value + "'";
        const int port = part[0] - '0';
        if (std::find(ports.begin(), ports.end(), port) != ports.end())
            return "--port " + part + " is given twice";
        ports.push_back(port);
        at = comma == std::string::npos ? std::string::npos : comma + 1;
    } while (at != std::string::npos);
    return {};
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
        if (arg == "--job") {
            const std::string value =
                inlineValue ? *inlineValue : (i + 1 < args.size() ? args[++i] : std::string());
            if (value.empty()) return "--job needs a job file";
            o.JobFile = value;
            continue;
        }
        if (arg == "--record") {
            const std::string value =
                inlineValue ? *inlineValue : (i + 1 < args.size() ? args[++i] : std::string());
            if (value.empty()) return "--record needs a file name";
            o.RecordFile = value;
            continue;
        }
        if (arg == "--factory" || arg == "--where") {
            if (inlineValue) return arg + " takes no value";
            (arg == "--factory" ? o.Factory : o.Where) = true;
            continue;
        }
        if (arg == "--resume") {
            if (inlineValue) return "--resume takes no value";
            o.Resume = true;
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
                 arg != "--settings" && arg != "--baud" && arg != "--identity")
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
            if (std::string error = ParsePorts(value, o.Ports); !error.empty()) return error;
        } else if (arg == "--timeout") {
            o.TimeoutSeconds = ParseSeconds(value);
            if (!o.TimeoutSeconds)
                return "--timeout takes whole seconds from 1 to 86400, not '" + value + "'";
        } else if (arg == "--baud") {
            if (value != "115200") return "--baud takes 115200, not '" + value + "'";
            o.Baud = 115200;
        } else if (arg == "--device") {
            if (value.empty()) return "--device needs a device path";
            if (std::find(o.Devices.begin(), o.Devices.end(), value) != o.Devices.end())
                return "--device " + value + " is given twice";
            o.Devices.push_back(value);
        } else if (arg == "--identity") {
            if (value.size() != 16 ||
                value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return "--identity takes 16 hexadecimal digits, not '" + value + "'";
            o.Identity = value;
        } else if (arg == "--settings") {
            if (value.empty()) return "--settings needs a file path";
            o.SettingsFile = value;
        } else {
            o.SeriesIndex = SeriesIndexOf(value);
            if (!o.SeriesIndex)
                return "--series takes QZ1, QZ2, QZ4, QZ6 or QZ8, not '" + value + "'";
        }
    }
    if (o.JobFile) {
        if (haveFile) return "a system file and --job given";
        std::vector<std::string> fixed = o.JobOptionNames();
        if (o.Factory) fixed.push_back("--factory");
        if (o.Fast) fixed.push_back("--fast");
        if (o.Verify) fixed.push_back("--verify");
        if (o.Baud) fixed.push_back("--baud");
        if (!fixed.empty())
            return "the job fixes the download parameters: " + fixed.front() +
                   " cannot be given with --job";
        o.SystemFile = *o.JobFile;
        haveFile = true;
    }
    if (o.ListPorts && (haveFile || o.RecordFile)) return "--list-ports takes no system file";
    if (o.Baud && !o.Fast) return "--baud needs --fast";
    if (o.Factory && (o.Resume || o.Identity))
        return std::string(o.Resume ? "--resume" : "--identity") +
               " serves the normal download, not --factory";
    if (o.Ports.size() > 1 && o.Devices.size() > 1 && o.Ports.size() != o.Devices.size())
        return "--port names " + std::to_string(o.Ports.size()) + " ports and --device " +
               std::to_string(o.Devices.size()) + " devices";
    if (o.Ports.size() > 1 && o.Devices.size() == 1)
        return "one --device for " + std::to_string(o.Ports.size()) + " ports";
    if (o.Ports.size() == 1) o.Port = o.Ports.front();
    if (o.Devices.size() == 1) o.Device = o.Devices.front();
    if (!haveFile && !o.Help && !o.ListPorts && !o.Where) return "no system file given";
    return {};
}

}  // namespace qz::cli
