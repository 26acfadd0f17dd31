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

// Opens `path` with `accessMode` (O_RDONLY or O_RDWR), close-on-exec. The caller owns the
// descriptor.
RegularFile OpenRegularFile(const std::string& path, int accessMode);

}  // namespace qz
