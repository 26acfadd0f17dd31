// The settings file "QZDownSys.ini": in the program's folder, in the user's configuration folder
// or wherever the command line names it (config/ProgramPaths.h chooses).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

inline constexpr std::string_view kSettingsFileName = "QZDownSys.ini";

class Settings {
public:
    // QZDownSys.ini in `programFolder`, the folder of the executable (a temporary folder in
    // tests).
    explicit Settings(const std::filesystem::path& programFolder);

    // The settings file at `file`, whatever its name. With `makeFolder`, the first write also
    // makes the missing folders above it (the user's configuration folder); without, a write
    // into a missing folder fails.
    static Settings AtFile(std::filesystem::path file, bool makeFolder = false);

    // The value as text; "1" for a blank key name (without touching the file), for a missing
    // file, section or key, for an empty value and for any failure. At most 127 bytes, NULs
    // removed.
    std::string ReadSetting(std::string_view section, std::string_view key) const;

    // Writes one entry at once. No (and nothing written) when the section, key or value is blank.
    // A file that does not exist yet is created readable by its owner only (it holds the
    // installation's ID codes).
    bool WriteSetting(std::string_view section, std::string_view key, std::string_view value) const;

    // Reading only: WriteSetting then writes nothing and answers false. The command-line tool
    // runs so, and leaves the settings file as it found it.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }

    // A file of the settings file's name exists.
    bool Present() const;

    // Why the settings file cannot be read, in words; empty when it can, or when there is none.
    // Every read of an unreadable file gives "1", which callers would take for a missing key.
    std::string ReadProblem() const;

    // The stored value is longer than the 127 bytes that ReadSetting gives of it.
    bool ValueTooLong(std::string_view section, std::string_view key) const;

    const std::filesystem::path& SettingsPath() const { return settingsPath_; }

    // A locked station's own file (root's /etc/qzdownsys/station.ini): every key it holds wins
    // over the same key of the settings file, for ReadSetting and ReadSwitch alike. It is never
    // written. An empty path (the default) means none.
    void SetStationFile(std::filesystem::path file) { stationFile_ = std::move(file); }
    // The station file's value of the key, at most 127 bytes and without NULs; nothing when the
    // key (or the file) is not there.
    std::optional<std::string> StationValue(std::string_view section, std::string_view key) const;

private:
    Settings() = default;

    std::filesystem::path settingsPath_;
    bool makeFolder_ = false;
    bool readOnly_ = false;
    std::filesystem::path stationFile_;
};

// An on/off setting: on only for a stored "1". A missing file, section or key, an empty value and
// any other text read as off (unlike ReadSetting, whose "1" for a missing key would mean on).
bool ReadSwitch(const Settings& settings, std::string_view section, std::string_view key);

// Stores an on/off setting as "1" or "0", and only when it does not already read so: a settings
// file in which the switch was never set on stays as it is.
void StoreSwitch(const Settings& settings, std::string_view section, std::string_view key, bool on);

// Value forms of the callers. Each gives nothing when the text does not convert.
// Hexadecimal: 1 to 8 hexadecimal digits, no prefix or sign, value at most 7FFFFFFF.
std::optional<std::int32_t> ParseHexValue(std::string_view text);
// Decimal byte: decimal digits, value 0 to 255.
std::optional<std::uint8_t> ParseDecimalByte(std::string_view text);
// One byte in hexadecimal: 1 or 2 hexadecimal digits (leading zeros allowed), value 0 to FF.
std::optional<std::uint8_t> ParseHexByte(std::string_view text);

}  // namespace qz
