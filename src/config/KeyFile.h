// The sectioned key file ("[SECTION]" lines, then "key=value" lines) that holds the settings and
// the language texts. Parsing and editing work on the raw bytes of the file; the file functions
// below them are a thin layer that also keeps every write atomic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::keyfile {

// The raw value of `key` in `section` of `content`, or nothing when the section or key is absent.
// Names match without regard to ASCII case and to surrounding blanks; the value is the text after
// the first "=", blanks at both ends removed. The first matching section and entry win.
std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key);

// `content` with `key` in `section` set to `value`: an existing entry is replaced in place, a
// missing entry is added at the end of its section, a missing section is added with the entry at
// the end. Every other byte of `content` stays as it was. New lines use the file's line end
// (CR LF when the file already uses it, LF otherwise).
std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value);

// Reads the whole file; nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// Replaces the file with `content` through a temporary file in the same folder that is flushed
// and then renamed over the old one, so the old file stays whole if anything fails on the way.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

// The profile lookup: at most `bufferSize` - 1 bytes of the value, NUL bytes removed; `fallback`
// when the file, section or key is missing or anything fails.
std::string ReadProfileString(const std::filesystem::path& path, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              std::size_t bufferSize = 128);

// Sets one entry, creating the file or section when needed. False when the file could not be
// written.
bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace qz::keyfile
