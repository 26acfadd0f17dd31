// qzsim as a child process for the tests that run the real programs: started on a
// pseudo-terminal with a symbolic link to it, waited for until the link resolves, and stopped
// the way an operator ends it (SIGTERM). The program's path comes from QZSIM_PATH.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace qz::test {

// How long qzsim may take to make its link, and to end after SIGTERM.
inline constexpr std::chrono::seconds kQzSimStartBound{10};
inline constexpr std::chrono::seconds kQzSimStopBound{10};

// Starts qzsim in `sim` with `--link link` and `options`; its standard output and error go to
// `out` and `err`. Fails, with what qzsim said, when it does not start or makes no link in time.
inline ::testing::AssertionResult StartQzSim(tools::ChildProcess& sim,
                                             const std::filesystem::path& link,
                                             const std::vector<std::string>& options,
                                             const std::filesystem::path& out,
                                             const std::filesystem::path& err) {
    std::vector<std::string> argv = {QZSIM_PATH, "--link", link.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!sim.Start(argv, out, err))
        return ::testing::AssertionFailure() << "qzsim does not start: " << sim.Error();
    if (!tools::WaitForPath(link, kQzSimStartBound))
        return ::testing::AssertionFailure()
               << "qzsim made no link " << link.string() << ": " << tools::ReadText(err);
    return ::testing::AssertionSuccess();
}

// Ends qzsim by SIGTERM (it removes its link and writes its flash dump, when asked for one) and
// waits for it.
inline tools::ChildResult StopQzSim(tools::ChildProcess& sim) {
    sim.Signal(SIGTERM);
    return sim.Wait(kQzSimStopBound);
}

}  // namespace qz::test
