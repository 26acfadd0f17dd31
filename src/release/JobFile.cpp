#include "JobFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/HexNumber.h"
#include "config/Text.h"
#include "record/RunRecord.h"

namespace qz::release {

namespace {

using nlohmann::json;

// The cast keeps the bits, so -1 is passed on as FFFFFFFF, which is above the limit ParseHexField
// accepts.
std::string HexField(std::int32_t value) {
    return "0x" + Hex(static_cast<std::uint32_t>(value));
}

// "0x" and 1 to 8 hexadecimal digits, at most 7FFFFFFF.
std::optional<std::int32_t> ParseHexField(const std::string& text) {
    if (!std::string_view(text).starts_with("0x")) return std::nullopt;
    const HexNumber n = ParseHexNumber(std::string_view(text).substr(2), 0x7FFFFFFF, 8);
    if (!n) return std::nullopt;
    return static_cast<std::int32_t>(n.Value);
}

// Lower case only, the form FileSha256 and BytesSha256 return, so digests can be compared as plain
// text.
bool IsSha256Text(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads typed fields from one object and keeps the first error. It holds a reference, so the JSON
// value must outlive it. A failed read returns an empty text, false or 0, which means nothing
// until `error` has been looked at.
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
        // The parser stores 5 as unsigned but -5 as signed. Both pass here, so that a negative
        // size is reported by its own check in ParseJobFile; 5.0 is refused.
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
        // Without this return, the message about a missing field would be replaced by one about a
        // bad address.
        if (!error.empty()) return 0;
        const auto value = ParseHexField(text);
        if (!value) error = std::string("the field \"") + name + "\" is no address: " + text;
        return value.value_or(0);
    }
    void Check(bool ok, const std::string& why) {
        if (error.empty() && !ok) error = why;
    }
};

std::uint64_t Count(Reader& r, const char* name) {
    const json* v = r.Field(name, json::value_t::number_unsigned);
    r.Check(v == nullptr || v->is_number_unsigned(),
            std::string("the field \"") + name + "\" is no number of 0 or more");
    return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// The identity source's fields, checked as qzjob make checks them: a job file edited by hand
// (and signed again) gets no further than one made by qzjob.
void ReadIdentitySource(Reader& r, JobFile& job) {
    identity::IdentitySource id;
    const std::string kind = r.Text("identity_source");
    if (kind == "counter") {
        id.Kind = identity::SourceKind::Counter;
        id.TemplateText = r.Text("identity_template");
        id.First = Count(r, "identity_first");
        id.Last = Count(r, "identity_last");
        id.Step = Count(r, "identity_step");
        const std::string why = r.error.empty() ? identity::CheckCounterSource(id) : "";
        r.Check(why.empty(), why);
    } else if (kind == "list") {
        id.Kind = identity::SourceKind::List;
        id.ListFile = r.Text("identity_list_file");
        r.Check(IsPlainFileName(id.ListFile),
                "the identity list must be a file name in the job's folder: " + id.ListFile);
        id.ListSha256 = r.Text("identity_list_sha256");
        r.Check(IsSha256Text(id.ListSha256),
                "the identity list's SHA-256 is not 64 lower-case hexadecimal digits");
    } else {
        r.Check(false, "unknown identity source: " + kind);
    }
    const std::string policy = r.Text("identity_policy");
    const auto parsed = identity::ParsePolicy(policy);
    r.Check(parsed.has_value(), "unknown identity policy (burn or reuse): " + policy);
    id.Policy = parsed.value_or(identity::FailPolicy::Burn);
    r.Check(IdentitySeriesProblem(job.SeriesCode).empty(), IdentitySeriesProblem(job.SeriesCode));
    r.Check(job.Verify,
            "a job with an identity source reads back (\"verify\": true): a value is "
            "committed only once the identity page has read back right");
    job.Identity = id;
}

}  // namespace

std::string IdentitySeriesProblem(std::uint8_t seriesCode) {
    if (seriesCode != 3) return {};
    return "an identity source is for QZ1, QZ2 and QZ4 jobs: a QZ6/QZ8 controller has no "
           "identity page to write; make the job without the identity options";
}

std::string SeriesText(std::uint8_t code) {
    return SeriesName(code);
}

std::uint8_t SeriesCodeOf(std::string_view text) {
    const std::optional<Series> series = SeriesOfName(text);
    return series ? static_cast<std::uint8_t>(*series) : 0;
}

// SystemFilePath joins this name to the job's folder. A slash could lead out of that folder, and
// an absolute path would replace it altogether.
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
    if (job.Identity) {
        const identity::IdentitySource& id = *job.Identity;
        if (id.Kind == identity::SourceKind::Counter) {
            j["identity_source"] = "counter";
            j["identity_template"] = id.TemplateText;
            j["identity_first"] = id.First;
            j["identity_last"] = id.Last;
            j["identity_step"] = id.Step;
        } else {
            j["identity_source"] = "list";
            j["identity_list_file"] = id.ListFile;
            j["identity_list_sha256"] = id.ListSha256;
        }
        j["identity_policy"] = identity::PolicyName(id.Policy);
    }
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
    if (r.error.empty() && j.contains("identity_source")) ReadIdentitySource(r, job);
    if (!r.error.empty()) return fail(r.error);
    return job;
}

std::filesystem::path SystemFilePath(const std::filesystem::path& jobPath, const JobFile& job) {
    return jobPath.parent_path() / job.SystemFile;
}

std::optional<identity::IdentityRange> LoadIdentityRange(const std::filesystem::path& jobPath,
                                                         const JobFile& job, std::string* whyNot) {
    if (!job.Identity) {
        if (whyNot != nullptr) *whyNot = "the job has no identity source";
        return std::nullopt;
    }
    if (job.Identity->Kind == identity::SourceKind::Counter)
        return identity::IdentityRange::OfCounter(*job.Identity, whyNot);
    const std::filesystem::path list = jobPath.parent_path() / job.Identity->ListFile;
    std::ifstream in(list, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        if (whyNot != nullptr)
            *whyNot = "the identity list " + list.string() +
                      " cannot be read; deliver it with the job, beside it";
        return std::nullopt;
    }
    auto range = identity::IdentityRange::OfList(*job.Identity, text.str(), whyNot);
    if (!range && whyNot != nullptr && whyNot->find("not the one") != std::string::npos)
        *whyNot += "; deliver the list that was released with the job";
    return range;
}

std::filesystem::path SignaturePath(const std::filesystem::path& jobPath) {
    // The extension goes behind the whole file name and does not replace the job's own extension.
    return std::filesystem::path(jobPath.string() + std::string(kSignatureExtension));
}

bool IsJobFileName(std::string_view path) {
    // Keeps the subtraction below from wrapping around on a short path.
    if (path.size() < kJobExtension.size()) return false;
    const std::string_view end = path.substr(path.size() - kJobExtension.size());
    // Only the path's side is put in lower case, so kJobExtension itself has to be lower case to
    // match.
    return std::equal(end.begin(), end.end(), kJobExtension.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace qz::release
