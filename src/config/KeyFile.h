// The sectioned key file ("[SECTION]" lines, then "key=value" lines) that holds the settings and
// the language texts. Parsing and editing work on the raw bytes of the file; the file functions
// below them are a thin layer that also keeps every write atomic.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz::keyfile {

// The raw value of `key` in `section` of `content`, or nothing when the section or key is absent.
// Names match without regard to ASCII case and to surrounding blanks; the value is the text after
// the first "=", blanks at both ends removed, and then one pair of matching quotes (" or ')
// around it, so that a text can keep blanks at its ends. The first matching section and entry
// win; a second section of the same name is not looked at. Lines whose first non-blank
// character is ';' or '#' are comments.
std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key);

// `content` has a header line of `section` (matched as FindValue matches it).
bool HasSection(std::string_view content, std::string_view section);

// `content` with `key` in `section` set to `value`: an existing entry is replaced in place, a
// missing entry is added at the end of its section (after its last entry line, or right after
// its header when it has none), a missing section is added with the entry at the end. A replaced
// entry keeps its key spelling, the blanks around its "=" and its line end: only the value's
// bytes change. Every other byte of `content` stays as it was. New lines use the file's line end
// (CR LF when the file already uses it, LF otherwise).
std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value);

// The section, key and value make an entry that reads back as itself: neither name is blank,
// nothing holds a line break or NUL, the key holds no "=" and starts with none of "[", ";", "#",
// the section holds no "]".
bool IsStorable(std::string_view section, std::string_view key, std::string_view value);

// Reads the whole file; nothing when it cannot be read, with the reason in words in `whyNot`
// when it is given.
std::optional<std::string> ReadFile(const std::filesystem::path& path,
                                    std::string* whyNot = nullptr);

// Replaces the file with `content` through a temporary file in the same folder that is flushed
// and then renamed over the old one, so the old file stays whole if anything fails on the way.
// The temporary file, ".<file>.tmp<pid>-<random>", is made with mode 0600 under a name that
// cannot be taken in advance; the replaced file keeps its mode, a new file has 0600. Temporary
// files of writers that were killed halfway (this user's plain files, of processes that have
// ended) are removed on the way.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

// The profile lookup: at most `bufferSize` - 1 bytes of the value, NUL bytes removed; `fallback`
// when the file, section or key is missing or anything fails.
std::string ReadProfileString(const std::filesystem::path& path, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              std::size_t bufferSize = 128);

// Sets one entry, creating the file or section when needed. False, with nothing written, when
// the entry is not storable (IsStorable), when an existing file cannot be read, and when the file
// could not be written.
bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value);

// Called by WriteFileAtomic between flushing the temporary file and renaming it; a false answer
// abandons the write as a failed rename would. Only tests set it, to interrupt a write at its
// most delicate point. An empty function removes the hook.
void SetWriteInterruptHook(std::function<bool(const std::filesystem::path& tempPath)> hook);

}  // namespace qz::keyfile
