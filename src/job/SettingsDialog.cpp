/*
 * Carries the settings dialog's actions into the session. A series pick reaches the job at once,
 * while port and check box choices wait in the dialog state for OK. PressOK reapplies a released
 * job, checks a copy of the job and, only on success, commits the copy, writes the settings and
 * marks the job accepted.
 */
#include "SettingsDialog.h"

#include "OpenSystemFile.h"
#include "ParameterChecks.h"
#include "config/Text.h"
#include "protocol/RunPlan.h"

namespace qz {

void ShowSettingsDialog(Session& session) {
    session.comFrm = ComFrmReadLanguageInitFile(session.language);
    EnsureDialogCreated(session);
    session.NotifyStateChanged();
}

void SelectSeries(Session& session, int index) {
    if (index >= 0 && index <= 3) {
        session.dialog.SeriesIndex = index;
        // The code is one above the list position, so entry 2 gives code 3; 0 is left to mean no
        // selection.
        session.job.SeriesCode = static_cast<std::uint8_t>(index + 1);
    } else {
        session.dialog.SeriesIndex = -1;
        session.job.SeriesCode = 0;
    }
    session.NotifyStateChanged();
}

void SelectPort(Session& session, int index) {
    // An index outside the buttons leaves the current choice alone, unlike SelectSeries, which
    // clears its selection.
    if (index < 0 || index >= static_cast<int>(session.dialog.PortButtons.size())) return;
    session.dialog.PortButtons.fill(false);
    session.dialog.PortButtons[static_cast<std::size_t>(index)] = true;
    session.NotifyStateChanged();
}

void SetFastLink(Session& session, bool on) {
    session.dialog.FastLink = on;
    session.NotifyStateChanged();
}

void SetVerify(Session& session, bool on) {
    session.dialog.Verify = on;
    session.NotifyStateChanged();
}

bool VerifyAvailable(const DialogState& dialog) {
    // SeriesIndex is a list position, so one is added before it is compared with a series code.
    return dialog.SeriesIndex + 1 != static_cast<int>(Series::QZ68);
}

bool PressOK(Session& session, Prompter& prompter, DialogField* refused) {
    // A released job's parameters are the job's, whatever the controls were made to hold.
    ApplyReleasedJob(session);
    const DialogState& dialog = session.dialog;
    std::string settingsProblem = session.settings.ReadProblem();
    if (!settingsProblem.empty()) {
        // The path goes in front of the reason because CheckDialog is handed only this text, not
        // the settings object.
        settingsProblem = session.settings.SettingsPath().string() + "\n" + settingsProblem;
    }
    // The checks store what they parse as they go; a refusal must leave no value of its own in
    // the job a run would use.
    Job checked = session.job;
    const CheckResult result =
        CheckDialog(dialog, checked, ReadExpectedIdCode(session.settings), settingsProblem);
    // The key is null after a pass and gives None, so the caller's variable is set on both
    // outcomes.
    if (refused != nullptr) *refused = RefusedField(result.Key);
    if (!result.Passed()) {
        session.status.Accepted = false;
        session.NotifyStateChanged();
        prompter.ShowMessage(result.Message(session.comFrm));
        return false;
    }

    Job& job = session.job;
    job = checked;

    job.ComOptionFlags = dialog.PortButtons;
    // Buttons count from 0 and ports from 1: button 2 gives port 3.
    for (std::size_t k = 0; k < dialog.PortButtons.size(); ++k) {
        if (dialog.PortButtons[k]) {
            job.ComPort = static_cast<std::uint8_t>(k + 1);
            break;
        }
    }
    const Settings& settings = session.settings;
    settings.WriteSetting("COM", "Port", Dec(job.ComPort));
    // The job's switches already hold the release's values, set by ApplyReleasedJob and carried
    // along in the checked copy.
    if (session.released) {
        // The station's stored choices stay as they are; only the port is the station's here.
        session.status.Accepted = true;
        session.NotifyStateChanged();
        return true;
    }
    // Values that came from the file's own block are not stored, so they do not overwrite the
    // station's settings.
    if (!job.ParamsFromFile) {
        settings.WriteSetting("PLC", "PlcAddress", dialog.PlcAddressText);
        settings.WriteSetting("PLC", "PlcSerial", Dec(dialog.SeriesIndex + 1));
        settings.WriteSetting("PLC", "LowVerAddress", dialog.LowVerText);
        settings.WriteSetting("PLC", "HighVerAddress", dialog.HighVerText);
        settings.WriteSetting("FILE", "FileStartAddress", dialog.FileStartText);
        settings.WriteSetting("FILE", "FileEndAddress", dialog.FileEndText);
    }
    settings.WriteSetting("Down", "DownMode", Dec(job.DownMode));
    job.FastLink = dialog.FastLink;
    // The job gets the tick masked by the series, while the raw tick is stored below, so the
    // user's choice outlasts a series without verify.
    job.Verify = dialog.Verify && VerifyAvailable(dialog);
    StoreSwitch(settings, "Down", "FastLink", dialog.FastLink);
    StoreSwitch(settings, "Down", "Verify", dialog.Verify);
    session.status.Accepted = true;
    session.NotifyStateChanged();
    return true;
}

// A series picked before Cancel stays in the job, since SelectSeries stored it at once.
void PressCancel(Session& session) {
    (void)session;
}

}  // namespace qz
