// The cause of a run that did not finish, as a short stable code for counting and charts: the
// same code whatever the station's language.
#pragma once

#include <string>
#include <string_view>

#include "config/Texts.h"

namespace qz {

// What a run's end tells of its cause.
struct RunEndFacts {
    std::string_view Result;       // the record's result: "finished", "refused", "timed_out", ...
    std::string_view StopMessage;  // the run's last message, in the station's language
    bool Answered = false;         // the controller answered (the run got past connecting)
};

// "" for a finished run; else one of: "no-answer", "timeout", "stopped", "port-error",
// "id-refused", "version-mismatch", "read-failed", "bad-reply", "lock-failed", "erase-failed",
// "program-failed", "verify-mismatch", "job-refused", "file-error", "other". The message is
// matched against the texts that the run's language gives its stop messages.
std::string CauseCode(const RunEndFacts& facts, const FrmMainTexts& texts);

}  // namespace qz
