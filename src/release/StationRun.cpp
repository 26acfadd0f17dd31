/*
 * Carries a job or a system file into the session under the station's policy, and later checks
 * that the system file is still the one the job names. Opening runs from load through signature
 * decision, system file and series check to the stored release. A refusal shows its box and leaves
 * no usable file behind. The release is stored in the session only once these steps have passed,
 * and its presence is what makes the image checks do anything. Those checks answer with nothing
 * when the run may go on and with the box's message when it may not.
 */
#include "StationRun.h"

#include "config/Text.h"
#include "job/OpenSystemFile.h"

namespace qz::release {

namespace {

// The common end of a refusal. It drops an earlier job too, so a refused file does not leave the
// previous one ready to run. The notification comes last, so that listeners see the cleared flags.
void Withdraw(Session& session) {
    DropReleasedJob(session);
    session.job.ParamsFromFile = false;
    session.status.FileUsable = false;
    session.status.Accepted = false;
    session.NotifyStateChanged();
}

// A text from a job file or station.ini as one line of the log: control characters (a CR LF
// that would start a line of its own) are shown as \xNN.
std::string ForLog(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up, such as UTF-8 text, compare as large values and
        // pass unchanged. "A\r\n" becomes "A\x0D\x0A", on one line.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void UseStationSettings(Session& session, const StationPolicy& station) {
    session.settings.SetStationFile(station.Paths.StationFile);
}

void OpenForStation(Session& session, const std::string& path, const StationPolicy& station,
                    Prompter& prompter) {
    // Logged on every opening, whatever becomes of the file, so that the reason for the lock stays
    // visible.
    if (!station.UnknownLockValue.empty())
        session.log.AddMessage(session.frmMain.StationLockValueUnknown + "'" +
                               ForLog(station.UnknownLockValue) + "'" + std::string(kCrLf));
    // Jobs branch off before the lock is tested, because OpenReleasedJob weighs the lock against
    // the signature itself.
    if (IsJobFileName(path)) {
        OpenReleasedJob(session, path, station, prompter);
        return;
    }
    // An empty path is not refused here; it goes to OpenSystemFile even on a locked station.
    if (station.RequireSignedJobs && !path.empty()) {
        session.LastFileName = path;
        prompter.ShowMessage(session.frmMain.SysFileNeedsJob + path);
        Withdraw(session);
        return;
    }
    OpenSystemFile(session, path, prompter);
}

bool OpenReleasedJob(Session& session, const std::string& path, const StationPolicy& station,
                     Prompter& prompter) {
    const FrmMainTexts& t = session.frmMain;
    session.LastFileName = path;
    std::string why;
    const std::optional<LoadedJob> loaded = LoadJob(path, station.Keys, &why);
    if (!loaded) {
        prompter.ShowMessage(t.JobFileWrong + why);
        Withdraw(session);
        return false;
    }
    const SignatureCheck& sig = loaded->Signature;
    // Held back until the system file has opened and its series fits, so a job refused later logs
    // no warning.
    std::string warning;
    switch (sig.State) {
        case SignatureState::Trusted:
            break;
        // Refused without asking for the lock: a signature that does not hold is worse than none,
        // even on an unlocked station.
        case SignatureState::Invalid:
            prompter.ShowMessage(t.JobSignatureBad + sig.Problem);
            Withdraw(session);
            return false;
        case SignatureState::Unsigned:
            if (station.RequireSignedJobs) {
                prompter.ShowMessage(t.JobUnsignedRefused + path);
                Withdraw(session);
                return false;
            }
            warning = t.JobUnsignedWarning + path;
            break;
        case SignatureState::UnknownKey:
            if (station.RequireSignedJobs) {
                prompter.ShowMessage(t.JobKeyNotTrusted + sig.KeyId + " (" + path + ")");
                Withdraw(session);
                return false;
            }
            warning = t.JobKeyNotTrustedWarning + sig.KeyId + " (" + path + ")";
            break;
    }
    const JobFile& job = loaded->Job;
    // lexically_normal tidies the text alone ("jobs/./a" becomes "jobs/a"); it neither touches the
    // disk nor resolves links.
    const std::string systemFile = SystemFilePath(loaded->Path, job).lexically_normal().string();

    // The station's own choices come back from an earlier job before this one sets them aside.
    DropReleasedJob(session);
    OpenSystemFile(session, systemFile, prompter);
    // The file dialog offers the job again, not its system file.
    session.LastFileName = path;
    // OpenSystemFile returns nothing, so this flag tells whether it worked. The new release is not
    // stored yet, so there is nothing of it to undo.
    if (!session.status.FileUsable) return false;
    // The file's own parameter block names its series: a job of another series is no job for it.
    if (session.job.ParamsFromFile && session.job.SeriesCode != job.SeriesCode) {
        prompter.ShowMessage(t.JobSeriesMismatch + SeriesText(job.SeriesCode) + ", " + systemFile +
                             ": " + SeriesText(session.job.SeriesCode));
        Withdraw(session);
        return false;
    }
    const std::string crlf(kCrLf);
    if (!warning.empty()) session.log.AddMessage(warning + crlf);
    // Name and version come from the job file, so they pass through ForLog; a line break in them
    // would otherwise forge a log line.
    std::string opened = t.JobOpened + ForLog(job.Name) + " " + ForLog(job.Version);
    if (sig.State == SignatureState::Trusted) {
        opened += t.JobSignedBy + ForLog(sig.KeyId);
        if (!sig.TrustedComment.empty()) opened += " (" + ForLog(sig.TrustedComment) + ")";
    }
    session.log.AddMessage(opened + crlf);

    ReleasedJob r;
    r.Name = job.Name;
    r.Version = job.Version;
    r.JobFile = loaded->Path.string();
    r.JobSha256 = loaded->JobSha256;
    r.SignatureTrusted = sig.State == SignatureState::Trusted;
    // Invalid has already returned and an unsigned job has no id. For UnknownKey the id is
    // unverified, and SignatureTrusted tells the two apart.
    if (sig.State == SignatureState::Trusted || sig.State == SignatureState::UnknownKey)
        r.SignerKeyId = sig.KeyId;
    r.TrustedComment = sig.TrustedComment;
    r.SystemFile = systemFile;
    r.SystemFileSize = job.SystemFileSize;
    r.SystemFileSha256 = job.SystemFileSha256;
    r.SeriesCode = job.SeriesCode;
    r.PlcAddress = job.PlcAddress;
    r.LowVerAddress = job.LowVerAddress;
    r.HighVerAddress = job.HighVerAddress;
    r.FileStartAddress = job.FileStartAddress;
    r.FileEndAddress = job.FileEndAddress;
    r.DownMode = job.DownMode;
    r.FastLink = job.Fast;
    r.Verify = job.Verify;
    r.Backup = job.Backup;
    // These keep the station's own choices and must be taken before ApplyReleasedJob puts the
    // job's in their place. The earlier DropReleasedJob matters here as well: without it, a second
    // job in a row would save the first job's settings as the station's.
    r.StationDownMode = session.job.DownMode;
    r.StationFastLink = session.dialog.FastLink;
    r.StationVerify = session.dialog.Verify;
    session.released = r;
    ApplyReleasedJob(session);
    session.NotifyStateChanged();
    return true;
}

std::optional<std::string> CheckReleasedImage(const Session& session) {
    if (!session.released) return std::nullopt;
    const ReleasedJob& r = *session.released;
    const FrmMainTexts& t = session.frmMain;
    // Reads the file the session would download from, not the path noted in the release, so the
    // check follows what the run uses.
    const FileDigest digest = DigestFile(session.job.DownloadFileName);
    const std::string expected = t.JobHashExpected + r.SystemFileSha256;
    // Tested before the comparison: an unreadable file has an empty hash and would otherwise be
    // reported as a mismatch. The found line then shows "-" and the reason in place of a hash.
    if (!digest.Readable) {
        return t.JobImageMissing + session.job.DownloadFileName + "\n" + expected + "\n" +
               t.JobHashFound + "- (" + digest.Problem + ")";
    }
    // Hash and size must both match. The message shows the hashes alone, so if just the size
    // differed, both lines would look the same.
    if (digest.Sha256 != r.SystemFileSha256 || digest.Size != r.SystemFileSize) {
        return t.JobImageMismatch + session.job.DownloadFileName + "\n" + expected + "\n" +
               t.JobHashFound + digest.Sha256;
    }
    return std::nullopt;
}

std::optional<std::string> CheckReleasedImage(const Session& session,
                                              std::span<const std::uint8_t> fileBytes) {
    if (!session.released) return std::nullopt;
    const ReleasedJob& r = *session.released;
    const FrmMainTexts& t = session.frmMain;
    // Hashes the caller's bytes without reading the disk; DownloadFileName serves only to name the
    // file in the message. The caller must program these same bytes for the result to mean
    // anything.
    const std::string found = Sha256Hex(fileBytes);
    if (found == r.SystemFileSha256 &&
        static_cast<std::int64_t>(fileBytes.size()) == r.SystemFileSize)
        return std::nullopt;
    return t.JobImageMismatch + session.job.DownloadFileName + "\n" + t.JobHashExpected +
           r.SystemFileSha256 + "\n" + t.JobHashFound + found;
}

}  // namespace qz::release
