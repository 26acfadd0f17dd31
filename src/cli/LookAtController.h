// qzdown's runs that read a controller instead of programming it: --inspect (what is on it),
// --read-flash (its flash into a system file) and --compare (its flash against the system file).
// They connect and present the ID codes as a download does, and change nothing: no erase, no
// program frame, no unlock command, no write into the system file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "bootmode/FlashReadLink.h"
#include "job/Session.h"
#include "station/RunRecording.h"
#include "station/Station.h"

namespace qz::cli {

// The presenter of a look's station: the log on standard output, as a download's, each message
// noted in `recorder` when one is given.
class PrintingPresenter : public StationPresenter {
  public:
    explicit PrintingPresenter(RunRecorder* recorder = nullptr) : recorder_(recorder) {}
    void Logged(std::size_t position, std::string_view message) override;

  private:
    RunRecorder* recorder_;
};

// The look that the options ask for, on the session's job, whose OK has passed. The exit status:
// 0 when the look ended as asked (for --compare: and the flash agrees), 1 otherwise, 2 for a
// look the series cannot make, 3 when the port could not be opened.
int RunLook(Session& session, const CliOptions& options, RunRecorder& recorder);

// One read-only run of `plan` on the first position of `station`, served to its end: the link is
// a FlashReadLink with `request` (boot mode) or a HandshakeVersionLink. With a recorder, the
// record's first half is gathered at the start.
StartResult ServeLook(Station& station, const RunPlan& plan, FlashReadRequest request,
                      RunRecorder* recorder, std::optional<int> timeoutSeconds);

// The pages that `link` read, as a system file at `path` (written beside it first, then renamed
// over it), with a parameter block for a download again: the job's range, or with `whole` every
// block at its own address. Logs where the file went or why it could not be written.
bool SaveReadFlash(Session& session, const RunPlan& plan, const FlashReadLink& link,
                   const std::string& path, bool whole, std::size_t imageLength,
                   bool privateFile = false);

// `bytes` into a new file at `path` (mode 0600 with `privateFile`), through a temporary file
// beside it, so that a half-written file never stands under the name. Empty on success, else
// why not.
std::string WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool privateFile = false);

}  // namespace qz::cli
