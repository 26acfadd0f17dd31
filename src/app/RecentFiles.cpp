#include "RecentFiles.h"

#include <algorithm>

namespace qz::app {

namespace {

constexpr std::string_view kSection = "Recent";
// What ReadSetting gives of a value at most.
constexpr std::size_t kLongestValue = 127;

std::string FileKey(std::size_t index) {
    return "File" + std::to_string(index + 1);
}

}  // namespace

std::vector<std::string> ReadRecentFiles(const Settings& settings) {
    std::vector<std::string> files;
    // A missing Count reads as "1", and the missing File1 behind it as "1" too, which is skipped.
    const auto count = ParseDecimalByte(settings.ReadSetting(kSection, "Count"));
    if (!count) return files;
    const std::size_t n = std::min<std::size_t>(*count, kRecentFilesKept);
    for (std::size_t i = 0; i < n; ++i) {
        if (settings.ValueTooLong(kSection, FileKey(i))) continue;
        const std::string path = settings.ReadSetting(kSection, FileKey(i));
        // "1" is the reader's answer for a missing key, no path of a system file.
        if (path.empty() || path == "1") continue;
        if (std::find(files.begin(), files.end(), path) != files.end()) continue;
        files.push_back(path);
    }
    return files;
}

std::vector<std::string> WithRecentFile(std::vector<std::string> files, const std::string& path) {
    if (path.empty() || path.size() > kLongestValue) return files;
    files = WithoutRecentFile(std::move(files), path);
    files.insert(files.begin(), path);
    if (files.size() > kRecentFilesKept) files.resize(kRecentFilesKept);
    return files;
}

std::vector<std::string> WithoutRecentFile(std::vector<std::string> files,
                                           const std::string& path) {
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    return files;
}

void StoreRecentFiles(const Settings& settings, const std::vector<std::string>& files) {
    const std::size_t n = std::min(files.size(), kRecentFilesKept);
    for (std::size_t i = 0; i < n; ++i) {
        if (settings.ReadSetting(kSection, FileKey(i)) != files[i])
            settings.WriteSetting(kSection, FileKey(i), files[i]);
    }
    const std::string count = std::to_string(n);
    if (settings.ReadSetting(kSection, "Count") != count)
        settings.WriteSetting(kSection, "Count", count);
}

}  // namespace qz::app
