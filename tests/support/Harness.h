// Test harness: a program folder in a temporary directory, a session with the English texts, the
// download control on an in-memory port with a manual clock, and a loop that ticks a run to its
// end the way the window's wake-up timer and the loop of qzdown serve it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/Language.h"
#include "config/Text.h"
#include "executor/DownloadControl.h"
#include "job/Session.h"
#include "sim/InMemoryPort.h"
#include "support/TestFiles.h"

namespace qz::test {

// Copies both delivered language files into `folder`.
inline void CopyLanguageFiles(const std::filesystem::path& folder) {
    for (auto name : {kChineseLanguageFile, kEnglishLanguageFile}) {
        std::filesystem::copy_file(std::filesystem::path(QZ_LANG_DIR) / std::string(name),
                                   folder / std::string(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

class FakeProbe : public DeviceProbe {
  public:
    Result Probe(const std::string& device) override {
        probed.push_back(device);
        return next;
    }
    Result next{true, 0, {}};
    std::vector<std::string> probed;
};

// A program folder with the language files and a session whose texts are English. The settings
// file holds `settingsText` (none when empty).
class Harness {
  public:
    explicit Harness(sim::SimController* controller, const std::string& settingsText = "")
        : session(dir.path()), port(clock, controller), control(session, port, clock, probe) {
        CopyLanguageFiles(dir.path());
        if (!settingsText.empty())
            WriteText(dir.path() / std::string(kSettingsFileName), settingsText);
        session.language = Language(dir.path(), std::string(kEnglishLanguageFile));
        session.frmMain = FrmMainReadLanguageInitFile(session.language);
        session.comFrm = ComFrmReadLanguageInitFile(session.language);
        session.job.ComPort = 1;
        session.job.ComOptionFlags[0] = true;
        session.log.SetOnMessage([this](std::string_view m) { messages.emplace_back(m); });
        control.SetOnRunChanged([this](bool running) { runReports.push_back(running); });
    }

    // The system file of the job, written into the program folder.
    std::filesystem::path SystemFile(const std::vector<std::uint8_t>& bytes,
                                     const std::string& name = "image.sys") {
        auto path = dir.path() / name;
        WriteBytes(path, bytes);
        session.job.DownloadFileName = path.string();
        return path;
    }

    // The end of a pause the run is in, if any, at its time; then 100 ms later the run is
    // served again (a classic run's next tick).
    void TickOnce() {
        EndPause();
        clock.Advance(100);
        control.Service();
    }

    // The clock moves to the end of the pause and the run is served.
    void EndPause() {
        const std::optional<std::int64_t> end = control.PauseEnd();
        if (!end) return;
        if (*end > clock.NowMs()) clock.Advance(*end - clock.NowMs());
        control.Service();
    }

    // Ticks until the run ends or `maxTicks` have passed; true when it ended.
    bool RunUntilStopped(int maxTicks = 200000) {
        for (int i = 0; i < maxTicks && control.Running(); ++i) TickOnce();
        return !control.Running();
    }

    // Every message added since message `from`, joined.
    std::string LogFrom(std::size_t from = 0) const {
        std::string joined;
        for (std::size_t i = from; i < messages.size(); ++i) joined += messages[i];
        return joined;
    }

    TempDir dir;
    Session session;
    ManualClock clock;
    sim::InMemoryPort port;
    FakeProbe probe;
    DownloadControl control;
    std::vector<std::string> messages;
    // What the executor reported to its shell: true at a run's start, false at its end.
    std::vector<bool> runReports;
};

}  // namespace qz::test
