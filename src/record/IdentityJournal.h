// The identity journal: before a boot-mode download erases a controller whose identity it knows,
// one line with that identity goes into a journal of its own, and one more when the run ends. A
// run that began erasing and did not finish (power, cable, a killed process, a stop, a time-out, a
// lost port) is unfinished until a finished run continues it or the operator discards it; the
// journal is then the one place where the controller's identity survives. One JSON object per
// line, appended as the run record is; never an ID code.
//
// Closed runs are folded out of the journal into the archive beside it (identities-closed.jsonl)
// once the journal passes kJournalFoldBytes, so the journal read before each start stays small
// however many runs the station made; no line is lost on the way.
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
// The operator gave the run up: its identity is no longer offered.
inline constexpr const char* kJournalDiscarded = "discarded";
inline constexpr const char* kJournalFinished = "finished";
// The journal's size above which closed runs are folded into the archive.
inline constexpr std::uintmax_t kJournalFoldBytes = 64 * 1024;

struct JournalEntry {
    std::string RunId;
    std::string TimeUtc;  // "2026-12-21T13:09:53.120Z"
    std::string Event;    // kJournalEraseStarted, kJournalEnded or kJournalDiscarded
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
    // Whether the run erased anything; nothing in lines of older journals, which count as erased.
    std::optional<bool> Erased;
};

// $XDG_STATE_HOME/qzdownsys/identities.jsonl, or ~/.local/state/qzdownsys/identities.jsonl when
// the variable is unset, empty or not an absolute path.
std::filesystem::path DefaultIdentityJournalPath();

// The entry as one line of JSON, without the line end; the fields of its event only.
std::string JournalEntryJson(const JournalEntry& entry);
// Nothing for a line that is not a journal entry.
std::optional<JournalEntry> ParseJournalEntry(const std::string& line);

// Appends the entry as AppendRunRecord appends (one write and an fsync under a lock, after a line
// end for a last line that a killed writer left without one); the folder is made (mode 0700) when
// it is missing. A journal grown past kJournalFoldBytes is folded afterwards. Empty on success,
// else what went wrong.
std::string AppendJournalEntry(const std::filesystem::path& path, const JournalEntry& entry);

// Every entry of the journal in file order; lines that do not parse are left out. Empty when the
// file is missing or cannot be read; `error` (when given) then says why, unless it is missing. A
// pipe, a device or a folder at the path is never opened for reading. A journal above
// kJournalFoldBytes is folded first.
std::vector<JournalEntry> ReadJournal(const std::filesystem::path& path,
                                      std::string* error = nullptr);

// The archive of closed runs beside `journal`: identities-closed.jsonl for identities.jsonl.
std::filesystem::path JournalArchivePath(const std::filesystem::path& journal);

// Moves the lines of closed runs (and lines that are no entry) from the journal to the end of its
// archive, under the journal's lock; the lines of unfinished runs stay. The archive is written and
// synced before the journal is replaced, so a cut-off fold leaves a line in both, never in
// neither. Empty on success, else what went wrong.
std::string FoldJournal(const std::filesystem::path& journal);

// The device a run is on, as the journal tells devices apart.
struct JournalDevice {
    std::string Device;
    std::string ById;
    std::string AdapterSerial;
};

// An erase-started entry and how its run stands.
struct UnfinishedRun {
    JournalEntry Started;
    std::string LastOutcome;  // the outcome of its ended line; empty when it was cut off
};

// The erase-started entries on `device` (the same device path, by-id link or adapter serial
// number), newest first, whose runs are unfinished: no finished end, no finished run that
// continued them, not discarded, not ended before anything was erased. A run that kept a blank
// identity (all 0xFF) keeps nothing and is left out.
std::vector<UnfinishedRun> UnfinishedRunsOn(const std::vector<JournalEntry>& entries,
                                            const JournalDevice& device);

// Whether the latest run on `device` that began erasing finished.
bool LastRunFinishedOn(const std::vector<JournalEntry>& entries, const JournalDevice& device);

// The run `runId` when it is unfinished (on any device); nothing else.
std::optional<JournalEntry> FindUnfinishedRun(const std::vector<JournalEntry>& entries,
                                              const std::string& runId);

// A fresh run id: time, process and a random part, unique across the processes of a machine.
std::string NewJournalRunId();

// 16 hexadecimal digits as the eight identity bytes; nothing for anything else.
std::optional<std::array<std::uint8_t, 8>> ParseIdentityHex(const std::string& text);

}  // namespace qz
