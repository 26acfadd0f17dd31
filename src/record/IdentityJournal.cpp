#include "IdentityJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "RunRecord.h"
#include "config/HexNumber.h"
#include "config/RegularFile.h"

namespace qz {

namespace {

// A missing key and a value of another type both read as empty text. The type is tested first
// because get would throw on a mismatch.
std::string TextOf(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only whole numbers from 0 to 255 count: 255 is kept, while 256, -1 and 2.0 give nothing instead
// of being cut to a byte.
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
    // The recursion ends at a folder that exists or at the empty parent of a relative path. With
    // only /a present, /a/b/c makes b first and then c.
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
    if (!MakeFolders(folder.parent_path())) return false;
    // Another process may make the folder between the test above and this call, so EEXIST counts
    // as success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// An empty text means the value is not known, so two devices that both lack a by-id link do not
// match through it.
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
    // Straight into the text, at the size the file has now, and on as long as it grows.
    struct stat st {};
    std::size_t capacity = 65536;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string text(capacity, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);
    return text;
}

// The whole of the journal open at `fd` for a fold: mapped (no copy of a large journal), or read
// when it cannot be mapped.
class JournalText {
  public:
    explicit JournalText(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                              MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (at != MAP_FAILED) {
                mapped_ = at;
                size_ = static_cast<std::size_t>(st.st_size);
                return;
            }
        }
        read_ = ReadAll(fd);
    }
    ~JournalText() {
        if (mapped_ != nullptr) ::munmap(mapped_, size_);
    }
    JournalText(const JournalText&) = delete;
    JournalText& operator=(const JournalText&) = delete;
    bool Read() const { return mapped_ != nullptr || read_.has_value(); }
    std::string_view View() const {
        if (mapped_ != nullptr) return {static_cast<const char*>(mapped_), size_};
        return read_ ? std::string_view(*read_) : std::string_view();
    }

  private:
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::optional<std::string> read_;
};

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

// The values a fold needs of a line as JournalEntryJson writes it: a flat object of strings,
// numbers and booleans without escapes, walked key after key in one pass. Nothing when the line
// has another form (it then goes through the parser).
struct QuickFields {
    std::string_view Run, Event, Device, Identity, Outcome, Erased;
};
std::optional<QuickFields> QuickFieldsOf(std::string_view line) {
    QuickFields f;
    if (line.size() < 2 || line.front() != '{' || line.back() != '}' ||
        line.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::size_t at = 1;
    const std::size_t last = line.size() - 1;  // the closing brace
    while (at < last) {
        if (line[at] != '"') return std::nullopt;
        const std::size_t keyEnd = line.find('"', at + 1);
        if (keyEnd == std::string_view::npos || keyEnd + 2 > last || line[keyEnd + 1] != ':')
            return std::nullopt;
        const std::string_view key = line.substr(at + 1, keyEnd - at - 1);
        const std::size_t value = keyEnd + 2;
        const bool isText = line[value] == '"';
        std::string_view text;
        std::size_t next = 0;
        if (isText) {
            const std::size_t close = line.find('"', value + 1);
            if (close == std::string_view::npos || close >= last) return std::nullopt;
            text = line.substr(value + 1, close - value - 1);
            next = close + 1;
        } else if (line[value] == '{' || line[value] == '[') {
            return std::nullopt;
        } else {
            next = line.find_first_of(",}", value);
            if (next == std::string_view::npos) return std::nullopt;
            text = line.substr(value, next - value);
        }
        if (isText && key == "run_id") {
            f.Run = text;
        } else if (isText && key == "event") {
            f.Event = text;
        } else if (isText && key == "device") {
            f.Device = text;
        } else if (isText && key == "identity") {
            f.Identity = text;
        } else if (isText && key == "outcome") {
            f.Outcome = text;
        } else if (!isText && key == "erased") {
            f.Erased = text;
        }
        if (next == last) break;
        if (line[next] != ',') return std::nullopt;
        at = next + 1;
    }
    return f;
}

bool IsIdentityHex(std::string_view text) {
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
           });
}

// The runs of a large journal numbered in the order they come. Open addressing over slots of
// eight bytes (part of the hash and the number), so that the table of a hundred thousand runs
// stays small enough for the caches.
class RunNumbers {
  public:
    explicit RunNumbers(std::size_t expected) {
        runs_.reserve(expected);
        slots_.resize(1024);
    }
    // The number of `run`, a new one for a run not seen before.
    std::uint32_t Of(std::string_view run) {
        if ((runs_.size() + 1) * 2 > slots_.size()) Grow();
        const std::size_t hash = std::hash<std::string_view>{}(run);
        const std::size_t at = Find(run, hash);
        if (slots_[at] == 0) {
            runs_.push_back(run);
            slots_[at] = Pack(hash, static_cast<std::uint32_t>(runs_.size()));
        }
        return static_cast<std::uint32_t>(slots_[at] & 0xFFFFFFFFu) - 1;
    }
    std::uint32_t Count() const { return static_cast<std::uint32_t>(runs_.size()); }

  private:
    static std::uint64_t Pack(std::size_t hash, std::uint32_t numberPlusOne) {
        return (static_cast<std::uint64_t>(hash >> 32) << 32) | numberPlusOne;
    }
    std::size_t Find(std::string_view run, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t high = static_cast<std::uint64_t>(hash >> 32) << 32;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return i;
            if ((slot & ~std::uint64_t{0xFFFFFFFFu}) == high &&
                runs_[(slot & 0xFFFFFFFFu) - 1] == run)
                return i;
        }
    }
    void Grow() {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(old.size() * 2, 0);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            const std::size_t hash = std::hash<std::string_view>{}(runs_[(slot & 0xFFFFFFFFu) - 1]);
            std::size_t i = hash & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    std::vector<std::string_view> runs_;
    std::vector<std::uint64_t> slots_;
};

