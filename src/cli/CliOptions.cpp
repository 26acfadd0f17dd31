#include "CliOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <cctype>

#include "config/HexNumber.h"
#include "config/Series.h"

namespace qz::cli {

namespace {

// The usage lines; the options and the arguments follow from the parser.
constexpr const char* kUsageLines =
    "Usage: qzdown [options] FILE\n"
    "  or:  qzdown --job JOB.qzjob [--settings INI] [--port K[,K...]]\n"
    "              [--device PATH]... [--record FILE.jsonl] [--timeout SECONDS]\n"
    "  or:  qzdown --station [--start-on-connect] --device PATH... FILE\n"
    "  or:  qzdown FILE --inspect | --read-flash OUT.sys [--whole] | --compare\n"
    "  or:  qzdown FILE --doctor\n"
    "  or:  qzdown --restore BACKUP [options]\n"
    "  or:  qzdown --list-ports\n"
    "  or:  qzdown --discard-run ID\n"
    "  or:  qzdown --where [--settings INI]\n"
    "\n";

constexpr const char* kDescription =
    "Downloads the system file FILE into the controller, as the window's download\n"
    "does. The log goes to standard output; what the window shows in a message box\n"
    "goes to standard error.\n"
    "\n"
    "The settings file is QZDownSys.ini in the program's folder when one is there,\n"
    "else $XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini\n"
    "(~/.config/qzdownsys/QZDownSys.ini), or the file that --settings names; it is\n"
    "only read. The language files come from the program's folder when they are\n"
    "there, else from the installed share/qzdownsys folder.";

// The leading newline sets this block apart, since HelpText appends it directly to the parser's
// option list.
constexpr const char* kExitStatus =
    "\n"
    "Exit status: 0 the download finished, 1 the run stopped otherwise, 2 the job was\n"
    "refused or the command line is wrong, 3 the port could not be opened. With\n"
    "several controllers: 0 when every run finished, 3 when no port could be opened,\n"
    "else 1.\n";

// One option of the command line: its names, the name of its value (empty for a switch) and
// its line of help.
struct OptionRow {
    // Spelled without dashes, as QCommandLineOption expects; a row with two names makes them
    // aliases of one option.
    QStringList Names;
    const char* ValueName;
    const char* Help;
};

const std::vector<OptionRow>& OptionRows() {
    static const std::vector<OptionRow> rows = {
        {{"settings"}, "INI", "The settings file INI instead (it must exist)."},
        {{"where"},
         "",
         "Print the settings file and the language file this command line would use, and "
         "download nothing."},
        {{"port"},
         "K[,K...]",
         "The port COM<K> (1 to 8) instead of the stored one. Several ports (--port 1,2,3) or "
         "devices (--device A --device B) serve as many controllers of the same job side by "
         "side; each run programs its own copy of the image and the system file is not "
         "written; the log lines start with the port or device, a summary ends the run."},
        {{"device"}, "PATH", "The device the chosen port opens in this run; may repeat."},
        {{"factory"}, "", "The factory download for this run."},
        {{"timeout"},
         "SECONDS",
         "Stop a run that has not ended SECONDS (1 to 86400) after its start, as the window's "
         "stop command does; the exit status is then 1."},
        {{"fast"},
         "",
         "The fast schedule: each reply judged as soon as it is complete ([Down] FastLink=1)."},
        {{"verify"},
         "",
         "QZ1, QZ2, QZ4: read every programmed page back after the last one and compare it "
         "([Down] Verify=1)."},
        {{"baud"},
         "115200",
         "QZ1, QZ2, QZ4 with --fast: program at 115200 baud; a controller that does not take "
         "it is programmed at its own rate."},
        {{"series"}, "S", "The series: QZ1, QZ2, QZ4, QZ6 or QZ8 (QZ6 and QZ8 are one entry)."},
        {{"plc-address"},
         "HEX",
         "The PLC address, in hexadecimal digits without prefix (0 to 7FFFFFFF), for a file "
         "without a parameter block, as the four below; absent ones come from the settings "
         "file."},
        {{"low-ver"}, "HEX", "The offset of the lowest version byte."},
        {{"high-ver"}, "HEX", "The offset of the highest version byte."},
        {{"start"}, "HEX", "The start of the file range."},
        {{"end"}, "HEX", "The end of the file range."},
        {{"record"},
         "FILE",
         "Append one line of JSON about the run to FILE, a regular file (a production line's "
         "record: time, port, device, file and its SHA-256, result)."},
        {{"resume"},
         "",
         "QZ1, QZ2, QZ4, normal download: continue the unfinished download of this device (one "
         "that began erasing and did not finish), with the identity and hardware version its "
         "identity journal run kept, where the controller now reads blank. A download never "
         "erases a controller that reads as an unfinished run left it without this option; "
         "with several controllers, each device without such a run goes on normally."},
        {{"identity"},
         "HEX",
         "The same with this identity (16 hexadecimal digits, as the journal and the run record "
         "write it): picks the journal run that kept it when several match, or stands in for a "
         "controller with no journal run."},
        {{"discard-run"},
         "ID",
         "Give the identity journal's unfinished run ID up (the controller it names is not "
         "that run, or its identity is known otherwise); downloads nothing."},
        {{"job"},
         "JOB.qzjob",
         "Run a released job: its system file (beside it, checked by its SHA-256 before every "
         "run) with the job's parameters; the signature JOB.qzjob.minisig is checked against "
         "the trusted keys, and a station with [Station] RequireSignedJobs=1 in "
         "/etc/qzdownsys/station.ini runs signed jobs from trusted keys only (and no plain "
         "system file)."},
        {{"station"},
         "",
         "A headless station on the controllers given (--port, --device): a result line for "
         "each run, the counters of the units on SIGUSR1 and at the end."},
        {{"start-on-connect"},
         "",
         "With --station: each position starts when its device appears (one present at the "
         "start must go first) and waits for its removal after the run; runs until Ctrl-C or "
         "SIGTERM."},
        {{"json"},
         "",
         "Write the runs' events as JSON lines on standard output instead of the log (format "
         "version 1: docs/command-line.md)."},
        {{"inspect"},
         "",
         "Read what is on the controller and change nothing: series, hardware versions against "
         "the file's range, identity, lock bits (QZ6, QZ8: the versions)."},
        {{"read-flash"},
         "OUT.sys",
         "QZ1, QZ2, QZ4: read the fixed area and the download range of the controller's flash "
         "into the system file OUT.sys, which downloads again with its parameter block."},
        {{"whole"}, "", "With --read-flash: every flash block of the model."},
        {{"compare"},
         "",
         "QZ1, QZ2, QZ4: read the flash back and compare it with FILE without programming; "
         "lists the differing pages, exit status 0 only when they agree."},
        {{"doctor"},
         "",
         "Check the connection step by step (device, permission, another program holding it, "
         "echo, noise, the other protocol, silence) and say what to do; writes nothing to the "
         "controller."},
        {{"backup"},
         "",
         "QZ1, QZ2, QZ4: before the first erase read every flash block and keep it in "
         "$XDG_STATE_HOME/qzdownsys/backups, named by the controller's identity and the time "
         "([Down] Backup=1)."},
        {{"restore"},
         "BACKUP",
         "Download such a backup again, with the controller's own identity; the backup is "
         "not written."},
        {{"list-ports"},
         "",
         "List the serial devices of this machine and the [COM] lines for them."},
        {{"h", "help"}, "", "Show this help."},
        {{"version"}, "", "Show the program's version."},
    };
    return rows;
}

// The command line's bytes as they are: Latin-1 maps each byte to one character and back, so a
// file name that is not UTF-8 (a GBK name from another system) reaches the file system unchanged.
QString FromArgument(const std::string& arg) {
    return QString::fromLatin1(arg.data(), static_cast<qsizetype>(arg.size()));
}
// Exact only for text that came through FromArgument; a character above U+00FF has no Latin-1 byte
// and would be lost.
std::string ToArgument(const QString& text) {
    return text.toLatin1().toStdString();
}

void AddOptions(QCommandLineParser& parser) {
    for (const OptionRow& row : OptionRows()) {
        // An empty value name makes the option a switch, so in "--fast a.sys" the second word
        // stays a positional argument instead of becoming the option's value.
        QCommandLineOption option(row.Names, QString::fromUtf8(row.Help),
                                  QString::fromUtf8(row.ValueName));
        parser.addOption(option);
    }
    // This only shapes the help; the parser does not enforce the number of files, so
    // ParseCliOptions counts them itself.
    parser.addPositionalArgument("FILE", "The system file (*.sys) to download.");
}

std::optional<int> ParseSeconds(const std::string& text) {
    // Five digits hold at most 99999, so the sum below cannot overflow an int. Leading zeros count
    // towards the length: "00060" gives 60, "000060" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Catches what the digit limit lets through: zero, and 86401 to 99999.
    if (value < 1 || value > 86400) return std::nullopt;
    return value;
}

// "2" or "1,2,5": port numbers from 1 to 8, each once, added to `ports`.
std::string ParsePorts(const std::string& value, std::vector<int>& ports) {
    // For "1,2,5" the start moves from 0 to 2 to 4, and the missing third comma ends the loop. The
    // body runs at least once, so an empty value yields an empty part and is refused; so is the
    // empty part after the comma in "1,".
    std::size_t at = 0;
    do {
        const std::size_t comma = value.find(',', at);
        const std::string part =
            value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (part.size() != 1 || part[0] < '1' || part[0] > '8')
            return "--port takes port numbers from 1 to 8, not '" + value + "'";
        const int port = part[0] - '0';
        // The list is carried over from earlier --port options, so a repeat is found across them
        // as well as within one value.
        if (std::find(ports.begin(), ports.end(), port) != ports.end())
            return "--port " + part + " is given twice";
        ports.push_back(port);
        at = comma == std::string::npos ? std::string::npos : comma + 1;
    } while (at != std::string::npos);
    return {};
}

// A job field as typed: any text goes on to the dialog's checks, which name a field that is
// empty or not hexadecimal; only a hexadecimal number the job cannot hold is refused here.
std::string ReadJobField(const QCommandLineParser& parser, const char* name,
                         std::optional<std::string>& field) {
    // An absent option leaves the field unset, which is different from a field given as empty
    // text.
    if (!parser.isSet(name)) return {};
    field = ToArgument(parser.value(name));
    // For example 80000000 is one above the limit and is refused, while text that is no number has
    // another status and passes.
    if (ParseHexNumber(*field, 0x7FFFFFFF).Status == HexStatus::OutOfRange)
        return std::string("--") + name + " " + *field +
               " is out of range: " + HexRangeText(0, 0x7FFFFFFF);
    return {};
}

}  // namespace

// The order matters to CheckCliOptions, which names only the first entry in its message.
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
    QCommandLineParser parser;
    AddOptions(parser);
    QStringList arguments{"qzdown"};
    for (const std::string& arg : args) arguments << FromArgument(arg);
    const bool parsed = parser.parse(arguments);
    // --help wins over every other fault of the command line.
    o.Help = parser.isSet("help");
    o.Version = parser.isSet("version");
    if (!parsed) return ToArgument(parser.errorText());

