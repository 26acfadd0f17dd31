#include "ShortReason.h"

#include <cctype>

namespace qz {

namespace {

std::string FirstLine(const std::string& text) {
    const auto first = text.find_first_not_of("\r\n ");
    if (first == std::string::npos) return {};
    const auto end = text.find_first_of("\r\n", first);
    return text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

// The first "0x" address of a message, with its hexadecimal digits.
std::string FirstAddress(const std::string& text) {
    const auto at = text.find("0x");
    if (at == std::string::npos) return {};
    std::size_t end = at + 2;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end > at + 2 ? text.substr(at, end - at) : std::string();
}

std::string FillIn(const std::string& pattern, const std::string& value) {
    const auto at = pattern.find("%1");
    if (at == std::string::npos) return pattern;
    return pattern.substr(0, at) + value + pattern.substr(at + 2);
}

}  // namespace

std::string HolderText(const std::string& heldBy) {
    const std::string process = "process ";
    const auto at = heldBy.find(process);
    if (at == std::string::npos) return heldBy;
    std::size_t end = at + process.size();
    while (end < heldBy.size() && std::isdigit(static_cast<unsigned char>(heldBy[end]))) ++end;
    const std::string pid = heldBy.substr(at + process.size(), end - at - process.size());
    if (pid.empty()) return heldBy;
    std::string text = "PID " + pid;
    const auto open = heldBy.find(" (", end);
    const auto close = open == std::string::npos ? open : heldBy.find(')', open);
    if (open == end && close != std::string::npos) {
        text += ' ';
        text += heldBy.substr(open + 2, close - open - 2);
    }
    return text;
}

RunCause CauseOfEnd(const RunEnd& end) {
    RunCause cause;
    switch (end.Start) {
        case StartResult::Started:
            break;
        case StartResult::PortAbsent:
        case StartResult::PortOpenFailed:
            if (!end.DeviceExists) {
                cause.Kind = ReasonKind::NoDevice;
            } else if (end.Access.Held) {
                cause.Kind = ReasonKind::PortBusy;
                cause.Holder = HolderText(end.Access.HeldBy);
            } else if (!end.Access.MayOpen) {
                cause.Kind = ReasonKind::NoPermission;
                cause.Group = end.Access.Group;
            } else {
                cause.Kind = ReasonKind::PortFailed;
            }
            return cause;
        case StartResult::FileOpenFailed:
            cause.Kind =
                end.Refusal.empty() ? ReasonKind::FileUnreadable : ReasonKind::NotReleasedFile;
            return cause;
        case StartResult::BadSeries:
            cause.Kind = ReasonKind::Other;
            cause.Detail = FirstLine(end.StopMessage);
            return cause;
    }
    if (!end.Result) return cause;
    const bool flashChanged = end.Phase == RunPhase::Erasing ||
                              end.Phase == RunPhase::Programming ||
                              end.Phase == RunPhase::Verifying;
    switch (*end.Result) {
        case Outcome::Finished:
            return cause;
        case Outcome::StoppedByUser:
            if (flashChanged) cause.Kind = ReasonKind::HalfWritten;
            return cause;
        case Outcome::TimedOut:
            cause.Kind = ReasonKind::NoAnswer;
            return cause;
        case Outcome::PortLost:
            cause.Kind = ReasonKind::PortLost;
            return cause;
        case Outcome::Failed:
            if (end.Phase == RunPhase::Erasing && end.EraseBlock >= 0) {
                cause.Kind = ReasonKind::EraseFailed;
                cause.Block = end.EraseBlock;
                return cause;
            }
            if (end.Phase == RunPhase::Verifying) {
                cause.Detail = FirstAddress(end.StopMessage);
                if (!cause.Detail.empty()) {
                    cause.Kind = ReasonKind::VerifyFailed;
                    return cause;
                }
            }
            break;
        case Outcome::Refused:
            break;
    }
    cause.Kind = ReasonKind::Other;
    cause.Detail = FirstLine(end.StopMessage);
    return cause;
}

std::string ShortReason(const RunCause& cause, const ShortReasonTexts& t) {
    switch (cause.Kind) {
        case ReasonKind::None:
            return {};
        case ReasonKind::NoDevice:
            return t.NoDevice;
        case ReasonKind::PortBusy:
            return FillIn(t.PortBusy, cause.Holder);
        case ReasonKind::NoPermission:
            return FillIn(t.NoPermission, cause.Group);
        case ReasonKind::PortFailed:
            return t.PortFailed;
        case ReasonKind::NotReleasedFile:
            return t.NotReleasedFile;
        case ReasonKind::FileUnreadable:
            return t.FileUnreadable;
        case ReasonKind::NoAnswer:
            return t.NoAnswer;
        case ReasonKind::EraseFailed:
            return FillIn(t.EraseFailed, std::to_string(cause.Block));
        case ReasonKind::VerifyFailed:
            return FillIn(t.VerifyFailed, cause.Detail);
        case ReasonKind::PortLost:
            return t.PortLost;
        case ReasonKind::HalfWritten:
            return t.HalfWritten;
        case ReasonKind::Other:
            return cause.Detail;
    }
    return {};
}

}  // namespace qz
