// Everything the program keeps while it runs: settings, texts, the job, the log, what is known of
// the job between runs and the settings dialog's contents as plain data. The desktop window and
// the command-line tool both drive one.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Job.h"
#include "ReleasedJob.h"
#include "config/Language.h"
#include "config/MessageLog.h"
#include "config/ProgramPaths.h"
#include "config/Settings.h"

namespace qz {

// What the shells ask about the job between runs: the window shows its menu and title by it, the
// command-line tool decides whether to go on.
struct JobStatus {
    std::string OpenedFileName;  // the last non-empty name given to the file opening
    bool FileUsable = false;     // that file was opened and the job's parameters taken
    bool Accepted = false;       // the dialog's last OK passed, and no file was opened since
};

// Contents of the download-settings dialog's controls.
struct DialogState {
    bool Created = false;
    std::string PlcAddressText;
    std::string LowVerText;
    std::string HighVerText;
    std::string FileStartText;
    std::string FileEndText;
    int SeriesIndex = -1;  // position in the series list, -1 for none
    std::array<bool, 8> PortButtons{};
    bool FieldsEnabled = true;  // the five text boxes and the series list
    // The two check boxes below the port group. The verify box is disabled, and shows no tick,
    // while a handshake series is selected; its own value stays.
    bool FastLink = false;
    bool Verify = false;
    // The two check boxes take input; a released job makes them read only.
    bool SwitchesEnabled = true;
};

// Message boxes with an OK button; the shells show them, tests record them.
class Prompter {
  public:
    virtual ~Prompter() = default;
    virtual void ShowMessage(const std::string& text) = 0;
};

struct Session {
    // Settings and language files in `programFolder`.
    explicit Session(std::filesystem::path programFolder);
    // Settings and language files where `paths` say.
    explicit Session(ProgramPaths paths);

    std::filesystem::path ProgramFolder;
    ProgramPaths Paths;
    Settings settings;
    Language language;  // chosen at start-up
    FrmMainTexts frmMain;
    ComFrmTexts comFrm;
    MessageLog log;
    Job job;
    JobStatus status;
    DialogState dialog;
    // The released job whose system file is the open file, if any: it fixes the parameters.
    std::optional<ReleasedJob> released;
    std::string InitPath;      // initial folder of the file dialog
    std::string LastFileName;  // the file dialog returns it on Cancel

    // Called whenever `status` or `dialog` changed, so a window can show the new state.
    std::function<void()> OnStateChanged;
    void NotifyStateChanged() const {
        if (OnStateChanged) OnStateChanged();
    }
};

}  // namespace qz