    const QStringList files = parser.positionalArguments();
    o.SystemFileCount = static_cast<std::size_t>(files.size());
    if (files.size() > 1) return "more than one system file given";
    if (files.size() == 1) o.SystemFile = ToArgument(files.front());

    o.ListPorts = parser.isSet("list-ports");
    if (parser.isSet("job")) {
        o.JobFile = ToArgument(parser.value("job"));
        if (o.JobFile->empty()) return "--job needs a job file";
    }
    o.Factory = parser.isSet("factory");
    o.Where = parser.isSet("where");
    o.Fast = parser.isSet("fast");
    o.Verify = parser.isSet("verify");
    o.Resume = parser.isSet("resume");
    o.Station = parser.isSet("station");
    o.StartOnConnect = parser.isSet("start-on-connect");
    o.Json = parser.isSet("json");
    o.Inspect = parser.isSet("inspect");
    if (parser.isSet("read-flash")) {
        o.ReadFlashFile = ToArgument(parser.value("read-flash"));
        if (o.ReadFlashFile->empty()) return "--read-flash needs a file name";
    }
    o.Whole = parser.isSet("whole");
    o.Compare = parser.isSet("compare");
    o.Doctor = parser.isSet("doctor");
    o.Backup = parser.isSet("backup");
    if (parser.isSet("restore")) {
        o.RestoreFile = ToArgument(parser.value("restore"));
        if (o.RestoreFile->empty()) return "--restore needs a backup file";
    }
    if (parser.isSet("discard-run")) {
        o.DiscardRun = ToArgument(parser.value("discard-run"));
        if (o.DiscardRun->empty()) return "--discard-run needs a run id";
    }
    if (parser.isSet("identity")) {
        const std::string value = ToArgument(parser.value("identity"));
        if (value.size() != 16 || !ParseHexNumber(value))
            return "--identity takes 16 hexadecimal digits, not '" + value + "'";
        o.Identity = value;
    }
    if (parser.isSet("record")) {
        o.RecordFile = ToArgument(parser.value("record"));
        if (o.RecordFile->empty()) return "--record needs a file name";
    }
    if (parser.isSet("settings")) {
        o.SettingsFile = ToArgument(parser.value("settings"));
        if (o.SettingsFile->empty()) return "--settings needs a file path";
    }
    for (const QString& value : parser.values("port"))
        if (std::string error = ParsePorts(ToArgument(value), o.Ports); !error.empty())
            return error;
    for (const QString& text : parser.values("device")) {
        const std::string value = ToArgument(text);
        if (value.empty()) return "--device needs a device path";
        if (std::find(o.Devices.begin(), o.Devices.end(), value) != o.Devices.end())
            return "--device " + value + " is given twice";
        o.Devices.push_back(value);
    }
    if (parser.isSet("timeout")) {
        const std::string value = ToArgument(parser.value("timeout"));
        o.TimeoutSeconds = ParseSeconds(value);
        if (!o.TimeoutSeconds)
            return "--timeout takes whole seconds from 1 to 86400, not '" + value + "'";
    }
    if (parser.isSet("baud")) {
        const std::string value = ToArgument(parser.value("baud"));
        if (value != "115200") return "--baud takes 115200, not '" + value + "'";
        o.Baud = 115200;
    }
    if (parser.isSet("series")) {
        const std::string value = ToArgument(parser.value("series"));
        o.SeriesIndex = SeriesIndexOf(value);
        if (!o.SeriesIndex) return "--series takes QZ1, QZ2, QZ4, QZ6 or QZ8, not '" + value + "'";
    }
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"plc-address", &o.PlcAddress},
        {"low-ver", &o.LowVer},
        {"high-ver", &o.HighVer},
        {"start", &o.Start},
        {"end", &o.End},
    };
    for (const auto& [name, field] : fields)
        if (std::string error = ReadJobField(parser, name, *field); !error.empty()) return error;
    return CheckCliOptions(o);
}

