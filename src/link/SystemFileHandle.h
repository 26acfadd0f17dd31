// The system file held open for the length of a download run (file number 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "SerialPort.h"

namespace qz {

class SystemFileHandle {
  public:
    SystemFileHandle() = default;
    SystemFileHandle(const SystemFileHandle&) = delete;
    SystemFileHandle& operator=(const SystemFileHandle&) = delete;
    ~SystemFileHandle() { Close(); }

    // Opens for reading and writing raw bytes, positioned at the start. False with ErrorText set
    // when it cannot be opened or is no regular file (NotRegular); a pipe never makes it wait.
    bool Open(const std::string& path);
    // The last Open was refused because the path names a folder, a pipe or a device.
    bool NotRegular() const { return notRegular_; }
    // Nothing happens when it is not open.
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    std::int64_t Length() const;
    bool Seek(std::int64_t offset);
    // The next byte, or nothing at the end of the file or on a read error.
    std::optional<std::uint8_t> ReadByte();
    // Reads up to `count` bytes from the current position.
    Bytes Read(std::size_t count);
    // Writes `data` at `offset`, flushes it to the disk and reads it back; true only when every
    // byte is on the disk as written.
    bool WriteAt(std::int64_t offset, const Bytes& data);

    // The reason of the last failure, in words.
    const std::string& ErrorText() const { return error_; }
    const std::string& Path() const { return path_; }

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    bool notRegular_ = false;
};

}  // namespace qz
