#include "config/KeyFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "config/Text.h"

namespace qz::keyfile {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

enum class LineKind { Blank, Comment, Section, Entry, Other };

// One line of the file: its bytes without the line end, and where the next line starts.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;   // end of the text, before CR LF or LF
    std::size_t next = 0;  // start of the next line (after the line end), or the content's size
    bool hasLineEnd = false;
    LineKind kind = LineKind::Other;
    std::string_view name;       // section name or key, blanks removed
    std::size_t valueBegin = 0;  // entries: the value's bytes, blanks around it excluded
    std::size_t valueEnd = 0;
};

Line ScanLine(std::string_view content, std::size_t begin) {
    Line line;
    line.begin = begin;
    const std::size_t lf = content.find('\n', begin);
    if (lf == std::string_view::npos) {
        line.end = content.size();
        line.next = content.size();
    } else {
        line.end = lf;
        line.next = lf + 1;
        line.hasLineEnd = true;
    }
    if (line.end > line.begin && content[line.end - 1] == '\r') --line.end;

    std::size_t textBegin = line.begin;
    // A file saved by an editor that marks UTF-8 must still find its first section.
    if (begin == 0 && content.substr(0, kUtf8Bom.size()) == kUtf8Bom) textBegin += kUtf8Bom.size();
    const std::string_view text = content.substr(textBegin, line.end - textBegin);
    const std::string_view trimmed = TrimBlanks(text);

    if (trimmed.empty()) {
        line.kind = LineKind::Blank;
    } else if (trimmed.front() == ';' || trimmed.front() == '#') {
        line.kind = LineKind::Comment;
    } else if (trimmed.front() == '[') {
        line.kind = LineKind::Section;
        std::string_view name = trimmed.substr(1);
        const std::size_t close = name.find(']');
        if (close != std::string_view::npos) name = name.substr(0, close);
        line.name = TrimBlanks(name);
    } else if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
        line.kind = LineKind::Entry;
        line.name = TrimBlanks(text.substr(0, eq));
        const std::string_view rest = text.substr(eq + 1);
        const std::string_view value = TrimBlanks(rest);
        const std::size_t restBegin = textBegin + eq + 1;
        line.valueBegin = restBegin + static_cast<std::size_t>(value.data() - rest.data());
        line.valueEnd = line.valueBegin + value.size();
    }
    return line;
}

// Where a section and an entry of it stand in the content.
struct Location {
    bool sectionFound = false;
    bool entryFound = false;
    Line entry;
    // Where a new entry of the section goes: after its last entry line, or after its header
    // when it has none, so that comments in front of the next section stay with that section.
    std::size_t insertAt = 0;
    bool insertNeedsLineEnd = false;
};

Location Locate(std::string_view content, std::string_view section, std::string_view key) {
    const std::string_view wantSection = TrimBlanks(section);
    const std::string_view wantKey = TrimBlanks(key);
    Location where;
    bool inSection = false;
    for (std::size_t pos = 0; pos < content.size();) {
        const Line line = ScanLine(content, pos);
        pos = line.next;
        if (line.kind == LineKind::Section) {
            if (inSection) break;  // only the first section of the name counts
            if (EqualsNoCase(line.name, wantSection)) {
                inSection = true;
                where.sectionFound = true;
                where.insertAt = line.next;
                where.insertNeedsLineEnd = !line.hasLineEnd;
            }
            continue;
        }
        if (!inSection || line.kind != LineKind::Entry) continue;
        where.insertAt = line.next;
        where.insertNeedsLineEnd = !line.hasLineEnd;
        if (EqualsNoCase(line.name, wantKey)) {
            where.entryFound = true;
            where.entry = line;
            break;
        }
    }
    return where;
}

std::string_view Unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The bytes that stand for `value` after the "=": the value itself, or the value in double quotes
// when the reader would otherwise lose something of it (blanks at its ends, or a pair of quotes
// around it). Either way FindValue gives the value back, and writing it again changes nothing.
std::string StoredForm(std::string_view value) {
    if (TrimBlanks(value).size() == value.size() && Unquoted(value).size() == value.size()) {
        return std::string(value);
    }
    std::string quoted = "\"";
    quoted.append(value).append("\"");
    return quoted;
}

std::string_view LineEndOf(std::string_view content) {
    const std::size_t lf = content.find('\n');
    if (lf != std::string_view::npos && lf > 0 && content[lf - 1] == '\r') return "\r\n";
    return "\n";
}

