#include "IdentityJournal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "RunRecord.h"
#include "config/HexNumber.h"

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
        if (!e.ResumedBy.empty()) j["resumed_by"] = e.ResumedBy;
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
    if (e.RunId.empty() || (e.Event != kJournalEraseStarted && e.Event != kJournalEnded))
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
    // An erase-started entry is worth nothing without the identity it keeps.
    if (e.Event == kJournalEraseStarted && !ParseIdentityHex(e.IdentityHex)) return std::nullopt;
    return e;
}

std::string AppendJournalEntry(const std::filesystem::path& path, const JournalEntry& entry) {
    if (!MakeFolders(path.parent_path()))
        return "cannot make the folder " + path.parent_path().string() + ": " +
               std::strerror(errno);
    return AppendJsonLine(path, JournalEntryJson(entry), "identity journal");
}

std::vector<JournalEntry> ReadJournal(const std::filesystem::path& path) {
    std::vector<JournalEntry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto e = ParseJournalEntry(line)) entries.push_back(std::move(*e));
    }
    return entries;
}

std::optional<JournalEntry> OpenRunOn(const std::vector<JournalEntry>& entries,
                                      const JournalDevice& device) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->Event != kJournalEraseStarted) continue;
        if (!Matches(it->Device, device.Device) && !Matches(it->ById, device.ById) &&
            !Matches(it->AdapterSerial, device.AdapterSerial))
            continue;
        const std::string& id = it->RunId;
        const bool ended = std::any_of(
            entries.begin(), entries.end(),
            [&id](const JournalEntry& e) { return e.Event == kJournalEnded && e.RunId == id; });
        if (!ended) return *it;
    }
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
