#include "RunRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "config/RegularFile.h"
#include "config/Text.h"

namespace qz {

namespace {

std::string HexAddress(std::uint32_t v) {
    return "0x" + Hex(v);
}

std::string SystemError(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// A file of JSON lines for appending, created when missing. It must be a regular file: a pipe,
// a device or a folder is refused at once, and the open never waits for a reader of a pipe.
// -1 with `error` set (naming the file as `what`) when it cannot be opened.
int OpenForAppend(const std::filesystem::path& path, const std::string& what, std::string& error) {
    const RegularFile opened = OpenRegularFile(path.string(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (opened.Fd < 0)
        error = "cannot open the " + what + " " + path.string() + ": " + opened.ErrorText;
    return opened.Fd;
}

}  // namespace

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t NowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string RunRecordJson(const RunRecord& r) {
    // Field by field, in the order a reader looks for them.
    nlohmann::ordered_json j;
    j["start_utc"] = r.StartUtc;
    j["end_utc"] = r.EndUtc;
    j["host"] = r.Host;
    j["tool_version"] = r.ToolVersion;
    j["port"] = r.Port;
    j["device"] = r.Device;
    j["adapter_serial"] = r.AdapterSerial;
    j["series"] = r.Series;
    j["download_mode"] = r.DownloadMode;
    j["fast"] = r.Fast;
    j["verify"] = r.Verify;
    j["file_name"] = r.FileName;
    j["file_size"] = r.FileSize;
    j["file_sha256"] = r.FileSha256;
    j["plc_address"] = HexAddress(r.PlcAddress);
    j["range_start"] = HexAddress(r.RangeStart);
    j["range_end"] = HexAddress(r.RangeEnd);
    j["result"] = r.Result;
    j["last_message"] = r.LastMessage;
    j["duration_s"] = r.DurationSeconds;
    j["bytes_programmed"] = r.BytesProgrammed;
    j["pages_skipped"] = r.PagesSkipped;
    j["identity"] = r.IdentityHex;
    if (!r.IdentityOrigin.empty()) j["identity_origin"] = r.IdentityOrigin;
    if (!r.Cause.empty()) j["cause"] = r.Cause;
    if (!r.Operator.empty()) j["operator"] = r.Operator;
    if (!r.JobName.empty()) {
        j["job_name"] = r.JobName;
        j["job_version"] = r.JobVersion;
        j["job_sha256"] = r.JobSha256;
        j["job_key_id"] = r.JobKeyId;
        j["job_signature"] =
            r.JobSignatureTrusted ? "trusted" : (r.JobKeyId.empty() ? "none" : "untrusted");
        j["job_trusted_comment"] = r.JobTrustedComment;
    }
    // Texts from a file name or the controller need not be UTF-8: replace what is not.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CheckRunRecordFile(const std::filesystem::path& path) {
    std::string error;
    const int fd = OpenForAppend(path, "record file", error);
    if (fd < 0) return error;
    ::close(fd);
    return {};
}

std::string AppendJsonLine(const std::filesystem::path& path, const std::string& json,
                           const std::string& what) {
    std::string error;
    std::string line = json + "\n";
    // One writer at a time, so that the tail looked at below is nobody's write in progress. A
    // file that was replaced while this one waited for the lock (a journal folded meanwhile) is
    // opened again.
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = OpenForAppend(path, what, error);
        if (fd < 0) return error;
        ::flock(fd, LOCK_EX);
        struct stat held {};
        struct stat now {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev)
            break;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return "cannot open the " + what + " " + path.string() + ": replaced meanwhile";
    // A last line without its line end (a writer killed in the middle of its write, or a file
    // written by hand) is ended first, never cut away.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const RegularFile reader = OpenRegularFile(path.string(), O_RDONLY);
        char last = '\n';
        if (reader.Fd >= 0) {
            if (::pread(reader.Fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
                line = std::string(1, '\n') + line;
            ::close(reader.Fd);
        }
    }
    if (!WriteAll(fd, line))
        error = SystemError("cannot write the " + what, path);
    else if (::fsync(fd) != 0)
        error = SystemError("cannot sync the " + what, path);
    ::close(fd);  // also lets the lock go
    return error;
}

std::string AppendRunRecord(const std::filesystem::path& path, const RunRecord& record) {
    return AppendJsonLine(path, RunRecordJson(record), "record file");
}

std::optional<std::string> FileSha256(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return std::nullopt;
    return hash.result().toHex().toStdString();
}

std::string BytesSha256(const std::vector<std::uint8_t>& bytes) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                                static_cast<qsizetype>(bytes.size())));
    return hash.result().toHex().toStdString();
}

std::string LocalToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string UtcTimeText(std::int64_t epochMs) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(epochMs % 1000));
    return text;
}

}  // namespace qz
