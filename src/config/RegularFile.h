// Opening a file that must be a regular file: a pipe, a device or a folder put where a system
// file belongs is refused, and opening it never waits for a writer or a line.
#pragma once

#include <string>

namespace qz {

struct RegularFile {
    int Fd = -1;              // open and in blocking mode; -1 when refused
    bool NotRegular = false;  // the path names a folder, a pipe, a device or a socket
    int Errno = 0;            // why it could not be opened, when it is a file or nothing
    std::string ErrorText;    // the reason in words
};

// Opens `path` with `accessMode` (O_RDONLY or O_RDWR, or O_WRONLY with O_APPEND and O_CREAT),
// close-on-exec; a file it creates gets `createMode`. The caller owns the descriptor.
RegularFile OpenRegularFile(const std::string& path, int accessMode, unsigned createMode = 0644);

// Why `path` cannot be used as a file: empty for a regular file (or a link to one), else "does
// not exist", or what it is ("is a folder", "is not a regular file: a pipe (FIFO)", ...), or
// why it cannot be looked at. Looks only, opens nothing.
std::string NotARegularFile(const std::string& path);

}  // namespace qz
