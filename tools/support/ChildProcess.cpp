/*
 * Starts a program with posix_spawn, optionally reads its output through a pipe, and collects its
 * exit status and resource usage. Start and StartPiped both go through Spawn, which records the
 * process ID and start time; Wait reaps the child and clears the ID, which Signal and the
 * destructor test first. The free functions at the end poll for a path, find the executable's
 * folder and read a file.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace qz::tools {

namespace {

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Closing the read end first keeps a child from staying blocked on a full pipe: its write
    // fails instead, and it can act on SIGTERM.
    if (pipe_ >= 0) ::close(pipe_);
    if (pid_ <= 0) return;
    Signal(SIGTERM);
    ChildResult r = Wait(std::chrono::seconds(5));
    (void)r;
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::filesystem::path& stdoutFile,
                         const std::filesystem::path& stderrFile) {
    return Spawn(argv, stdoutFile, stderrFile, -1);
}

bool ChildProcess::StartPiped(const std::vector<std::string>& argv,
                              const std::filesystem::path& stderrFile) {
    int fds[2];
    // O_CLOEXEC keeps both original descriptors out of the started program; the copy that dup2
    // makes as its standard output does not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    // The parent must close its write end after the spawn, or ReadOutput would never see end of
    // file.
    const bool ok = Spawn(argv, {}, stderrFile, fds[1]);
    ::close(fds[1]);
    if (!ok) {
        ::close(fds[0]);
        return false;
    }
    pipe_ = fds[0];
    return true;
}

// An empty string means nothing arrived yet, so call again; nullopt means the output has ended or
// cannot be read.
std::optional<std::string> ChildProcess::ReadOutput(std::chrono::milliseconds timeout) {
    if (pipe_ < 0) return std::nullopt;
    pollfd pfd{pipe_, POLLIN, 0};
    // A closed write end also wakes poll; the read below then returns 0 and the pipe is closed.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
    char buffer[4096];
    const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::string();
    ::close(pipe_);
    pipe_ = -1;
    return std::nullopt;
}

bool ChildProcess::Spawn(const std::vector<std::string>& argv,
                         const std::filesystem::path& stdoutFile,
                         const std::filesystem::path& stderrFile, int pipeWriteEnd) {
    if (argv.empty()) {
        error_ = "nothing to start";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeWriteEnd >= 0)
        posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd, STDOUT_FILENO);
    else if (!stdoutFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // No terminal for the child: the tool then prints no progress line.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        error_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    started_ = std::chrono::steady_clock::now();
    return true;
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
    ChildResult result;
    if (pid_ <= 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    bool killed = false;
    // Polls every 5 ms. After SIGKILL the loop goes on until wait4 has reaped the child, so no
    // zombie remains.
    for (;;) {
        const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) break;
        // With no child left to wait for, the default result is returned: not exited, code -1.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return result;
        }
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counted from the spawn, not from the call to Wait.
    result.WallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    result.CpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    result.PeakMemoryKiB = usage.ru_maxrss;
    // A child that exits just as the deadline kill is sent still counts as not exited.
    if (WIFEXITED(status) && !killed) {
        result.Exited = true;
        result.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.Signal = WTERMSIG(status);
    }
    // Running() is true until this point, even if the child ended earlier. Clearing the ID keeps
    // later signals from a process that reuses it.
    pid_ = -1;
    return result;
}

void ChildProcess::Signal(int signal) {
    // The guard matters because kill with -1 addresses every process the user may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

bool WaitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        // Checked before the deadline, so a zero timeout still tests once; errors count as absent.
        if (std::filesystem::exists(path, ec)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    // On Linux this link names the running binary; on failure the result is an empty path.
    return std::filesystem::canonical("/proc/self/exe", ec).parent_path();
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qz::tools