std::string CheckCliOptions(CliOptions& o) {
    if (o.JobFile) {
        if (o.SystemFileCount > 0) return "a system file and --job given";
        std::vector<std::string> fixed = o.JobOptionNames();
        if (o.Factory) fixed.push_back("--factory");
        if (o.Fast) fixed.push_back("--fast");
        if (o.Verify) fixed.push_back("--verify");
        if (o.Baud) fixed.push_back("--baud");
        if (!fixed.empty())
            return "the job fixes the download parameters: " + fixed.front() +
                   " cannot be given with --job";
        o.SystemFile = *o.JobFile;
        o.SystemFileCount = 1;
    }
    if (o.ListPorts && (o.SystemFileCount > 0 || o.RecordFile))
        return "--list-ports takes no system file";
    if (o.DiscardRun && (o.SystemFileCount > 0 || o.RecordFile || o.ListPorts))
        return "--discard-run takes no system file";
    if (o.Baud && !o.Fast) return "--baud needs --fast";
    if (o.StartOnConnect && !o.Station) return "--start-on-connect needs --station";
    if (o.Station && (o.Resume || o.Identity))
        return std::string(o.Resume ? "--resume" : "--identity") +
               " serves one controller, not --station";
    if (const int looks =
            int(o.Inspect) + int(o.ReadFlashFile.has_value()) + int(o.Compare) + int(o.Doctor);
        looks > 1)
        return "--inspect, --read-flash, --compare and --doctor go one at a time";
    if (o.Whole && !o.ReadFlashFile) return "--whole needs --read-flash";
    if (o.RestoreFile) {
        if (o.SystemFileCount > 0 || o.JobFile) return "--restore takes no other system file";
        if (o.Look() || o.Doctor || o.Factory)
            return "--restore downloads a backup, with nothing else";
        o.SystemFile = *o.RestoreFile;
        o.SystemFileCount = 1;
    }
    if (o.Backup && (o.Look() || o.Doctor)) return "--backup serves a download";
    if ((o.Look() || o.Doctor) && (o.Resume || o.Identity || o.Baud))
        return std::string(o.Resume     ? "--resume"
                           : o.Identity ? "--identity"
                                        : "--baud") +
               " serves a download, not a look at the controller";
    if (o.Factory && (o.Resume || o.Identity))
        return std::string(o.Resume ? "--resume" : "--identity") +
               " serves the normal download, not --factory";
    if (o.Ports.size() > 1 && o.Devices.size() > 1 && o.Ports.size() != o.Devices.size())
        return "--port names " + std::to_string(o.Ports.size()) + " ports and --device " +
               std::to_string(o.Devices.size()) + " devices";
    if (o.Ports.size() > 1 && o.Devices.size() == 1)
        return "one --device for " + std::to_string(o.Ports.size()) + " ports";
    if ((o.Look() || o.Doctor || o.Backup) && (o.Ports.size() > 1 || o.Devices.size() > 1))
        return std::string(o.Backup ? "--backup" : "a look at the controller") +
               " serves one controller";
    o.Port = o.Ports.size() == 1 ? std::optional<int>(o.Ports.front()) : std::nullopt;
    o.Device = o.Devices.size() == 1 ? std::optional<std::string>(o.Devices.front()) : std::nullopt;
    if (o.SystemFileCount == 0 && !o.Help && !o.Version && !o.ListPorts && !o.Where &&
        !o.DiscardRun)
        return "no system file given";
    return {};
}

std::string HelpText() {
    QCommandLineParser parser;
    AddOptions(parser);
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    // The parser's own first line names the program as it was started; the usage lines above
    // name it as a man page does.
    const QString text = parser.helpText();
    // Cuts the text up to and including the first newline; were there none, -1 + 1 = 0 would keep
    // it whole.
    const qsizetype firstLineEnd = text.indexOf('\n');
    // The help texts were read as UTF-8, so toStdString, which writes UTF-8, is used here rather
    // than ToArgument.
    return kUsageLines + text.mid(firstLineEnd + 1).toStdString() + kExitStatus;
}

std::string UsageText() {
    return std::string(kUsageLines) + "Try 'qzdown --help' for the options.\n";
}

std::string VersionText() {
    return std::string("qzdown ") + QZ_TOOL_VERSION + "\n";
}

}  // namespace qz::cli
