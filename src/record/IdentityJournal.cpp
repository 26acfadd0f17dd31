#include "IdentityJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "RunRecord.h"
#include "config/HexNumber.h"
#include "config/RegularFile.h"

namespace qz {

namespace {

std::string TextOf(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint8_t> ByteOf(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Makes the folders up to `folder`, each new one with mode 0700.
bool MakeFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
    if (!MakeFolders(folder.parent_path())) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool Matches(const std::string& a, const std::string& b) {
    return !a.empty() && a == b;
}

bool OnDevice(const JournalEntry& e, const JournalDevice& device) {
    return Matches(e.Device, device.Device) || Matches(e.ById, device.ById) ||
           Matches(e.AdapterSerial, device.AdapterSerial);
}

// How each run of the journal ended: the runs that are closed, and the last outcome of each.
struct RunEnds {
    std::unordered_set<std::string> Closed;
    std::unordered_map<std::string, std::string> LastOutcome;
};

bool ClosesRun(const JournalEntry& e) {
    if (e.Event == kJournalDiscarded) return true;
    if (e.Event != kJournalEnded) return false;
    return e.Outcome == kJournalFinished || (e.Erased && !*e.Erased);
}

RunEnds EndsOf(const std::vector<JournalEntry>& entries) {
    RunEnds ends;
    for (const JournalEntry& e : entries) {
        if (ClosesRun(e)) ends.Closed.insert(e.RunId);
        if (e.Event == kJournalEnded) ends.LastOutcome[e.RunId] = e.Outcome;
    }
    return ends;
}

bool BlankIdentity(const std::string& hex) {
    return std::all_of(hex.begin(), hex.end(), [](char c) { return c == 'F' || c == 'f'; });
}

// The whole of a regular file read through `fd`; nothing when a read fails.
std::optional<std::string> ReadAll(int fd) {
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(block, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The value of "key":"..." in a line as JournalEntryJson writes it; nothing when it is not there.
std::optional<std::string_view> QuickText(std::string_view line, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":\"";
    const std::size_t at = line.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + pattern.size();
    const std::size_t end = line.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(begin, end - begin);
}

// What a fold needs of a line, without parsing the JSON: the lines this program writes have a
// fixed form, so a line without escapes that starts and ends as they do is read by its keys.
// Anything else goes through the parser.
std::optional<JournalEntry> FoldFacts(const std::string& line) {
    const std::string_view text = line;
    if (!text.starts_with("{\"run_id\":\"") || !text.ends_with("}") ||
        text.find('\\') != std::string_view::npos)
        return ParseJournalEntry(line);
    JournalEntry e;
    const auto run = QuickText(text, "run_id");
    const auto event = QuickText(text, "event");
    if (!run || !event || run->empty()) return std::nullopt;
    e.RunId = *run;
    e.Event = *event;
    if (e.Event == kJournalEraseStarted) {
        const auto identity = QuickText(text, "identity");
        if (!identity || !ParseIdentityHex(std::string(*identity))) return std::nullopt;
        e.IdentityHex = *identity;
        e.Device = QuickText(text, "device").value_or("");
    } else if (e.Event == kJournalEnded) {
        e.Outcome = QuickText(text, "outcome").value_or("");
        if (text.find("\"erased\":false") != std::string_view::npos) e.Erased = false;
        if (text.find("\"erased\":true") != std::string_view::npos) e.Erased = true;
    } else if (e.Event != kJournalDiscarded) {
        return std::nullopt;
    }
    return e;
}

std::uintmax_t SizeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace

std::filesystem::path DefaultIdentityJournalPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".local" / "state";
    }
    return base / "qzdownsys" / "identities.jsonl";
}

std::string JournalEntryJson(const JournalEntry& e) {
    nlohmann::ordered_json j;
    j["run_id"] = e.RunId;
    j["time_utc"] = e.TimeUtc;
    j["event"] = e.Event;
    if (e.Event == kJournalEnded) {
        j["outcome"] = e.Outcome;
        if (e.Erased) j["erased"] = *e.Erased;
        if (!e.ResumedBy.empty()) j["resumed_by"] = e.ResumedBy;
    } else if (e.Event == kJournalDiscarded) {
        j["host"] = e.Host;
    } else {
        j["host"] = e.Host;
        j["device"] = e.Device;
        if (!e.ById.empty()) j["by_id"] = e.ById;
        if (!e.AdapterSerial.empty()) j["adapter_serial"] = e.AdapterSerial;
        j["series"] = e.Series;
        j["identity"] = e.IdentityHex;
        if (e.HwVersionLow) j["hw_version_low"] = *e.HwVersionLow;
        if (e.HwVersionHigh) j["hw_version_high"] = *e.HwVersionHigh;
        j["file_name"] = e.FileName;
        j["file_sha256"] = e.FileSha256;
        if (!e.Resumes.empty()) j["resumes"] = e.Resumes;
        if (!e.IdentityReservation.empty()) j["identity_reservation"] = e.IdentityReservation;
        if (!e.BackupSha256.empty()) j["backup_sha256"] = e.BackupSha256;
        if (!e.JobName.empty()) {
            j["job_name"] = e.JobName;
            j["job_version"] = e.JobVersion;
            j["job_sha256"] = e.JobSha256;
            j["job_key_id"] = e.JobKeyId;
        }
    }
    // A file name need not be UTF-8: replace what is not.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JournalEntry> ParseJournalEntry(const std::string& line) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    JournalEntry e;
    e.RunId = TextOf(j, "run_id");
    e.Event = TextOf(j, "event");
    if (e.RunId.empty() || (e.Event != kJournalEraseStarted && e.Event != kJournalEnded &&
                            e.Event != kJournalDiscarded))
        return std::nullopt;
    e.TimeUtc = TextOf(j, "time_utc");
    e.Host = TextOf(j, "host");
    e.Device = TextOf(j, "device");
    e.ById = TextOf(j, "by_id");
    e.AdapterSerial = TextOf(j, "adapter_serial");
    e.Series = TextOf(j, "series");
    e.IdentityHex = TextOf(j, "identity");
    e.HwVersionLow = ByteOf(j, "hw_version_low");
    e.HwVersionHigh = ByteOf(j, "hw_version_high");
    e.FileName = TextOf(j, "file_name");
    e.FileSha256 = TextOf(j, "file_sha256");
    e.Resumes = TextOf(j, "resumes");
    e.IdentityReservation = TextOf(j, "identity_reservation");
    e.BackupSha256 = TextOf(j, "backup_sha256");
    e.JobName = TextOf(j, "job_name");
    e.JobVersion = TextOf(j, "job_version");
    e.JobSha256 = TextOf(j, "job_sha256");
    e.JobKeyId = TextOf(j, "job_key_id");
    e.Outcome = TextOf(j, "outcome");
    e.ResumedBy = TextOf(j, "resumed_by");
    if (const auto erased = j.find("erased"); erased != j.end() && erased->is_boolean())
        e.Erased = erased->get<bool>();
    // An erase-started entry is worth nothing without the identity it keeps.
    if (e.Event == kJournalEraseStarted && !ParseIdentityHex(e.IdentityHex)) return std::nullopt;
    return e;
}

std::string AppendJournalEntry(const std::filesystem::path& path, const JournalEntry& entry) {
    if (!MakeFolders(path.parent_path()))
        return "cannot make the folder " + path.parent_path().string() + ": " +
               std::strerror(errno);
    std::string error = AppendJsonLine(path, JournalEntryJson(entry), "identity journal");
    // A fold that fails loses nothing: the journal stays as it is, only larger.
    if (error.empty() && SizeOf(path) > kJournalFoldBytes) (void)FoldJournal(path);
    return error;
}

std::vector<JournalEntry> ReadJournal(const std::filesystem::path& path, std::string* error) {
    std::vector<JournalEntry> entries;
    if (SizeOf(path) > kJournalFoldBytes) (void)FoldJournal(path);
    const RegularFile opened = OpenRegularFile(path.string(), O_RDONLY);
    if (opened.Fd < 0) {
        if (error != nullptr && !(opened.Errno == ENOENT && !opened.NotRegular))
            *error = "cannot read the identity journal " + path.string() + ": " + opened.ErrorText;
        return entries;
    }
    const std::optional<std::string> text = ReadAll(opened.Fd);
    ::close(opened.Fd);
    if (!text) {
        if (error != nullptr)
            *error =
                "cannot read the identity journal " + path.string() + ": " + std::strerror(errno);
        return entries;
    }
    for (const std::string& line : LinesOf(*text)) {
        if (auto e = ParseJournalEntry(line)) entries.push_back(std::move(*e));
    }
    return entries;
}

std::filesystem::path JournalArchivePath(const std::filesystem::path& journal) {
    return journal.parent_path() /
           (journal.stem().string() + "-closed" + journal.extension().string());
}

std::string FoldJournal(const std::filesystem::path& journal) {
    const RegularFile opened = OpenRegularFile(journal.string(), O_RDWR);
    if (opened.Fd < 0) return "cannot open the identity journal " + journal.string();
    const int fd = opened.Fd;
    // The appenders' lock: nobody writes while the lines are sorted out. An appender that opened
    // the journal before it is replaced sees that after it got the lock, and opens it again.
    ::flock(fd, LOCK_EX);
    struct stat held {};
    struct stat now {};
    if (::fstat(fd, &held) != 0 || ::stat(journal.c_str(), &now) != 0 ||
        held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
        ::close(fd);
        return {};  // somebody else folded it meanwhile
    }
    const std::optional<std::string> text = ReadAll(fd);
    if (!text) {
        ::close(fd);
        return "cannot read the identity journal " + journal.string();
    }
    const std::vector<std::string> lines = LinesOf(*text);
    std::vector<JournalEntry> entries;
    std::vector<std::optional<std::string>> runOf;
    for (const std::string& line : lines) {
        std::optional<JournalEntry> e = FoldFacts(line);
        runOf.push_back(e ? std::optional<std::string>(e->RunId) : std::nullopt);
        if (e) entries.push_back(std::move(*e));
    }
    const RunEnds ends = EndsOf(entries);
    // The latest run of each device stays as well, so that whether it finished is still known.
    std::unordered_map<std::string, std::string> latestOfDevice;
    for (const JournalEntry& e : entries)
        if (e.Event == kJournalEraseStarted) latestOfDevice[e.Device] = e.RunId;
    std::unordered_set<std::string> latest;
    for (const auto& [device, run] : latestOfDevice) latest.insert(run);
    std::string keep;
    std::string archive;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool open =
            runOf[i] && (!ends.Closed.contains(*runOf[i]) || latest.contains(*runOf[i]));
        (open ? keep : archive) += lines[i] + "\n";
    }
    std::string error;
    if (!archive.empty()) {
        const std::filesystem::path archivePath = JournalArchivePath(journal);
        // The first fold makes the whole journal the archive, by a second name and without a
        // copy (a large journal from an earlier version costs no more than a small one); its
        // unfinished runs are then in both files, which loses nothing.
        struct stat existing {};
        const bool linked = ::lstat(archivePath.c_str(), &existing) != 0 && errno == ENOENT &&
                            ::link(journal.c_str(), archivePath.c_str()) == 0;
        const RegularFile out =
            linked ? RegularFile{}
                   : OpenRegularFile(archivePath.string(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (!linked && out.Fd < 0) {
            error = "cannot open " + archivePath.string() + ": " + out.ErrorText;
        } else if (!linked) {
            // The archive's own last line may lack its end, after a fold that was cut off.
            struct stat st {};
            char last = '\n';
            if (::fstat(out.Fd, &st) == 0 && st.st_size > 0)
                (void)::pread(out.Fd, &last, 1, st.st_size - 1);
            if ((last != '\n' && !WriteAll(out.Fd, "\n")) || !WriteAll(out.Fd, archive) ||
                ::fsync(out.Fd) != 0)
                error = "cannot write " + archivePath.string() + ": " + std::strerror(errno);
            ::close(out.Fd);
        }
        if (error.empty()) {
            const std::filesystem::path temporary =
                journal.string() + ".fold-" + std::to_string(::getpid());
            const int tmp =
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (tmp < 0 || !WriteAll(tmp, keep) || ::fsync(tmp) != 0) {
                error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
            } else {
                (void)::fchmod(tmp, held.st_mode & 07777);
            }
            if (tmp >= 0) ::close(tmp);
            if (error.empty() && ::rename(temporary.c_str(), journal.c_str()) != 0)
                error = "cannot replace " + journal.string() + ": " + std::strerror(errno);
            if (!error.empty()) {
                (void)::unlink(temporary.c_str());
            } else if (const int dir = ::open(
                           journal.parent_path().empty() ? "." : journal.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                       dir >= 0) {
                (void)::fsync(dir);
                ::close(dir);
            }
        }
    }
    ::close(fd);  // also lets the lock go
    return error;
}

std::vector<UnfinishedRun> UnfinishedRunsOn(const std::vector<JournalEntry>& entries,
                                            const JournalDevice& device) {
    const RunEnds ends = EndsOf(entries);
    std::vector<UnfinishedRun> runs;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->Event != kJournalEraseStarted || !OnDevice(*it, device)) continue;
        if (ends.Closed.contains(it->RunId) || BlankIdentity(it->IdentityHex)) continue;
        const auto outcome = ends.LastOutcome.find(it->RunId);
        runs.push_back({*it, outcome != ends.LastOutcome.end() ? outcome->second : std::string()});
    }
    return runs;
}

bool LastRunFinishedOn(const std::vector<JournalEntry>& entries, const JournalDevice& device) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->Event != kJournalEraseStarted || !OnDevice(*it, device)) continue;
        const std::string& id = it->RunId;
        return std::any_of(entries.begin(), entries.end(), [&id](const JournalEntry& e) {
            return e.Event == kJournalEnded && e.RunId == id && e.Outcome == kJournalFinished;
        });
    }
    return false;
}

std::optional<JournalEntry> FindUnfinishedRun(const std::vector<JournalEntry>& entries,
                                              const std::string& runId) {
    const RunEnds ends = EndsOf(entries);
    if (ends.Closed.contains(runId)) return std::nullopt;
    for (const JournalEntry& e : entries)
        if (e.Event == kJournalEraseStarted && e.RunId == runId) return e;
    return std::nullopt;
}

std::string NewJournalRunId() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::random_device random;
    const std::uint32_t salt = random();
    const std::uint8_t saltBytes[4] = {
        static_cast<std::uint8_t>(salt >> 24), static_cast<std::uint8_t>(salt >> 16),
        static_cast<std::uint8_t>(salt >> 8), static_cast<std::uint8_t>(salt)};
    return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + HexBytes(saltBytes, 4);
}

std::optional<std::array<std::uint8_t, 8>> ParseIdentityHex(const std::string& text) {
    if (text.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const HexNumber byte = ParseHexNumber(std::string_view(text).substr(2 * i, 2), 0xFF);
        if (!byte) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(byte.Value);
    }
    return bytes;
}

}  // namespace qz
