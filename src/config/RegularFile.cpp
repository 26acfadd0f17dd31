/*
 * Opens a path only when it is a regular file, and otherwise says in words what stands in the way.
 * The type is checked twice, by name before the open and on the descriptor after it, because the
 * name can change its target in between. Once a descriptor is open, each failing path closes it
 * before returning.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qz {

namespace {

const char* KindOf(mode_t mode) {
    return S_ISFIFO(mode)                   ? "a pipe (FIFO)"
           : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
           : S_ISSOCK(mode)                 ? "a socket"
                                            : "not a file";
}

// Errno is not set here; NotRegular tells this result from a failed system call.
RegularFile Refuse(mode_t mode) {
    RegularFile result;
    result.NotRegular = true;
    if (S_ISDIR(mode)) {
        result.ErrorText = std::generic_category().message(EISDIR);
        return result;
    }
    result.ErrorText = std::string("not a regular file: ") + KindOf(mode);
    return result;
}

RegularFile Failed(int error) {
    RegularFile result;
    result.Errno = error;
    result.ErrorText = std::generic_category().message(error);
    return result;
}

}  // namespace

RegularFile OpenRegularFile(const std::string& path, int accessMode, unsigned createMode) {
    // Looked at before it is opened, so that a device is not even opened.
    struct stat info {};
    // A failing stat is passed over: the file may be one that open is to create, and otherwise
    // open reports the error.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return Refuse(info.st_mode);

    // Without blocking: should a pipe take the file's place between the look and the open, the
    // open must not wait for a writer.
    const int fd = ::open(path.c_str(), accessMode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(createMode));
    if (fd < 0) return Failed(errno);
    if (::fstat(fd, &info) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return Failed(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Refuse(info.st_mode);
    }
    // Non-blocking mode served only the open. Clearing that one bit keeps other status flags, such
    // as O_APPEND.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return Failed(error);
    }
    RegularFile result;
    result.Fd = fd;
    return result;
}

// An empty result means a regular file. Links are followed, so a dangling one "does not exist".
std::string NotARegularFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return "does not exist";
        return "cannot be looked at: " + std::generic_category().message(errno);
    }
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "is a folder";
    return std::string("is not a regular file: ") + KindOf(info.st_mode);
}

}  // namespace qz
