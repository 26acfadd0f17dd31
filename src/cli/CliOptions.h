// The command line of qzdown.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qz::cli {

struct CliOptions {
    std::string SystemFile;
    std::optional<int> Port;            // 1 to 8: the port button to choose
    std::optional<std::string> Device;  // the device the chosen port opens in this run
    // Every --port number and --device path in order; Port and Device hold the one given when
    // there is one. More than one names several controllers served side by side.
    std::vector<int> Ports;
    std::vector<std::string> Devices;
    bool Factory = false;               // the factory download for this run
    std::optional<int> TimeoutSeconds;  // a run still going after this long is stopped
    std::optional<int> SeriesIndex;     // position in the dialog's series list, 0 to 3
    // The dialog's text fields, as the user would type them.
    std::optional<std::string> PlcAddress;
    std::optional<std::string> LowVer;
    std::optional<std::string> HighVer;
    std::optional<std::string> Start;
    std::optional<std::string> End;
    std::optional<std::string> SettingsFile;  // --settings: the settings file of this run
    bool Where = false;                       // --where: print the files' paths, download nothing
    bool Help = false;
    bool Version = false;
    // How many system files the command line names (one for a download).
    std::size_t SystemFileCount = 0;
    // The fast schedule, the read-back after the last page, the boot rate (fast mode only);
    // each overrides the stored value for this run.
    bool Fast = false;
    bool Verify = false;
    std::optional<int> Baud;

    // Production line: list the serial devices instead of a download; append the run's record.
    bool ListPorts = false;
    std::optional<std::string> RecordFile;
    // Continue an interrupted download with the identity journal's run of the device, or with
    // this identity (16 hexadecimal digits).
    bool Resume = false;
    std::optional<std::string> Identity;
    // --discard-run ID: give the identity journal's unfinished run ID up, download nothing.
    std::optional<std::string> DiscardRun;

    // --station: a headless station on the controllers given, until Ctrl-C or SIGTERM with
    // --start-on-connect (each starts when its device appears and waits for its removal), else
    // one run each; a result line per run, the counters on SIGUSR1 and at the end.
    bool Station = false;
    bool StartOnConnect = false;
    // --json: the station core's events as JSON lines on standard output instead of the log.
    bool Json = false;

    // --job JOB.qzjob: a released job, which fixes the system file and the download parameters.
    std::optional<std::string> JobFile;

    // A look at the controller instead of a download, which changes nothing on it: --inspect,
    // --read-flash OUT.sys (with --whole every block of the model), --compare. --doctor checks
    // the connection step by step.
    bool Inspect = false;
    std::optional<std::string> ReadFlashFile;
    bool Whole = false;
    bool Compare = false;
    bool Doctor = false;
    bool Look() const { return Inspect || ReadFlashFile.has_value() || Compare; }
    // Keep the flash that the download erases first (--backup); --restore BACKUP downloads such
    // a backup again, without writing into it.
    bool Backup = false;
    std::optional<std::string> RestoreFile;

    // The names of the given job options (--series and the five fields), for a message when the
    // file's parameter block makes them read-only.
    std::vector<std::string> JobOptionNames() const;

    // How many controllers the run serves: one unless --port or --device names more.
    std::size_t ControllerCount() const {
        return std::max<std::size_t>({1, Ports.size(), Devices.size()});
    }
};

// Reads the arguments (without the program's name) into `options` and checks them with
// CheckCliOptions. Empty when they make sense, else what is wrong with them.
std::string ParseCliOptions(const std::vector<std::string>& args, CliOptions& options);

// The rules between options: a system file unless --list-ports, --where, --help or --version,
// --baud only with --fast, the counts of ports and devices. Empty when the options fit
// together, else what is wrong. Fills Port and Device when one of each is named.
std::string CheckCliOptions(CliOptions& options);

// The text of --help (lines within 80 columns; help2man makes the man page from it), the usage
// lines that follow a wrong command line, and the text of --version.
std::string HelpText();
std::string UsageText();
std::string VersionText();

}  // namespace qz::cli
