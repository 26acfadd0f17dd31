/*
 * Turns the result and last message of a run into a fixed cause code. Four results decide the code
 * by themselves; with any other result, the message is searched for the known stop texts in table
 * order and the first one found gives the code. The search is by substring, so a message may carry
 * more around the text.
 */
#include "CauseCode.h"

#include <initializer_list>
#include <utility>

namespace qz {

namespace {

// Cuts whitespace at both ends without copying, so the view is good only while the caller's text
// lives. For " ab\r\n", first is 1 and last is 2, giving substr(1, 2) = "ab"; a blank text gives
// an empty view.
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \r\n\t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \r\n\t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string CauseCode(const RunEndFacts& facts, const FrmMainTexts& t) {
    const std::string_view result = facts.Result;
    if (result == "finished") return {};
    if (result == "stopped") return "stopped";
    if (result == "port_lost") return "port-error";
    // Past connecting the controller was reachable, so the same result splits into two causes.
    if (result == "timed_out") return facts.Answered ? "timeout" : "no-answer";
    // The stop messages, most particular first: several end in the same words as the generic
    // failure text, which comes last.
    const std::initializer_list<std::pair<const std::string*, const char*>> rules = {
        {&t.VerifyFail, "verify-mismatch"},
        {&t.IDWrong, "id-refused"},
        {&t.FactoryIdInvalid, "id-refused"},
        {&t.NotMatch, "version-mismatch"},
        {&t.HWVer, "version-mismatch"},
        {&t.ReadPLCInforFail, "read-failed"},
        {&t.ReadPLCIDFail, "read-failed"},
        {&t.RespondError, "bad-reply"},
        {&t.BlockStaysLocked, "lock-failed"},
        {&t.ClearFlashFail, "erase-failed"},
        {&t.ClearSysAreaFail, "erase-failed"},
        {&t.CannotFreshFlsh, "erase-failed"},
        {&t.AreaWrongStop, "program-failed"},
        {&t.WrongStop, "program-failed"},
        {&t.StateRegErr, "program-failed"},
        {&t.RunTimeLimitStop, "timeout"},
        {&t.CommOpenFail, "port-error"},
        {&t.PortFailed, "port-error"},
        {&t.PortErrorReason, "port-error"},
        {&t.JobFileWrong, "job-refused"},
        {&t.JobImageMismatch, "job-refused"},
        {&t.JobImageMissing, "job-refused"},
        {&t.JobUnsignedRefused, "job-refused"},
        {&t.JobKeyNotTrusted, "job-refused"},
        {&t.JobSignatureBad, "job-refused"},
        {&t.SysFileNeedsJob, "job-refused"},
        {&t.IdentityPageOutsideRange, "job-refused"},
        {&t.AreaBeyondFile, "file-error"},
        {&t.SysFileCannotOpen, "file-error"},
        {&t.SysFileNotRegular, "file-error"},
        {&t.SysFileEmpty, "file-error"},
        {&t.IdentityWriteFail, "file-error"},
        {&t.WriteAddress, "program-failed"},
        {&t.Error, "program-failed"},
    };
    const std::string_view message = facts.StopMessage;
    for (const auto& [text, cause] : rules) {
        // Line ends around a text must not spoil the match. An empty needle would be found in
        // every message, hence the length test, which counts bytes: "OK\n" trims to 2 and is
        // skipped.
        const std::string_view needle = Trimmed(*text);
        // A text that a translation left empty (or shortened to a sign) names nothing.
        if (needle.size() < 3) continue;
        if (message.find(needle) != std::string_view::npos) return cause;
    }
    return "other";
}

}  // namespace qz
