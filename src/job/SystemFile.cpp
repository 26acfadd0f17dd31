/*
 * Opens a system file, reads raw bytes from it and finds the optional parameter block at its end.
 * The reader takes the file's length once, in Open, and ReadAt and Layout go by that length until
 * Close. Layout fetches the last 45 bytes and hands them to ReadLayout, which touches no file and
 * so also serves images held in memory. A failing call leaves its reason in error_.
 */
#include "SystemFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "config/RegularFile.h"

namespace qz {

namespace {

constexpr std::size_t kSeriesFieldOffset = kParameterMarker.size();           // from L - 45
// 17 marker bytes and 8 series bytes put the values at 25; five values of 4 bytes then end exactly
// at 45.
constexpr std::size_t kValuesOffset = kSeriesFieldOffset + kSeriesFieldSize;  // from L - 45

std::int32_t LittleEndian32(std::span<const std::uint8_t> bytes) {
    // Each byte is widened to unsigned before its shift, so a top byte of 80 or more does not
    // shift into a sign bit. The bytes 00 10 00 00 give 4096.
    const std::uint32_t v =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return static_cast<std::int32_t>(v);
}

std::string SystemWords(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::uint8_t SeriesCodeFromText(std::string_view field) {
    if (field.size() != kSeriesFieldSize) return 0;
    // Only leading spaces go: five spaces and "QZ1" give 1, but "QZ1" and five spaces keep their
    // tail and give 0.
    const auto first = field.find_first_not_of(' ');
    if (first == std::string_view::npos) return 0;
    const std::string_view text = field.substr(first);
    if (text == "QZ1" || text == "qz1") return 1;
    if (text == "QZ2" || text == "qz2") return 2;
    if (text == "QZ6" || text == "qz6" || text == "QZ8" || text == "qz8") return 3;
    if (text == "QZ4" || text == "qz4") return 4;
    return 0;
}

SystemFileLayout ReadLayout(std::span<const std::uint8_t> tail, std::uint64_t fileLength) {
    SystemFileLayout layout;
    layout.FileLength = fileLength;
    // The test on `tail` is needed as well as the one on the length, because last() on a shorter
    // span is undefined.
    if (fileLength < kParameterBlockSize || tail.size() < kParameterBlockSize) return layout;
    const auto block = tail.last(kParameterBlockSize);
    if (std::memcmp(block.data(), kParameterMarker.data(), kParameterMarker.size()) != 0) {
        return layout;
    }
    ParameterBlock values;
    values.SeriesCode = SeriesCodeFromText(std::string_view(
        reinterpret_cast<const char*>(block.data() + kSeriesFieldOffset), kSeriesFieldSize));
    values.PlcAddress = LittleEndian32(block.subspan(kValuesOffset, 4));
    values.LowVerAddress = LittleEndian32(block.subspan(kValuesOffset + 4, 4));
    values.HighVerAddress = LittleEndian32(block.subspan(kValuesOffset + 8, 4));
    values.FileStartAddress = LittleEndian32(block.subspan(kValuesOffset + 12, 4));
    values.FileEndAddress = LittleEndian32(block.subspan(kValuesOffset + 16, 4));
    layout.Block = values;
    return layout;
}

// The source is left closed with a null handle, so the file is closed once, by its new owner.
SystemFileReader::SystemFileReader(SystemFileReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      notRegular_(std::exchange(other.notRegular_, false)),
      error_(std::move(other.error_)) {}

SystemFileReader& SystemFileReader::operator=(SystemFileReader&& other) noexcept {
    // Without this test a self-assignment would close the very file it is meant to keep.
    if (this != &other) {
        Close();
        file_ = std::exchange(other.file_, nullptr);
        length_ = std::exchange(other.length_, 0);
        notRegular_ = std::exchange(other.notRegular_, false);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool SystemFileReader::Open(const std::string& path) {
    Close();
    error_.clear();
    notRegular_ = false;
    RegularFile opened = OpenRegularFile(path, O_RDONLY);
    if (opened.Fd < 0) {
        notRegular_ = opened.NotRegular;
        error_ = opened.ErrorText;
        return false;
    }
    struct stat info {};
    // After a successful fdopen the stream owns the descriptor and fclose ends both. If either
    // call fails, the descriptor is still separate and must be closed here, after the message is
    // made, since close may change errno.
    if (::fstat(opened.Fd, &info) != 0 || (file_ = ::fdopen(opened.Fd, "rb")) == nullptr) {
        error_ = SystemWords(errno != 0 ? errno : EIO);
        ::close(opened.Fd);
        return false;
    }
    length_ = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void SystemFileReader::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    length_ = 0;
}

std::optional<std::size_t> SystemFileReader::ReadAt(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) {
    if (file_ == nullptr) {
        error_ = SystemWords(EBADF);
        return std::nullopt;
    }
    // Starting at or past the end is no error: it gives 0, which callers can tell from the empty
    // result of a failed read.
    if (out.empty() || offset >= length_) return 0;
    // Cleared so that an older error is not reported; EIO stands in when the call sets none.
    errno = 0;
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
        error_ = SystemWords(errno != 0 ? errno : EIO);
        return std::nullopt;
    }
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    // A short count alone may just be the end of the file, so the stream's error flag decides. The
    // flag is cleared afterwards, or a later short read would look like a failure too.
    if (got < out.size() && std::ferror(file_)) {
        error_ = SystemWords(errno != 0 ? errno : EIO);
        std::clearerr(file_);
        return std::nullopt;
    }
    return got;
}

std::optional<SystemFileLayout> SystemFileReader::Layout() {
    std::array<std::uint8_t, kParameterBlockSize> tail{};
    // Keeps the unsigned subtraction below from wrapping. A closed reader has length 0 and also
    // returns here, with a layout that has no block.
    if (length_ < kParameterBlockSize) return ReadLayout({}, length_);
    // For a file of 1000 bytes this reads from offset 955.
    const auto got = ReadAt(length_ - kParameterBlockSize, tail);
    if (!got) return std::nullopt;
    if (*got != tail.size()) {
        error_ = SystemWords(EIO);  // the file shrank under us
        return std::nullopt;
    }
    return ReadLayout(tail, length_);
}

}  // namespace qz
