// The identity journal: before a boot-mode download erases a controller whose identity it knows,
// one line with that identity goes into a journal of its own, and one more when the run ends. A
// run that has no end line was cut off (power, cable, a killed process) and the journal is then
// the one place where the controller's identity survives. One JSON object per line, appended as
// the run record is; never an ID code.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz {

inline constexpr const char* kJournalEraseStarted = "erase-started";
inline constexpr const char* kJournalEnded = "ended";

struct JournalEntry {
    std::string RunId;
    std::string TimeUtc;  // "2026-12-21T13:09:53.120Z"
    std::string Event;    // kJournalEraseStarted or kJournalEnded
    // erase-started
    std::string Host;
    std::string Device;         // the device the run opened
    std::string ById;           // its /dev/serial/by-id link, empty when none
    std::string AdapterSerial;  // the USB adapter's serial number, empty when none
    std::string Series;         // "QZ2"
    std::string IdentityHex;    // 16 upper-case hexadecimal digits, as in the run record
    // The hardware version range read before the erase, when one was read.
    std::optional<std::uint8_t> HwVersionLow;
    std::optional<std::uint8_t> HwVersionHigh;
    std::string FileName;
    std::string FileSha256;
    std::string Resumes;  // the run id this run continues, empty for a fresh one
    // The run under which the identity store of a job with an identity source records the
    // identity; empty without one.
    std::string IdentityReservation;
    // The SHA-256 of the backup of the flash taken before the erase, empty when none was taken.
    std::string BackupSha256;
    // The released job the run was made from; none of these are written without a job name.
    std::string JobName;
    std::string JobVersion;
    std::string JobSha256;  // of the job file
    std::string JobKeyId;   // the signer's key id, empty for an unsigned job
    // ended
    std::string Outcome;    // OutcomeName
    std::string ResumedBy;  // the run that finished this one after it was cut off
};

// $XDG_STATE_HOME/qzdownsys/identities.jsonl, or ~/.local/state/qzdownsys/identities.jsonl when
// the variable is unset, empty or not an absolute path.
std::filesystem::path DefaultIdentityJournalPath();

// The entry as one line of JSON, without the line end; the fields of its event only.
std::string JournalEntryJson(const JournalEntry& entry);
// Nothing for a line that is not a journal entry.
std::optional<JournalEntry> ParseJournalEntry(const std::string& line);

// Appends the entry as AppendRunRecord appends (one write and an fsync under a lock, a line cut
// off by a killed writer cut away first); the folder is made (mode 0700) when it is missing.
// Empty on success, else what went wrong.
std::string AppendJournalEntry(const std::filesystem::path& path, const JournalEntry& entry);

// Every entry of the journal in file order; lines that do not parse are left out. Empty when the
// file is missing or cannot be read.
std::vector<JournalEntry> ReadJournal(const std::filesystem::path& path);

// The device a run is on, as the journal tells devices apart.
struct JournalDevice {
    std::string Device;
    std::string ById;
    std::string AdapterSerial;
};

// The latest erase-started entry on `device` (the same device path, by-id link or adapter serial
// number) whose run has no ended entry.
std::optional<JournalEntry> OpenRunOn(const std::vector<JournalEntry>& entries,
                                      const JournalDevice& device);

// A fresh run id: time, process and a random part, unique across the processes of a machine.
std::string NewJournalRunId();

// 16 hexadecimal digits as the eight identity bytes; nothing for anything else.
std::optional<std::array<std::uint8_t, 8>> ParseIdentityHex(const std::string& text);

}  // namespace qz
