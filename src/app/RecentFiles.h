// The files opened last, newest first, kept in the settings file under [Recent]: Count, then
// File1 (the newest) to File<Count>. Entries beyond Count are left over from a longer list and
// mean nothing (the settings file never loses a key).
#pragma once

#include <string>
#include <vector>

#include "config/Settings.h"

namespace qz::app {

inline constexpr std::size_t kRecentFilesKept = 4;

// The stored list: at most four entries, none empty, no name twice. A missing or unreadable
// Count reads as an empty list.
std::vector<std::string> ReadRecentFiles(const Settings& settings);

// `path` first, then the older entries without it, cut to four. A path that the settings file
// could not give back whole (longer than its 127 bytes) is not taken.
std::vector<std::string> WithRecentFile(std::vector<std::string> files, const std::string& path);

// `files` without `path`.
std::vector<std::string> WithoutRecentFile(std::vector<std::string> files, const std::string& path);

// Stores `files` (at most four are kept); entries that already read so are not written again.
void StoreRecentFiles(const Settings& settings, const std::vector<std::string>& files);

}  // namespace qz::app
