/*
 * Keeps both ends of one pseudo-terminal and serves the main loop without blocking. Open must
 * succeed first; it fills the two descriptors and the device number that the rest relies on. The
 * loop then polls Settings for the rate the tool has set, and moves bytes with Read and Write on
 * the master. ReleaseExclusiveOfGoneTool works on the slave descriptor and remembers, between
 * calls, which processes held the device.
 */
#include "PseudoTerminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qz::sim {

namespace {

// speed_t values are codes, not rates, hence the table. A rate outside it, B0 included, gives
// nothing; Settings then gives nothing too, and the main loop keeps the line settings it had.
std::optional<int> BaudOf(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return std::nullopt;
    }
}

}  // namespace

// Also cleans up after an Open that failed halfway: a descriptor never opened is still -1 and is
// skipped.
PseudoTerminal::~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::Open() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error_ = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        error_ = std::string("no name for the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slavePath_ = name;
    // O_NOCTTY keeps the device from becoming the simulator's controlling terminal.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) {
        error_ = std::string("cannot read the line settings: ") + std::strerror(errno);
        return false;
    }
    // No echo, no line editing, no translation of CR or LF: every byte passes as it is.
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) {
        error_ = std::string("cannot set raw mode: ") + std::strerror(errno);
        return false;
    }
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    // The device number identifies the slave whatever path leads to it; HeldBy compares against
    // it.
    struct stat st {};
    if (::fstat(slave_, &st) == 0) device_ = st.st_rdev;
    return true;
}

// stat follows the /proc link to the open file itself. A descriptor closed since, or its number
// reused for another file, therefore no longer matches.
bool PseudoTerminal::HeldBy(const std::string& fdLink) const {
    struct stat st {};
    return ::stat(fdLink.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device_;
}

std::vector<PseudoTerminal::Holder> PseudoTerminal::FindHolders() const {
    std::vector<Holder> found;
    const long self = static_cast<long>(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const long pid = std::strtol(name, nullptr, 10);
        // The simulator's own slave descriptor would match, and the flag would then never count as
        // abandoned.
        if (pid == self) continue;
        const std::string fdFolder = std::string("/proc/") + name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (fds == nullptr) continue;  // gone, or another user's
        while (const dirent* fd = ::readdir(fds)) {
            if (!std::isdigit(static_cast<unsigned char>(fd->d_name[0]))) continue;
            std::string link = fdFolder + "/" + fd->d_name;
            if (HeldBy(link)) found.push_back({pid, std::move(link)});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

// Works in two stages: the first call that sees the flag scans /proc and stores the holders, later
// calls only stat those few links.
bool PseudoTerminal::ReleaseExclusiveOfGoneTool() {
    int exclusive = 0;
    if (slave_ < 0 || ::ioctl(slave_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        // Forgetting the holders makes the next tool that sets the flag get a fresh scan.
        holders_.clear();
        return false;
    }
    if (holders_.empty()) {
        // Set since the last look: find who holds the device (once per tool, a look at every
        // process). Nobody: the tool has gone already.
        holders_ = FindHolders();
        if (!holders_.empty()) return false;
    } else {
        for (const Holder& holder : holders_) {
            if (HeldBy(holder.FdLink)) return false;
        }
        // Every holder has let go without clearing the flag: killed. Nobody else can have
        // opened the device meanwhile, the flag refuses them.
        holders_.clear();
    }
    // Reached only when no holder is left, by either branch.
    return ::ioctl(slave_, TIOCNXCL) == 0;
}

std::optional<LineSettings> PseudoTerminal::Settings(char parity) const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return std::nullopt;
    const std::optional<int> baud = BaudOf(::cfgetospeed(&t));
    if (!baud) return std::nullopt;
    LineSettings line;
    line.Baud = *baud;
    line.Parity = parity;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            line.DataBits = 5;
            break;
        case CS6:
            line.DataBits = 6;
            break;
        case CS7:
            line.DataBits = 7;
            break;
        default:
            line.DataBits = 8;
            break;
    }
    // CSTOPB is a single bit: set means two stop bits, clear means one.
    line.StopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return line;
}

// Drains the master until read gives no more. It is non-blocking, so an empty queue ends the loop
// with EAGAIN; an interrupted read is retried.
Bytes PseudoTerminal::Read() {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

// Returns the count not taken: of 100 bytes, if 60 fit and the next write fails with EAGAIN, the
// result is 40. Nothing is kept for a later try.
std::size_t PseudoTerminal::Write(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return data.size() - done;
}

}  // namespace qz::sim
