// Layout of a system file: the firmware image, optionally followed by a 45-byte parameter block
// that names the series and the five download values. The parsing works on bytes; the reader
// class below is the thin file layer under it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz {

inline constexpr std::size_t kParameterBlockSize = 45;
inline constexpr std::string_view kParameterMarker = "DownloadParameter";  // 17 bytes
inline constexpr std::size_t kSeriesFieldSize = 8;

// The series code named by the block's 8-byte series field: leading spaces are skipped and the
// rest of the field (trailing spaces and zero bytes included) must be exactly one of the accepted
// texts ("QZ1"/"qz1" -> 1, "QZ2"/"qz2" -> 2, "QZ6"/"qz6"/"QZ8"/"qz8" -> 3, "QZ4"/"qz4" -> 4).
// 0 for anything else; a field that is not 8 bytes long also gives 0.
std::uint8_t SeriesCodeFromText(std::string_view field);

// The values of a parameter block. A block whose series text is refused still has its values
// decoded, with SeriesCode 0.
struct ParameterBlock {
    std::uint8_t SeriesCode = 0;
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
};

// What the end of a system file says about it.
struct SystemFileLayout {
    std::uint64_t FileLength = 0;
    std::optional<ParameterBlock> Block;  // present when the marker stands at L - 45

    // The bytes that may be written into the controller: all of the file, or all but the block.
    std::uint64_t ImageLength() const {
        return Block ? FileLength - kParameterBlockSize : FileLength;
    }
};

// The layout of a file of `fileLength` bytes whose last bytes are `tail` (at least the last 45,
// or the whole file when it is shorter; more bytes in front do no harm). Files shorter than 45
// bytes, or a `tail` shorter than min(45, fileLength), have no block.
SystemFileLayout ReadLayout(std::span<const std::uint8_t> tail, std::uint64_t fileLength);

// The layout of a whole file held in memory.
inline SystemFileLayout ReadLayout(std::span<const std::uint8_t> wholeFile) {
    return ReadLayout(wholeFile, wholeFile.size());
}

// A system file opened for reading raw bytes; closed when the object goes.
class SystemFileReader {
  public:
    SystemFileReader() = default;
    SystemFileReader(const SystemFileReader&) = delete;
    SystemFileReader& operator=(const SystemFileReader&) = delete;
    SystemFileReader(SystemFileReader&& other) noexcept;
    SystemFileReader& operator=(SystemFileReader&& other) noexcept;
    ~SystemFileReader() { Close(); }

    // False, with ErrorText set to the system's words for it, when the file cannot be opened or
    // is no regular file (NotRegular: a folder, a pipe, a device); a pipe never makes it wait.
    bool Open(const std::string& path);
    // The last Open was refused because the path names no regular file.
    bool NotRegular() const { return notRegular_; }
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    std::uint64_t Length() const { return length_; }

    // Reads up to out.size() bytes at `offset` into the front of `out`; bytes past the end of the
    // file are left as they were. The number of bytes read, or nothing (ErrorText set) on a read
    // error.
    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);

    // The layout of the open file (reads its last 45 bytes); nothing on a read error.
    std::optional<SystemFileLayout> Layout();

    const std::string& ErrorText() const { return error_; }

  private:
    std::FILE* file_ = nullptr;
    std::uint64_t length_ = 0;
    bool notRegular_ = false;
    std::string error_;
};

}  // namespace qz
