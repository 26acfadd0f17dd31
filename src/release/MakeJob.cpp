#include "MakeJob.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "StationPolicy.h"
#include "StationRun.h"
#include "config/KeyFile.h"
#include "job/OpenSystemFile.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "protocol/RunPlan.h"

namespace qz::release {

namespace {

// Keeps the messages in the order they come, so front() is the first thing that went wrong.
class CollectingPrompter : public Prompter {
  public:
    void ShowMessage(const std::string& text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

std::filesystem::path FolderOf(const std::filesystem::path& file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    // The path is made absolute first because a bare "a.bin" has an empty parent path, which would
    // not compare equal to the same folder written out.
    const auto folder = (ec ? file : absolute).parent_path();
    const auto canonical = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : canonical;
}

// The identity source as the job holds it; the reason when it cannot be one.
std::string JobIdentity(const MakeRequest& request, std::uint8_t seriesCode,
                        identity::IdentitySource& id) {
    if (const std::string why = IdentitySeriesProblem(seriesCode); !why.empty()) return why;
    if (id.Kind == identity::SourceKind::Counter) return identity::CheckCounterSource(id);
    const std::filesystem::path list = id.ListFile;
    if (FolderOf(list) != FolderOf(request.SystemFile))
        return "the identity list must lie next to the system file, in " +
               FolderOf(request.SystemFile).string();
    std::ifstream in(list, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return "cannot read the identity list " + list.string();
    std::string why;
    if (!identity::ParseIdentityList(text.str(), &why)) return why;
    id.ListFile = list.filename().string();
    id.ListSha256 = identity::Sha256Hex(text.str());
    return {};
}

}  // namespace

MakeResult MakeJob(const MakeRequest& request, const ProgramPaths& paths) {
    MakeResult result;
    auto refuse = [&](std::string why) {
        result.Error = std::move(why);
        return result;
    };
    if (request.Name.empty()) return refuse("the job needs a name (--name)");
    if (request.Version.empty()) return refuse("the job needs a version (--version)");
    if (FolderOf(request.SystemFile) != FolderOf(request.Output))
        return refuse("the job file must be written next to its system file, in " +
                      FolderOf(request.SystemFile).string());
    const std::string fileName = request.SystemFile.filename().string();
    if (!IsPlainFileName(fileName)) return refuse("no system file named: " + fileName);

    Session session(paths);
    session.settings.SetReadOnly(true);
    UseStationSettings(session, LoadStationPolicy(DefaultStationPaths()));
    CollectingPrompter prompter;
    StartUp(session, prompter);
    prompter.shown.clear();  // a missing language file is no reason to refuse the job

    std::error_code ec;
    const auto absolute = std::filesystem::absolute(request.SystemFile, ec);
    OpenSystemFile(session, (ec ? request.SystemFile : absolute).lexically_normal().string(),
                   prompter);
    if (!prompter.shown.empty() || !session.status.FileUsable)
        return refuse(prompter.shown.empty() ? "the system file cannot be used"
                                             : prompter.shown.front());

    ShowSettingsDialog(session);
    DialogState& d = session.dialog;
    std::vector<std::string> given;
    auto take = [&](const std::optional<std::string>& value, std::string& field, const char* name) {
        if (!value) return;
        given.push_back(name);
        if (d.FieldsEnabled) field = *value;
    };
    if (request.SeriesIndex) {
        given.push_back("--series");
        if (d.FieldsEnabled) SelectSeries(session, *request.SeriesIndex);
    }
    take(request.PlcAddress, d.PlcAddressText, "--plc-address");
    take(request.LowVer, d.LowVerText, "--low-ver");
    take(request.HighVer, d.HighVerText, "--high-ver");
    take(request.Start, d.FileStartText, "--start");
    take(request.End, d.FileEndText, "--end");
    if (!d.FieldsEnabled && !given.empty()) {
        std::string list;
        for (const std::string& n : given) list += (list.empty() ? "" : ", ") + n;
        result.Notes.push_back("the system file carries its own download parameters; " + list +
                               " not used");
    }
    // The job holds no port; the check of a chosen port is the station's, at its own OK.
    bool anyPort = false;
    for (const bool on : d.PortButtons) anyPort = anyPort || on;
    if (!anyPort) SelectPort(session, 0);
    session.job.DownMode = request.Factory ? 0 : 1;
    SetFastLink(session, request.Fast);
    // A value is committed only once the identity page has read back right.
    const bool verify = request.Verify || request.Identity.has_value();
    if (verify && !request.Verify)
        result.Notes.push_back("an identity source reads every page back (--verify taken)");
    SetVerify(session, verify);
    if (!PressOK(session, prompter))
        return refuse(prompter.shown.empty() ? "refused" : prompter.shown.front());

    if (request.Backup && !IsBootMode(static_cast<Series>(session.job.SeriesCode)))
        return refuse("--backup serves QZ1, QZ2 and QZ4 only");
    std::optional<identity::IdentitySource> source = request.Identity;
    if (source) {
        if (const std::string why = JobIdentity(request, session.job.SeriesCode, *source);
            !why.empty())
            return refuse(why);
    }

    const FileDigest digest = DigestFile(session.job.DownloadFileName);
    if (!digest.Readable) return refuse(digest.Problem);
    const Job& job = session.job;
    JobFile out;
    out.Name = request.Name;
    out.Version = request.Version;
    out.SystemFile = fileName;
    out.SystemFileSize = digest.Size;
    out.SystemFileSha256 = digest.Sha256;
    out.SeriesCode = job.SeriesCode;
    out.PlcAddress = job.PlcAddress;
    out.LowVerAddress = job.LowVerAddress;
    out.HighVerAddress = job.HighVerAddress;
    out.FileStartAddress = job.FileStartAddress;
    out.FileEndAddress = job.FileEndAddress;
    out.DownMode = job.DownMode;
    out.Fast = job.FastLink;
    out.Verify = job.Verify;
    out.Backup = request.Backup;
    out.MadeUtc = UtcTimeText(NowEpochMs());
    out.MadeOnHost = HostName();
    out.Identity = source;
    result.Job = out;
    return result;
}

std::string WriteJobFile(const std::filesystem::path& path, const JobFile& job) {
    std::error_code ec;
    // Asked before the write, because afterwards the path exists in either case. A new job file
    // becomes readable for everybody, while the mode of a replaced one is not set here.
    const bool existed = std::filesystem::exists(path, ec);
    if (!keyfile::WriteFileAtomic(path, JobFileJson(job)))
        return "cannot write the job file " + path.string();
    // A job is no secret: it goes to the stations as it is, with its signature.
    if (!existed) ::chmod(path.c_str(), 0644);
    return {};
}

}  // namespace qz::release
