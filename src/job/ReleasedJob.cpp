/*
 * Switches the session between a released job's parameters and the station's own choices. Applying
 * copies the release into both the job and the dialog and locks the controls; it only reads the
 * release, so it can be repeated. Dropping brings back the station's mode and switches and unlocks
 * the controls, but leaves the addresses and the series as they stand.
 */
#include "ReleasedJob.h"

#include "Session.h"
#include "config/Text.h"

namespace qz {

void ApplyReleasedJob(Session& session) {
    if (!session.released) return;
    const ReleasedJob& r = *session.released;
    Job& job = session.job;
    job.SeriesCode = r.SeriesCode;
    job.PlcAddress = r.PlcAddress;
    job.LowVerAddress = r.LowVerAddress;
    job.HighVerAddress = r.HighVerAddress;
    job.FileStartAddress = r.FileStartAddress;
    job.FileEndAddress = r.FileEndAddress;
    job.DownMode = r.DownMode;
    job.FastLink = r.FastLink;
    job.Verify = r.Verify;
    DialogState& d = session.dialog;
    d.PlcAddressText = Hex(static_cast<std::uint32_t>(r.PlcAddress));
    d.LowVerText = Hex(static_cast<std::uint32_t>(r.LowVerAddress));
    d.HighVerText = Hex(static_cast<std::uint32_t>(r.HighVerAddress));
    d.FileStartText = Hex(static_cast<std::uint32_t>(r.FileStartAddress));
    d.FileEndText = Hex(static_cast<std::uint32_t>(r.FileEndAddress));
    // Code 3 selects list position 2; a code outside 1 to 4, such as 0, selects nothing.
    d.SeriesIndex = (r.SeriesCode >= 1 && r.SeriesCode <= 4) ? r.SeriesCode - 1 : -1;
    d.FastLink = r.FastLink;
    d.Verify = r.Verify;
    d.FieldsEnabled = false;
    d.SwitchesEnabled = false;
}

void DropReleasedJob(Session& session) {
    if (!session.released) return;
    // Copied first, because the reset below destroys the object that holds the station's values.
    const ReleasedJob r = *session.released;
    session.released.reset();
    session.job.DownMode = r.StationDownMode;
    session.job.FastLink = r.StationFastLink;
    session.job.Verify = r.StationVerify;
    session.dialog.FastLink = r.StationFastLink;
    session.dialog.Verify = r.StationVerify;
    session.dialog.FieldsEnabled = true;
    session.dialog.SwitchesEnabled = true;
}

}  // namespace qz
