// qzdown's runs that read a controller instead of programming it: --inspect (what is on it),
// --read-flash (its flash into a system file) and --compare (its flash against the system file).
// They connect and present the ID codes as a download does, and change nothing: no erase, no
// program frame, no unlock command, no write into the system file.
#pragma once

#include "CliOptions.h"
#include "job/Session.h"
#include "station/Station.h"

namespace qz::cli {

// The presenter of a look's station: the log on standard output, as a download's.
class PrintingPresenter : public StationPresenter {
  public:
    void Logged(std::size_t position, std::string_view message) override;
};

// The look that the options ask for, on the session's job, whose OK has passed. The exit status:
// 0 when the look ended as asked (for --compare: and the flash agrees), 1 otherwise, 2 for a
// look the series cannot make, 3 when the port could not be opened.
int RunLook(Session& session, const CliOptions& options);

// The error of appending the position's last record, on standard error; nothing without one.
void PrintRecordError(const Station::Position& position);

}  // namespace qz::cli
