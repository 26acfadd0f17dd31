// Making a system file the file of the job: log, job status, parameters from its block or from
// the settings file, and the settings dialog's fields.
#pragma once

#include <string>

#include "Session.h"

namespace qz {

inline constexpr std::string_view kFileBanner = "*************************************";

// `chosenName` is what the file dialog returned (on Cancel the shell passes LastFileName, the
// dialog's remembered name). Every opening withdraws the accepted job (status.Accepted false).
// An empty name shows FileNameCannotEmpty and leaves no usable file. Otherwise the path is stored
// as [PATH] InitPath, logged between two banners and becomes status.OpenedFileName (the window
// shows it in its title); the job's values come from the file's parameter block,
// or without one from the settings file (hexadecimal texts; [PLC] PlcSerial as a decimal series
// code). A block naming no known series shows SysFileWrong. A file that cannot be opened or read
// shows SysFileCannotOpen with the path and the reason. Both of these leave no usable file
// (status.FileUsable false) and ParamsFromFile false.
// Stored settings that do not convert: an address text that the dialog would not take (not
// hexadecimal digits only, or above 7FFFFFFF) gives 0, which the dialog shows as "0"; leading
// zeros do not count, so what OK stored reads back as the same number. A PlcSerial that is not a
// decimal 1 to 4 gives SeriesCode 0 and no series selected. Without a settings file the job keeps
// its previous values.
// On success the dialog (created on first use, its port buttons then set from ComOptionFlags)
// shows the five values in upper-case hexadecimal and the series; its fields are read-only when
// the values came from the block, and status.FileUsable is true.
void OpenSystemFile(Session& session, const std::string& chosenName, Prompter& prompter);

// Creates the dialog on first use: every control from the job, the port buttons from
// ComOptionFlags, the two check boxes from FastLink and Verify. Nothing happens when it exists.
void EnsureDialogCreated(Session& session);

}  // namespace qz
