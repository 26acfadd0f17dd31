// A station's side of a released job: opening a job or a system file as the station allows,
// the check of the system file at the start of every run (which the station core calls before
// a port opens), and the names of the release for the run's record. The window and qzdown call
// these; nothing here knows a window or a port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "StationPolicy.h"
#include "job/Session.h"
#include "record/RunRecord.h"

namespace qz::release {

// Before the start-up reads the settings: the station's station.ini becomes the settings'
// station file, so that its keys win over the user's.
void UseStationSettings(Session& session, const StationPolicy& station);

// Opens `path` as the window's file dialog or qzdown's FILE would: a *.qzjob as a job
// (OpenReleasedJob), any other file as a system file, which a locked station refuses with the
// SysFileNeedsJob text.
void OpenForStation(Session& session, const std::string& path, const StationPolicy& station,
                    Prompter& prompter);

// Reads the job, checks its signature as the station requires and opens its system file: a job
// that cannot be read (JobFileWrong), a broken signature or one that does not hold
// (JobSignatureBad) are refused everywhere; on a locked station also an unsigned job
// (JobUnsignedRefused) and one signed by a key it does not trust (JobKeyNotTrusted). An unlocked
// station logs one warning line for those two instead. Then the system file beside the job is
// opened as the file dialog would, and the job's parameters are fixed in the dialog. False, with
// its box shown and no usable file, when the job was refused.
bool OpenReleasedJob(Session& session, const std::string& path, const StationPolicy& station,
                     Prompter& prompter);

// At the start of every run with a released job, before the port opens: the system file must
// still be what the job names. The message for the box (JobImageMismatch or JobImageMissing, with
// the file and both SHA-256) when it is not; nothing when it is, or when no job is open.
std::optional<std::string> CheckReleasedImage(const Session& session);
// The same check of bytes already read (a run's snapshot of the system file), so that what is
// programmed is what was checked.
std::optional<std::string> CheckReleasedImage(const Session& session,
                                              std::span<const std::uint8_t> fileBytes);

}  // namespace qz::release
