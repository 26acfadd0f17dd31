#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qz {

namespace {

RegularFile Refuse(mode_t mode) {
    RegularFile result;
    result.NotRegular = true;
    if (S_ISDIR(mode)) {
        result.ErrorText = std::generic_category().message(EISDIR);
        return result;
    }
    const char* kind = S_ISFIFO(mode)                   ? "a pipe (FIFO)"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "not a file";
    result.ErrorText = std::string("not a regular file: ") + kind;
    return result;
}

RegularFile Failed(int error) {
    RegularFile result;
    result.Errno = error;
    result.ErrorText = std::generic_category().message(error);
    return result;
}

}  // namespace

RegularFile OpenRegularFile(const std::string& path, int accessMode) {
    // Looked at before it is opened, so that a device is not even opened.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return Refuse(info.st_mode);

    // Without blocking: should a pipe take the file's place between the look and the open, the
    // open must not wait for a writer.
    const int fd = ::open(path.c_str(), accessMode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return Failed(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Refuse(info.st_mode);
    }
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

}  // namespace qz