// Ends the last line of `text`, which has no line end yet. A lone CR there already ended the
// line for the reader; an LF behind it keeps it so, where a second CR would become part of the
// value.
void EndLastLine(std::string& text, std::string_view lineEnd) {
    if (!text.empty() && text.back() == '\r') {
        text.append("\n");
    } else {
        text.append(lineEnd);
    }
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::function<bool(const std::filesystem::path&)>& InterruptHook() {
    static std::function<bool(const std::filesystem::path&)> hook;
    return hook;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Temporary files are named ".<file>.tmp<pid>-<suffix>": the writer's pid, so that the next
// write can tell a killed writer's file from one that is still being written, and a random
// suffix, so that nobody can take the names in advance.
std::string TemporaryPrefix(const std::filesystem::path& target) {
    std::string prefix = ".";
    prefix.append(target.filename().string()).append(".tmp");
    return prefix;
}

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The writer's pid in the name of a temporary file of `target`, or nothing when the name is not
// one of them.
std::optional<pid_t> WriterOfTemporary(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    for (const char c : name.substr(dash + 1)) {
        if (!IsAsciiAlnum(c)) return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Removes the temporary files that writers killed halfway (before their rename) left beside
// `target`. Those of running processes, this one included, stay: their writes are going on.
// Only plain files of this user are taken for ours; a link or another user's file stays.
void RemoveOrphanedTemporaries(const std::filesystem::path& target) {
    const std::string prefix = TemporaryPrefix(target);
    const pid_t self = ::getpid();
    const uid_t owner = ::geteuid();
    std::error_code ec;
    std::filesystem::directory_iterator it(FolderOf(target), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<pid_t> writer = WriterOfTemporary(name, prefix);
        if (!writer || *writer == self) continue;
        if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != owner) continue;
        ::unlink(it->path().c_str());
    }
}

// Opens a new file beside the target, mode 0600, under a name that the system makes up and
// nobody can have taken before.
int CreateTemporary(const std::filesystem::path& target, std::filesystem::path& tempPath) {
    std::string name = (FolderOf(target) / TemporaryPrefix(target)).string();
    name.append(std::to_string(::getpid())).append("-XXXXXX");
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    tempPath = name;
    return fd;
}

void SyncFolder(const std::filesystem::path& target) {
    const int fd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool IsStorable(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view s = TrimBlanks(section);
    const std::string_view k = TrimBlanks(key);
    if (s.empty() || k.empty()) return false;
    if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value)) {
        return false;
    }
    if (s.find(']') != std::string_view::npos) return false;
    if (k.find('=') != std::string_view::npos) return false;
    if (k.front() == '[' || k.front() == ';' || k.front() == '#') return false;
    return true;
}

std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key) {
    const Location where = Locate(content, section, key);
    if (!where.entryFound) return std::nullopt;
    const std::string_view value =
        content.substr(where.entry.valueBegin, where.entry.valueEnd - where.entry.valueBegin);
    return std::string(Unquoted(value));
}

bool HasSection(std::string_view content, std::string_view section) {
    return Locate(content, section, {}).sectionFound;
}

std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value) {
    const std::string_view lineEnd = LineEndOf(content);
    const Location where = Locate(content, section, key);
    std::string result;
    result.reserve(content.size() + key.size() + value.size() + section.size() + 8);
    if (where.entryFound) {
        // Only the value's bytes change; the key's spelling, the blanks around the "=" and the
        // line end stay as the file had them.
        result.append(content.substr(0, where.entry.valueBegin));
        result.append(StoredForm(value));
        result.append(content.substr(where.entry.valueEnd));
        return result;
    }
    const std::string entry = std::string(TrimBlanks(key)) + "=" + StoredForm(value);
    if (where.sectionFound) {
        result.append(content.substr(0, where.insertAt));
        if (where.insertNeedsLineEnd) EndLastLine(result, lineEnd);
        result.append(entry);
        result.append(lineEnd);
        result.append(content.substr(where.insertAt));
        return result;
    }
    result.append(content);
    if (!content.empty() && content.back() != '\n') EndLastLine(result, lineEnd);
    result.append("[");
    result.append(TrimBlanks(section));
    result.append("]");
    result.append(lineEnd);
    result.append(entry);
    result.append(lineEnd);
    return result;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path, std::string* whyNot) {
    const auto fail = [whyNot](int error) -> std::optional<std::string> {
        if (whyNot != nullptr) *whyNot = std::generic_category().message(error);
        return std::nullopt;
    };
    // Not blocking: a pipe put where the file belongs must not hang the program.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    struct stat st {};
    const bool statOk = ::fstat(fd, &st) == 0;
    if (!statOk || !S_ISREG(st.st_mode)) {
        const int error = !statOk ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
        if (error != 0) return fail(error);
        if (whyNot != nullptr) *whyNot = "not a regular file";
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view content) {
    // Writing through a link replaces the file it points to, not the link.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
        if (!ec) target = resolved;
    }

    RemoveOrphanedTemporaries(target);
    std::filesystem::path tempPath;
    const int fd = CreateTemporary(target, tempPath);
    if (fd < 0) return false;

    struct stat old {};
    bool ok = true;
    if (::stat(target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode))
            ok = false;
        else
            ::fchmod(fd, old.st_mode & 07777);
    }
    ok = ok && WriteAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && InterruptHook()) ok = InterruptHook()(tempPath);
    if (ok) ok = ::rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    SyncFolder(target);
    return true;
}

std::string ReadProfileString(const std::filesystem::path& path, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              std::size_t bufferSize) {
    try {
        const std::optional<std::string> content = ReadFile(path);
        if (!content) return std::string(fallback);
        std::optional<std::string> value = FindValue(*content, section, key);
        if (!value) return std::string(fallback);
        const std::size_t room = bufferSize == 0 ? 0 : bufferSize - 1;
        if (value->size() > room) value->resize(room);
        std::erase(*value, '\0');
        return *value;
    } catch (...) {
        return std::string(fallback);
    }
}

bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value) {
    try {
        if (!IsStorable(section, key, value)) return false;
        std::string content;
        if (const std::optional<std::string> old = ReadFile(path)) {
            content = *old;
        } else {
            std::error_code ec;
            // A file that exists but cannot be read must not be replaced by a one-entry file.
            if (std::filesystem::exists(path, ec) || ec) return false;
        }
        return WriteFileAtomic(path, SetValue(content, section, key, value));
    } catch (...) {
        return false;
    }
}

void SetWriteInterruptHook(std::function<bool(const std::filesystem::path& tempPath)> hook) {
    InterruptHook() = std::move(hook);
}

}  // namespace qz::keyfile
