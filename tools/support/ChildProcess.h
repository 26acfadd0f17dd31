// Running the programs under test as child processes: start with output to files, wait with a
// deadline, and the resource usage of the finished child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::tools {

struct ChildResult {
    bool Exited = false;  // ended by exit(), not by a signal or a deadline
    int ExitCode = -1;
    int Signal = 0;
    double WallSeconds = 0;
    double CpuSeconds = 0;   // user + system time of the child
    long PeakMemoryKiB = 0;  // largest resident set of the child
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is stopped (SIGTERM, then SIGKILL) and reaped.
    ~ChildProcess();

    // Starts `argv[0]` (a path) with `argv`; standard output and error go to the files (empty:
    // inherited). False with Error() set when it cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile = {},
               const std::filesystem::path& stderrFile = {});
    // The same with standard output into a pipe, read with ReadOutput.
    bool StartPiped(const std::vector<std::string>& argv,
                    const std::filesystem::path& stderrFile = {});
    // What the child has written since the last call, waiting at most `timeout` for something;
    // nothing once the child has closed its output.
    std::optional<std::string> ReadOutput(std::chrono::milliseconds timeout);

    // Waits for the end; after `timeout` the child is killed and the result says it did not exit.
    ChildResult Wait(std::chrono::milliseconds timeout);

    // Sends `signal` to a running child.
    void Signal(int signal);
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const std::string& Error() const { return error_; }

  private:
    bool Spawn(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile,
               const std::filesystem::path& stderrFile, int pipeWriteEnd);

    pid_t pid_ = -1;
    int pipe_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::string error_;
};

// Waits until `path` exists (a symbolic link counts once it resolves); false after `timeout`.
bool WaitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// The folder of the running executable.
std::filesystem::path ExecutableFolder();

std::string ReadText(const std::filesystem::path& path);

}  // namespace qz::tools
