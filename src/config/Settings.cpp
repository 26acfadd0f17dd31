/*
 * Looks up and stores single entries of a key file, with a locked station's file laid over it. A
 * Settings object holds only two paths and two flags, no values, so each lookup goes back to the
 * keyfile functions. ReadSetting and ReadSwitch ask StationValue first and turn to the settings
 * file only when the station file lacks the key; writes go to the settings file alone. Failures
 * while reading or writing a value become a fallback value or false, and ReadProblem is the way to
 * learn the reason. The parsers at the end turn stored text into range-checked numbers.
 */
#include "config/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "config/HexNumber.h"
#include "config/KeyFile.h"
#include "config/Text.h"

namespace qz {
namespace {

constexpr std::string_view kNoValue = "1";
// Counts a closing NUL as in a C buffer, so 127 bytes of a value remain.
constexpr std::size_t kValueBufferSize = 128;

// Makes `file`, empty and with mode 0600, and with `makeFolder` the missing folders above it
// (owner only, as for any per-user configuration folder). False when the file already exists or
// cannot be made.
bool CreatePrivateFile(const std::filesystem::path& file, bool makeFolder) {
    if (makeFolder) {
        std::filesystem::path folder;
        // Builds the path up one part at a time: for /a/b/x.ini it tries "/", "/a" and "/a/b". A
        // folder that is already there answers EEXIST and keeps its mode.
        for (const std::filesystem::path& part : file.parent_path()) {
            folder /= part;
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    // O_EXCL makes the call fail when the name is taken, even by a dangling link. True therefore
    // means that this call made the file, which WriteSetting relies on before it removes one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

Settings::Settings(const std::filesystem::path& programFolder)
    : settingsPath_(programFolder / kSettingsFileName) {}

Settings Settings::AtFile(std::filesystem::path file, bool makeFolder) {
    Settings settings;
    settings.settingsPath_ = std::move(file);
    settings.makeFolder_ = makeFolder;
    return settings;
}

bool Settings::Present() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(SettingsPath(), ec);
}

std::string Settings::ReadProblem() const {
    std::error_code ec;
    const std::filesystem::path path = SettingsPath();
    // The link itself is looked at, not its target: a dangling link does not count as "no file"
    // and goes on to the read below.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return {};
    }
    std::string whyNot;
    if (keyfile::ReadFile(path, &whyNot)) return {};
    // An empty answer means no problem, so a failed read without a reason still needs some word.
    return whyNot.empty() ? std::string("unreadable") : whyNot;
}

bool Settings::ValueTooLong(std::string_view section, std::string_view key) const {
    try {
        const std::optional<std::string> content = keyfile::ReadFile(SettingsPath());
        if (!content) return false;
        const std::optional<std::string> value = keyfile::FindValue(*content, section, key);
        // A value of 127 bytes still fits; one of 128 is too long.
        return value && value->size() > kValueBufferSize - 1;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> Settings::StationValue(std::string_view section,
                                                  std::string_view key) const {
    if (stationFile_.empty()) return std::nullopt;
    try {
        const std::optional<std::string> content = keyfile::ReadFile(stationFile_);
        if (!content) return std::nullopt;
        std::optional<std::string> value = keyfile::FindValue(*content, section, key);
        if (!value) return std::nullopt;
        // NULs go before the cut: 130 bytes with 3 NULs among them become 127 and lose nothing
        // more.
        std::erase(*value, '\0');
        if (value->size() > kValueBufferSize - 1) value->resize(kValueBufferSize - 1);
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

bool ReadSwitch(const Settings& settings, std::string_view section, std::string_view key) {
    // A station value decides even when it is empty or "0"; the settings file is then not asked.
    if (const auto station = settings.StationValue(section, key)) return *station == "1";
    try {
        const std::optional<std::string> content = keyfile::ReadFile(settings.SettingsPath());
        if (!content) return false;
        // A missing key gives an empty optional, which never equals "1", so it reads as off.
        return keyfile::FindValue(*content, section, key) == "1";
    } catch (...) {
        return false;
    }
}

void StoreSwitch(const Settings& settings, std::string_view section, std::string_view key,
                 bool on) {
    if (ReadSwitch(settings, section, key) == on) return;
    settings.WriteSetting(section, key, on ? "1" : "0");
}

std::string Settings::ReadSetting(std::string_view section, std::string_view key) const {
    if (TrimBlanks(key).empty()) return std::string(kNoValue);
    if (auto station = StationValue(section, key)) {
        // An empty station value also reads as "1" and does not fall through to the settings file.
        return station->empty() ? std::string(kNoValue) : std::move(*station);
    }
    try {
        // With "" as the default, a missing key and an empty value look the same here, and both
        // become "1" below.
        std::string value =
            keyfile::ReadProfileString(SettingsPath(), section, key, "", kValueBufferSize);
        if (value.empty()) return std::string(kNoValue);
        return value;
    } catch (...) {
        return std::string(kNoValue);
    }
}

bool Settings::WriteSetting(std::string_view section, std::string_view key,
                            std::string_view value) const {
    if (readOnly_) return false;
    if (TrimBlanks(section).empty() || TrimBlanks(key).empty() || TrimBlanks(value).empty()) {
        return false;
    }
    // The write keeps the mode of the file it replaces, so a new file is made private first;
    // if the write fails after all, the empty file goes again.
    std::error_code ec;
    // The file is made only when none exists. If making it fails, the write is still tried and its
    // result is what counts, but `created` stays false and nothing is removed afterwards.
    const bool created = !std::filesystem::exists(SettingsPath(), ec) &&
                         CreatePrivateFile(SettingsPath(), makeFolder_);
    bool written = false;
    try {
        written = keyfile::WriteProfileString(SettingsPath(), section, key, value);
    } catch (...) {
        written = false;
    }
    if (!written && created) std::filesystem::remove(SettingsPath(), ec);
    return written;
}

std::optional<std::int32_t> ParseHexValue(std::string_view text) {
    // The upper limit is the largest int32_t, so the cast below cannot turn negative: "7FFFFFFF"
    // converts, "80000000" does not.
    const HexNumber number = ParseHexNumber(text, 0x7FFFFFFF, 8);
    if (!number) return std::nullopt;
    return static_cast<std::int32_t>(number.Value);
}

std::optional<std::uint8_t> ParseDecimalByte(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the sum from overflowing, however long the text: it is
        // at most 255 * 10 + 9 = 2559 here. "256" fails at its third digit, while "0007" gives 7.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> ParseHexByte(std::string_view text) {
    const HexNumber number = ParseHexNumber(text, 0xFF, 2);
    if (!number) return std::nullopt;
    return static_cast<std::uint8_t>(number.Value);
}

}  // namespace qz