// What a fold needs of one line: its run (empty for a line that is no entry), whether it is an
// erase-started line and on which device, and whether it closes its run. The views point into
// the line, or into `parsed` for a line the parser read.
struct FoldFact {
    std::string_view Run;
    bool Started = false;
    std::string_view Device;
    bool Closes = false;
};

// The lines this program writes have a fixed form, so a flat line without escapes is read by
// its keys without parsing the JSON; anything else goes through the parser.
FoldFact FoldFactOf(std::string_view text, std::deque<JournalEntry>& parsed) {
    FoldFact fact;
    const std::optional<QuickFields> quick = QuickFieldsOf(text);
    if (!quick) {
        std::optional<JournalEntry> e = ParseJournalEntry(std::string(text));
        if (!e) return fact;
        const JournalEntry& entry = parsed.emplace_back(std::move(*e));
        fact.Run = entry.RunId;
        fact.Started = entry.Event == kJournalEraseStarted;
        fact.Device = entry.Device;
        fact.Closes = ClosesRun(entry);
        return fact;
    }
    if (quick->Run.empty()) return fact;
    if (quick->Event == kJournalEraseStarted) {
        if (!IsIdentityHex(quick->Identity)) return fact;
        fact.Started = true;
        fact.Device = quick->Device;
    } else if (quick->Event == kJournalEnded) {
        fact.Closes = quick->Outcome == kJournalFinished || quick->Erased == "false";
    } else if (quick->Event == kJournalDiscarded) {
        fact.Closes = true;
    } else {
        return fact;
    }
    fact.Run = quick->Run;
    return fact;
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
    const JournalText text(fd);
    if (!text.Read()) {
        ::close(fd);
        return "cannot read the identity journal " + journal.string();
    }
    // One pass over the lines as views into the text read: a journal that an earlier version
    // let grow (a hundred thousand runs) is folded within the start of a download.
    std::vector<std::string_view> lines;
    // The number of each line's run (kNoRun for a line that is no entry), and per run whether
    // it is closed and whether it is the latest of its device, which stays as well so that
    // whether it finished is still known. The lines of one run mostly follow each other, so the
    // look-ups stay in the cache.
    constexpr std::uint32_t kNoRun = UINT32_MAX;
    std::vector<std::uint32_t> runOf;
    std::deque<JournalEntry> parsed;
    const std::string_view all = text.View();
    // About one line in 250 bytes, one run in two lines.
    lines.reserve(all.size() / 200);
    runOf.reserve(all.size() / 200);
    RunNumbers runs(all.size() / 400);
    std::vector<bool> closed;
    std::unordered_map<std::string_view, std::uint32_t> latestOfDevice;
    std::string_view lastDevice;
    std::uint32_t* lastDeviceRun = nullptr;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string_view::npos) end = all.size();
        if (end > at) {
            const std::string_view line = all.substr(at, end - at);
            const FoldFact fact = FoldFactOf(line, parsed);
            std::uint32_t run = kNoRun;
            if (!fact.Run.empty()) {
                run = runs.Of(fact.Run);
                if (run >= closed.size()) closed.resize(run + 1, false);
                if (fact.Closes) closed[run] = true;
            }
            if (fact.Started && run != kNoRun) {
                // Lines of one device follow each other: its entry is kept at hand.
                if (lastDeviceRun == nullptr || fact.Device != lastDevice) {
                    lastDevice = fact.Device;
                    lastDeviceRun = &latestOfDevice[fact.Device];
                }
                *lastDeviceRun = run;
            }
            lines.push_back(line);
            runOf.push_back(run);
        }
        at = end + 1;
    }
    std::vector<bool> latest(runs.Count(), false);
    for (const auto& [device, run] : latestOfDevice) latest[run] = true;
    std::string keep;
    std::vector<bool> kept(lines.size());
    bool anyArchived = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::uint32_t run = runOf[i];
        kept[i] = run != kNoRun && (!closed[run] || latest[run]);
        if (kept[i]) {
            keep.append(lines[i]);
            keep += '\n';
        } else {
            anyArchived = true;
        }
    }
    // The closed lines as the archive takes them, made only when they are copied.
    const auto archiveText = [&] {
        std::string archive;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (kept[i]) continue;
            archive.append(lines[i]);
            archive += '\n';
        }
        return archive;
    };
    std::string error;
    if (anyArchived) {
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
            if ((last != '\n' && !WriteAll(out.Fd, "\n")) || !WriteAll(out.Fd, archiveText()) ||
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
    // Splitting by shifts puts the high byte first and keeps leading zeros: a salt of 0xA1B2C3
    // gives "00A1B2C3".
    const std::uint8_t saltBytes[4] = {
        static_cast<std::uint8_t>(salt >> 24), static_cast<std::uint8_t>(salt >> 16),
        static_cast<std::uint8_t>(salt >> 8), static_cast<std::uint8_t>(salt)};
    return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + HexBytes(saltBytes, 4);
}

std::optional<std::array<std::uint8_t, 8>> ParseIdentityHex(const std::string& text) {
    // The exact length keeps each two-digit slice below inside the text; the last byte, i = 7,
    // takes characters 14 and 15.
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
