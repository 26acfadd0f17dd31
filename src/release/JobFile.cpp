#include "JobFile.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "config/Text.h"
#include "record/RunRecord.h"

namespace qz::release {

namespace {

using nlohmann::json;

std::string HexField(std::int32_t value) {
    return "0x" + Hex(static_cast<std::uint32_t>(value));
}

// "0x" and 1 to 8 hexadecimal digits, at most 7FFFFFFF.
std::optional<std::int32_t> ParseHexField(const std::string& text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x')
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    if (value > 0x7FFFFFFF) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool IsSha256Text(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

struct Reader {
    const json& object;
    std::string error;

    const json* Field(const char* name, json::value_t kind) {
        if (!error.empty()) return nullptr;
        const auto it = object.find(name);
        if (it == object.end()) {
            error = std::string("the field \"") + name + "\" is missing";
            return nullptr;
        }
        const bool ok = it->type() == kind ||
                        (kind == json::value_t::number_unsigned && it->is_number_integer());
        if (!ok) {
            error = std::string("the field \"") + name + "\" has the wrong kind of value";
            return nullptr;
        }
        return &*it;
    }
    std::string Text(const char* name) {
        const json* v = Field(name, json::value_t::string);
        return v ? v->get<std::string>() : std::string();
    }
    bool Flag(const char* name) {
        const json* v = Field(name, json::value_t::boolean);
        return v && v->get<bool>();
    }
    std::int32_t Address(const char* name) {
        const std::string text = Text(name);
        if (!error.empty()) return 0;
        const auto value = ParseHexField(text);
        if (!value) error = std::string("the field \"") + name + "\" is no address: " + text;
        return value.value_or(0);
    }
    void Check(bool ok, const std::string& why) {
        if (error.empty() && !ok) error = why;
    }
};

}  // namespace

std::string SeriesText(std::uint8_t code) {
    return SeriesName(code);
}

std::uint8_t SeriesCodeOf(std::string_view text) {
    if (text == "QZ1") return 1;
    if (text == "QZ2") return 2;
    if (text == "QZ6/QZ8" || text == "QZ6" || text == "QZ8") return 3;
    if (text == "QZ4") return 4;
    return 0;
}

bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string JobFileJson(const JobFile& job) {
    nlohmann::ordered_json j;
    j["format"] = kJobFormat;
    j["name"] = job.Name;
    j["version"] = job.Version;
    j["system_file"] = job.SystemFile;
    j["system_file_size"] = job.SystemFileSize;
    j["system_file_sha256"] = job.SystemFileSha256;
    j["series"] = SeriesText(job.SeriesCode);
    j["plc_address"] = HexField(job.PlcAddress);
    j["low_ver_address"] = HexField(job.LowVerAddress);
    j["high_ver_address"] = HexField(job.HighVerAddress);
    j["file_start"] = HexField(job.FileStartAddress);
    j["file_end"] = HexField(job.FileEndAddress);
    j["download_mode"] = job.DownMode == 0 ? "factory" : "normal";
    j["fast"] = job.Fast;
    j["verify"] = job.Verify;
    if (job.Backup) j["backup"] = true;
    j["made_utc"] = job.MadeUtc;
    j["made_on"] = job.MadeOnHost;
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<JobFile> ParseJobFile(std::string_view text, std::string* whyNot) {
    const json j = json::parse(text.begin(), text.end(), nullptr, false);
    auto fail = [&](const std::string& why) -> std::optional<JobFile> {
        if (whyNot != nullptr) *whyNot = why;
        return std::nullopt;
    };
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    Reader r{j, {}};
    const std::string format = r.Text("format");
    r.Check(format == kJobFormat, "not a job file of the format " + std::string(kJobFormat));
    JobFile job;
    job.Name = r.Text("name");
    r.Check(!job.Name.empty(), "the job has no name");
    job.Version = r.Text("version");
    r.Check(!job.Version.empty(), "the job has no version");
    job.SystemFile = r.Text("system_file");
    r.Check(IsPlainFileName(job.SystemFile),
            "the system file must be a file name in the job's folder: " + job.SystemFile);
    if (const json* size = r.Field("system_file_size", json::value_t::number_unsigned))
        job.SystemFileSize = size->get<std::int64_t>();
    r.Check(job.SystemFileSize >= 0, "the system file's size is negative");
    job.SystemFileSha256 = r.Text("system_file_sha256");
    r.Check(IsSha256Text(job.SystemFileSha256),
            "the system file's SHA-256 is not 64 lower-case hexadecimal digits");
    const std::string series = r.Text("series");
    job.SeriesCode = SeriesCodeOf(series);
    r.Check(job.SeriesCode != 0, "unknown series: " + series);
    job.PlcAddress = r.Address("plc_address");
    job.LowVerAddress = r.Address("low_ver_address");
    job.HighVerAddress = r.Address("high_ver_address");
    job.FileStartAddress = r.Address("file_start");
    job.FileEndAddress = r.Address("file_end");
    const std::string mode = r.Text("download_mode");
    r.Check(mode == "normal" || mode == "factory", "unknown download mode: " + mode);
    job.DownMode = mode == "factory" ? 0 : 1;
    job.Fast = r.Flag("fast");
    job.Verify = r.Flag("verify");
    job.Backup = r.object.contains("backup") && r.Flag("backup");
    job.MadeUtc = r.Text("made_utc");
    job.MadeOnHost = r.Text("made_on");
    if (!r.error.empty()) return fail(r.error);
    return job;
}

std::filesystem::path SystemFilePath(const std::filesystem::path& jobPath, const JobFile& job) {
    return jobPath.parent_path() / job.SystemFile;
}

std::filesystem::path SignaturePath(const std::filesystem::path& jobPath) {
    return std::filesystem::path(jobPath.string() + std::string(kSignatureExtension));
}

bool IsJobFileName(std::string_view path) {
    if (path.size() < kJobExtension.size()) return false;
    const std::string_view end = path.substr(path.size() - kJobExtension.size());
    return std::equal(end.begin(), end.end(), kJobExtension.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace qz::release
