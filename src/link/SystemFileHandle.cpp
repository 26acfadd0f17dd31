/*
 * Keeps one C stream open over a regular file, for reading from a moving position and for writes
 * that are checked by reading them back. Open sets the stream up, and the other calls give an
 * empty, zero or false result without it. Reads and seeks share the stream's single position;
 * after a successful WriteAt it stands just behind the written bytes.
 */
#include "SystemFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/RegularFile.h"

namespace qz {

bool SystemFileHandle::Open(const std::string& path) {
    Close();
    path_ = path;
    error_.clear();
    RegularFile opened = OpenRegularFile(path, O_RDWR);
    // Only a refusal for lack of write access is tried again. A missing file or a folder fails at
    // once.
    if (opened.Fd < 0 && (opened.Errno == EACCES || opened.Errno == EROFS)) {
        // A read-only file can still be downloaded; only the identity write-back needs to
        // write, and it reports the failure itself.
        opened = OpenRegularFile(path, O_RDONLY);
        if (opened.Fd >= 0) file_ = ::fdopen(opened.Fd, "rb");
    } else if (opened.Fd >= 0) {
        file_ = ::fdopen(opened.Fd, "r+b");
    }
    // Set before the failure return, so NotRegular also answers after an Open that gave false.
    notRegular_ = opened.NotRegular;
    if (opened.Fd < 0) {
        error_ = opened.ErrorText;
        return false;
    }
    if (file_ == nullptr) {
        // The stream never took over the descriptor, so it is closed here; the reason is saved
        // first because close can change errno.
        error_ = std::strerror(errno);
        ::close(opened.Fd);
        return false;
    }
    return true;
}

void SystemFileHandle::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// Measures by seeking to the end and then back, so the caller's position is kept.
std::int64_t SystemFileHandle::Length() const {
    if (file_ == nullptr) return 0;
    long here = std::ftell(file_);
    std::fseek(file_, 0, SEEK_END);
    long end = std::ftell(file_);
    std::fseek(file_, here, SEEK_SET);
    return end < 0 ? 0 : end;
}

bool SystemFileHandle::Seek(std::int64_t offset) {
    if (file_ == nullptr || offset < 0) return false;
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

std::optional<std::uint8_t> SystemFileHandle::ReadByte() {
    if (file_ == nullptr) return std::nullopt;
    // Kept as an int until the test, so that a byte of 0xFF is not taken for EOF.
    int c = std::fgetc(file_);
    if (c == EOF) return std::nullopt;
    return static_cast<std::uint8_t>(c);
}

Bytes SystemFileHandle::Read(std::size_t count) {
    if (file_ == nullptr) return {};
    // Never more room than the file has left: a wild count must not become a wild allocation.
    const long here = std::ftell(file_);
    // At position 90 of a 100-byte file, a count of 50 makes room for 10 bytes; a position past
    // the end gives 0.
    const std::int64_t left = here < 0 ? 0 : std::max<std::int64_t>(Length() - here, 0);
    Bytes out(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(left)));
    std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    out.resize(got);
    return out;
}

bool SystemFileHandle::WriteAt(std::int64_t offset, const Bytes& data) {
    if (file_ == nullptr) {
        error_ = "the file is not open";
        return false;
    }
    // Cleared so that a failure which sets no errno is not reported with an older reason.
    errno = 0;
    if (!Seek(offset) || std::fwrite(data.data(), 1, data.size(), file_) != data.size() ||
        std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
        error_ = errno != 0 ? std::strerror(errno) : "the file cannot be written";
        std::clearerr(file_);
        return false;
    }
    // Read the bytes back from the disk's copy, not from what we hold.
    if (!Seek(offset)) {
        error_ = "the file cannot be read back";
        return false;
    }
    // A short read gives fewer bytes, which compare unequal and fail as well.
    Bytes back = Read(data.size());
    if (back != data) {
        error_ = "the bytes read back differ from the bytes written";
        return false;
    }
    return true;
}

}  // namespace qz
