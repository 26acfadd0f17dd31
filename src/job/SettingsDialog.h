// The download-settings dialog's behaviour on its plain-data state (session.dialog); the window
// shows that state and forwards the user's actions here.
#pragma once

#include "ParameterChecks.h"
#include "Session.h"

namespace qz {

// Before the dialog is shown: reloads its texts (session.comFrm) from the language file.
void ShowSettingsDialog(Session& session);

// The user picked series list entry `index` (0 to 3): SeriesCode becomes index + 1 at once,
// before and without OK. Any other index means no selection and SeriesCode 0.
void SelectSeries(Session& session, int index);

// The user chose port button `index` (0 to 7): it is on, every other one off.
void SelectPort(Session& session, int index);

// The user ticked or cleared the fast-download box or the verify box.
void SetFastLink(Session& session, bool on);
void SetVerify(Session& session, bool on);

// Read-back verify is there for the boot-mode series only: false while the handshake series
// (QZ6/QZ8) is selected.
bool VerifyAvailable(const DialogState& dialog);

// OK: runs the checks on a copy of the job. A failure shows its box, keeps the dialog open and
// withdraws the job: status.Accepted is false until an OK passes, and the job keeps the
// values of the last accepted OK (or of the file opening); `refused`, when given, receives the
// control the refusal is about (false). When all pass: the checked values become the job,
// ComOptionFlags from the port buttons, ComPort, [COM] Port, the six job keys as typed (only
// when the values did not come from the file's block), [Down] DownMode, FastLink and Verify from
// the check boxes (Verify only where VerifyAvailable) and both stored under [Down] (written only
// when the file does not already read so), status.Accepted true; true, and the window hides the
// dialog.
bool PressOK(Session& session, Prompter& prompter, DialogField* refused = nullptr);

// Cancel: nothing is stored or undone; the window hides the dialog.
void PressCancel(Session& session);

}  // namespace qz
