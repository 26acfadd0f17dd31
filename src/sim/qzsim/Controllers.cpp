/*
 * Turns option texts into a ControllerSetup, and a finished setup into a running simulated
 * controller. The option callbacks parse one text each, store the result in the setup and return
 * false when the text is refused. Because the series may not be known while options are read,
 * names of replies are kept as text and checked only when the controller is made. MakeController
 * then picks the boot or the handshake simulator by series, applies the setup to it and attaches
 * functions that report on it. It takes its values from the setup at that moment, so options have
 * to be applied before it is called.
 */
#include "Controllers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "config/HexNumber.h"
#include "config/Text.h"

namespace qz::sim {

namespace {

std::string Upper(std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF, which a plain char above 0x7F can become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The comparison is exact, so the caller passes the name through Upper first.
bool IsHandshakeSeries(const std::string& series) {
    return series == "QZ6" || series == "QZ8";
}

// Names are matched in lower case only. "connect" is accepted here for lost and odd answers, but
// ResolveHandshakeReplies turns it down for doubled and held ones.
std::optional<HandshakeSim::Frame> HandshakeFrameNamed(std::string_view name) {
    if (name == "connect") return HandshakeSim::Frame::ConnectRequest;
    if (name == "version") return HandshakeSim::Frame::ReadVersion;
    if (name == "poll") return HandshakeSim::Frame::Poll;
    if (name == "clear") return HandshakeSim::Frame::Clear;
    if (name == "write") return HandshakeSim::Frame::Write;
    if (name == "end") return HandshakeSim::Frame::End;
    return std::nullopt;
}

// "a:b:c" into its parts.
std::vector<std::string> Split(const std::string& text, char sep) {
    // The result has at least one part, whatever the text: an empty text gives one empty part, and
    // "a:" gives "a" and an empty part. Callers rely on this when they use parts[0] or
    // parts.back() without looking at the size first.
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        // The next search starts behind the separator. For "3::5" the parts are "3", an empty one
        // and "5", so empty fields keep their position and are not skipped.
        from = at + 1;
    }
}

// "WHAT[:N[:EVERY]]" for the replies sent twice or held back.
bool ParseRepliesOf(const std::string& v, std::optional<ControllerSetup::RepliesOf>& out) {
    const auto parts = Split(v, ':');
    // Only the presence of WHAT is checked here. Whether it names a reply depends on the firmware,
    // which is settled when MakeController resolves it: "poll" suits a QZ6 but not a QZ4.
    if (parts.size() > 3 || parts[0].empty()) return false;
    ControllerSetup::RepliesOf r{parts[0], {}};
    if (parts.size() >= 2) {
        // Counting starts at 1, as ReplyPick does, and the upper bound keeps the cast to int
        // lossless. "poll:3:2" gives First 3 and Every 2, which hits replies 3, 5, 7 and so on;
        // "poll" alone keeps First 1 and Every 0, a single hit.
        const auto n = ParseDecimal(parts[1], 1, 1'000'000);
        if (!n) return false;
        r.Pick.First = static_cast<int>(*n);
    }
    if (parts.size() == 3) {
        const auto n = ParseDecimal(parts[2], 1, 1'000'000);
        if (!n) return false;
        r.Pick.Every = static_cast<int>(*n);
    }
    // Stored only after each field has parsed, so a refused text leaves an earlier value of the
    // option in place.
    out = std::move(r);
    return true;
}

// The boot firmware's command that a reply answers: a name or the command byte.
std::optional<std::uint8_t> BootCommandNamed(const std::string& name) {
    // The names are tried first; other text goes to ParseByte, so commands without a name can be
    // given too.
    if (name == "connect") return 0xB0;
    if (name == "status") return 0x70;
    if (name == "page") return 0xFF;
    if (name == "lockbit") return 0x71;
    return ParseByte(name);
}

// CAN (0x18) or ESC (0x1B), by name or in hexadecimal.
std::optional<std::uint8_t> RefusalByte(const std::string& text) {
    // Only the names are compared in upper case, so "can" and "Esc" are accepted as well. The byte
    // form is parsed from the text as given.
    const std::string upper = Upper(text);
    if (upper == "CAN") return 0x18;
    if (upper == "ESC") return 0x1B;
    return ParseByte(text);
}

// Shared by the options that take a time. It accepts 0 to 60000 ms, one minute at most, and leaves
// the target as it was when the text is refused, so defaults survive a bad value.
bool SetMs(int& target, const std::string& v) {
    const auto ms = ParseDecimal(v, 0, 60'000);
    if (ms) target = static_cast<int>(*ms);
    return ms.has_value();
}

// The range 0 to 255 is what makes the narrowing cast lossless; widening it would let 256 become
// 0.
bool SetVersion(std::uint8_t& target, const std::string& v) {
    const auto n = ParseDecimal(v, 0, 255);
    if (n) target = static_cast<std::uint8_t>(*n);
    return n.has_value();
}

// "3,5,7" (decimal).
bool ParseNumberSet(const std::string& v, std::set<int>& out) {
    // Numbers are collected in a local set, so one bad entry leaves `out` untouched. On success
    // the whole set is replaced, not added to: giving the option twice keeps the last list, and
    // "3,5,3" ends as the two numbers 3 and 5.
    std::set<int> numbers;
    for (const std::string& part : Split(v, ',')) {
        const auto n = ParseDecimal(part, 0, 1000);
        if (!n) return false;
        numbers.insert(static_cast<int>(*n));
    }
    out = std::move(numbers);
    return true;
}

// "F000,1F200" (hexadecimal, no prefix needed).
bool ParseAddressSet(const std::string& v, std::set<std::uint32_t>& out) {
    std::set<std::uint32_t> addresses;
    // Each part is taken as a copy because the prefix is cut off in place. "0x1F200" and "1F200"
    // therefore give the same address.
    for (std::string part : Split(v, ',')) {
        if (part.starts_with("0x") || part.starts_with("0X")) part.erase(0, 2);
        const HexNumber address = ParseHexNumber(part, 0xFFFFFF, 6);
        if (!address) return false;
        addresses.insert(static_cast<std::uint32_t>(address.Value));
    }
    out = std::move(addresses);
    return true;
}

bool ParseAddress(const std::string& v, std::optional<std::uint32_t>& out) {
    std::set<std::uint32_t> one;
    // A comma is refused first because this option takes one address. Once ParseAddressSet
    // succeeds the set cannot be empty, since Split returns at least one part and each part was
    // inserted; that is why begin() may be dereferenced below.
    if (v.find(',') != std::string::npos || !ParseAddressSet(v, one)) return false;
    out = *one.begin();
    return true;
}

// The callbacks keep a reference to `o` and write to it when they run, so the options object has
// to outlive the group. Flags without a value return the assignment itself, which sets the field
// and reports success in one expression.
OptionGroup HandshakeOptions(HandshakeSim::Options& o) {
    return {
        "QZ6/QZ8 (handshake firmware)",
        {
            {"--wrong-marker", "", "answer the connect request with a text that is not the marker",
             [&o](const std::string&) { return o.WrongMarker = true; }},
            {"--bad-version-checksum", "N|always",
             "the first N version replies (or all) carry a wrong checksum",
             [&o](const std::string& v) {
                 // kAlways is -1, a value the decimal form cannot produce because its range starts
                 // at 0. So "always" needs its own branch, and 0 still means that no reply is
                 // spoiled.
                 if (v == "always") {
                     o.BadVersionChecksum = HandshakeSim::kAlways;
                     return true;
                 }
                 const auto n = ParseDecimal(v, 0, 1'000'000);
                 if (n) o.BadVersionChecksum = static_cast<int>(*n);
                 return n.has_value();
             }},
            {"--refuse-clear", "CAN|ESC", "refuse the clear frame with 0x18 or 0x1B",
             [&o](const std::string& v) {
                 const auto b = RefusalByte(v);
                 if (b) o.RefuseClear = *b;
                 return b.has_value();
             }},
            {"--refuse-write", "CAN|ESC[:N]",
             "refuse write frame N (default 1, re-sends not counted) with 0x18 or 0x1B",
             [&o](const std::string& v) {
                 // "ESC:3" gives the parts "ESC" and "3": write frame 3 is refused with 0x1B. With
                 // "ESC" alone RefuseWriteAt is not touched and stays at 1 unless an earlier
                 // option changed it.
                 const auto parts = Split(v, ':');
                 if (parts.size() > 2) return false;
                 const auto b = RefusalByte(parts[0]);
                 if (!b) return false;
                 o.RefuseWrite = *b;
                 if (parts.size() == 2) {
                     const auto n = ParseDecimal(parts[1], 1, 1'000'000);
                     if (!n) return false;
                     o.RefuseWriteAt = static_cast<int>(*n);
                 }
                 return true;
             }},
            {"--lose-answer", "FRAME[:N[:TIMES]]",
             "the answer to the N-th FRAME (default 1) and TIMES-1 after it is lost;\n"
             "FRAME: connect, version, poll, clear, write, end",
             [&o](const std::string& v) {
                 const auto parts = Split(v, ':');
                 if (parts.size() > 3) return false;
                 const auto frame = HandshakeFrameNamed(parts[0]);
                 if (!frame) return false;
                 // Built up locally and stored at the end, so a bad N or TIMES does not leave half
                 // an option behind. "write:2:3" loses the answers to write receptions 2, 3 and 4;
                 // the frames themselves are still carried out.
                 HandshakeSim::LostAnswer lost;
                 lost.frame = *frame;
                 if (parts.size() >= 2) {
                     const auto n = ParseDecimal(parts[1], 1, 1'000'000);
                     if (!n) return false;
                     lost.occurrence = static_cast<int>(*n);
                 }
                 if (parts.size() == 3) {
                     const auto n = ParseDecimal(parts[2], 1, 1'000'000);
                     if (!n) return false;
                     lost.times = static_cast<int>(*n);
                 }
                 o.LoseAnswer = lost;
                 return true;
             }},
            {"--odd-answer", "FRAME[:N]:BYTE",
             "answer the N-th FRAME (default 1) with BYTE alone (hexadecimal)",
             [&o](const std::string& v) {
                 const auto parts = Split(v, ':');
                 // BYTE is the last part in both forms, and N stands in the middle only when there
                 // are three. "clear:55" answers the first clear frame with 0x55, "clear:2:55" the
                 // second. A single part has no byte and is refused.
                 if (parts.size() < 2 || parts.size() > 3) return false;
                 const auto frame = HandshakeFrameNamed(parts[0]);
                 const auto byte = ParseByte(parts.back());
                 if (!frame || !byte) return false;
                 HandshakeSim::OddAnswer odd;
                 odd.frame = *frame;
                 odd.byte = *byte;
                 if (parts.size() == 3) {
                     const auto n = ParseDecimal(parts[1], 1, 1'000'000);
                     if (!n) return false;
                     odd.occurrence = static_cast<int>(*n);
                 }
                 o.UnexpectedAnswer = odd;
                 return true;
             }},
            {"--stray-before-marker", "HEX", "bytes sent in front of the reply marker (\"51 5A\")",
             [&o](const std::string& v) {
                 const auto bytes = ParseByteList(v);
                 if (bytes) o.StrayBeforeMarker = *bytes;
                 return bytes.has_value();
             }},
            {"--split-marker", "N[:MS]",
             "send the first N bytes of the connect answer, the rest MS (default " +
                 std::to_string(HandshakeSim::Options{}.SplitGapMs) + ") later",
             [&o](const std::string& v) {
                 // "2:300" sends two bytes at once and the rest 300 ms later. Without MS the gap
                 // keeps its current value, and N = 0 sends the answer whole.
                 const auto parts = Split(v, ':');
                 if (parts.size() > 2) return false;
                 const auto n = ParseDecimal(parts[0], 0, 1000);
                 if (!n) return false;
                 o.SplitMarkerAfter = static_cast<std::size_t>(*n);
                 return parts.size() == 1 || SetMs(o.SplitGapMs, parts[1]);
             }},
            {"--clear-busy", "MS",
             "time to clear the system area before the answer (default " +
                 std::to_string(kDefaultClearBusyMs) + ")",
             [&o](const std::string& v) { return SetMs(o.ClearBusyMs, v); }},
            {"--write-busy", "MS",
             "time to store one write frame before the answer (default " +
                 std::to_string(kDefaultWriteBusyMs) + ")",
             [&o](const std::string& v) { return SetMs(o.WriteBusyMs, v); }},
            {"--initial-value", "BYTE",
             "memory contents before any clear (default " +
                 Hex(HandshakeSim::Options{}.InitialValue) + ")",
             [&o](const std::string& v) {
                 const auto b = ParseByte(v);
                 if (b) o.InitialValue = *b;
                 return b.has_value();
             }},
            {"--blank-value", "BYTE",
             "what a clear leaves (default " + Hex(HandshakeSim::Options{}.BlankValue) + ")",
             [&o](const std::string& v) {
                 const auto b = ParseByte(v);
                 if (b) o.BlankValue = *b;
                 return b.has_value();
             }},
        },
        {"QZ6", "QZ8"},
    };
}

// Options that every controller takes.
OptionGroup CommonOptions(ControllerSetup& s) {
    // These options write to the settings of both firmwares where both have a counterpart, because
    // the series may come later on the command line. MakeController then uses only the half that
    // belongs to the chosen series.
    return {
        "Every controller",
        {
            {"--never-answer", "", "stay silent whatever arrives",
             [&s](const std::string&) { return s.Handshake.NeverAnswer = s.Boot.NoAnswer = true; }},
            {"--version-high", "N",
             "highest hardware version the controller reports (decimal; default 1 for "
             "QZ1/QZ2/QZ4, " +
                 std::to_string(HandshakeSim::Options{}.VersionHigh) + " for QZ6/QZ8)",
             [&s](const std::string& v) {
                 // Parsed into a local first because the setup holds an optional. Leaving that
                 // empty is how MakeController knows the option was not given and falls back to
                 // the default of the series, 1 for the boot firmware and 5 for the handshake
                 // firmware.
                 std::uint8_t n = 0;
                 if (!SetVersion(n, v)) return false;
                 s.VersionHigh = n;
                 return true;
             }},
            {"--version-low", "N",
             "lowest hardware version the controller reports (default 1 for QZ1/QZ2/QZ4, " +
                 std::to_string(HandshakeSim::Options{}.VersionLow) + " for QZ6/QZ8)",
             [&s](const std::string& v) {
                 std::uint8_t n = 0;
                 if (!SetVersion(n, v)) return false;
                 s.VersionLow = n;
                 return true;
             }},
            {"--reply-delay", "MS", "turn-around time before every answer (default 0)",
             [&s](const std::string& v) {
                 // Both calls parse the same text against the same range, so they succeed or fail
                 // together and the two firmwares cannot end up with different delays.
                 return SetMs(s.Handshake.ReplyDelayMs, v) && SetMs(s.Boot.TurnaroundMs, v);
             }},
            {"--duplicate-reply", "WHAT[:N[:EVERY]]",
             "send the reply to the N-th WHAT (default 1, re-sends counted) twice, and with "
             "EVERY also every EVERY-th after it; WHAT: QZ1/QZ2/QZ4 connect, status, page, lockbit "
             "or a command byte "
             "(hexadecimal); QZ6/QZ8 version, poll, clear, write, end",
             [&s](const std::string& v) { return ParseRepliesOf(v, s.DuplicateReply); }},
            {"--duplicate-gap", "MS",
             "with --duplicate-reply: the copy leaves MS after the reply (default 0, right "
             "behind it); later replies wait behind it",
             [&s](const std::string& v) {
                 return SetMs(s.Handshake.DuplicateGapMs, v) && SetMs(s.Boot.DuplicateGapMs, v);
             }},
            {"--hold-reply", "WHAT[:N[:EVERY]]",
             "hold the reply to the N-th WHAT back until WHAT arrives again (the tool's "
             "re-send), then send it ahead of the answer to that; N, EVERY and WHAT as for "
             "--duplicate-reply",
             [&s](const std::string& v) { return ParseRepliesOf(v, s.HoldReply); }},
            {"--usb-latency", "MS[:BYTES]",
             "replies reach the tool as through a USB adapter with this latency timer (1, 16): "
             "in packets of BYTES (default " +
                 std::to_string(ControllerSetup{}.UsbPacketBytes) +
                 "), each held until full or MS after its first byte (default 0, none)",
             [&s](const std::string& v) {
                 const auto parts = Split(v, ':');
                 // "16:62" means a 16 ms timer and packets of 62 bytes; "16" alone leaves the
                 // packet size as it is. A packet holds at least one byte, so 0 is refused.
                 // MakeController does not pass these two values to the simulator.
                 if (parts.size() > 2 || !SetMs(s.UsbLatencyMs, parts[0])) return false;
                 if (parts.size() == 1) return true;
                 const auto n = ParseDecimal(parts[1], 1, 4096);
                 if (n) s.UsbPacketBytes = static_cast<std::size_t>(*n);
                 return n.has_value();
             }},
        },
    };
}

OptionGroup BootOptions(ControllerSetup& s) {
    // Callbacks that capture `o` by reference refer to s.Boot itself, not to this local name, so
    // they stay usable after the function returns for as long as the setup lives. Settings that
    // the simulator takes through calls after construction, such as the ID code, flash image and
    // dropped replies, go to `s` instead.
    BootSimOptions& o = s.Boot;
    return {
        "QZ1/QZ2/QZ4 (boot firmware)",
        {
            {"--id-code", "HEX",
             "the ID code in flash, 14 hexadecimal digits, code byte 1 first (default blank, "
             "FF x 7)",
             [&s](const std::string& v) {
                 const auto bytes = ParseByteList(v);
                 // Exactly seven bytes are required because the copy below fills the code array
                 // from the first element on. A shorter list would leave zeros in it, a longer one
                 // would run past its end.
                 if (!bytes || bytes->size() != 7) return false;
                 BootSim::Code code{};
                 std::copy(bytes->begin(), bytes->end(), code.begin());
                 s.IdCode = code;
                 return true;
             }},
            {"--identity", "HEX",
             "the eight identity bytes, 16 hexadecimal digits (default "
             "1122334455667788)",
             [&s](const std::string& v) {
                 const auto bytes = ParseByteList(v);
                 // The length check guards the copy in the same way, here for eight bytes.
                 if (!bytes || bytes->size() != 8) return false;
                 BootSim::Identity id{};
                 std::copy(bytes->begin(), bytes->end(), id.begin());
                 s.Identity = id;
                 return true;
             }},
            {"--load-flash", "FILE",
             "start with the flash that --dump-flash wrote to FILE (1 MiB from address 0), "
             "so that a controller keeps its flash across runs; the options below go on top",
             [&s](const std::string& v) {
                 // Binary mode keeps the bytes unchanged on platforms that translate line ends,
                 // and the stream buffer iterators do not skip white space as formatted input
                 // would.
                 std::ifstream in(v, std::ios::binary);
                 std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                                 std::istreambuf_iterator<char>());
                 // The iterators read the buffer directly and do not set the stream's end-of-file
                 // state, so `!in` here still tells that the file could not be opened. An image of
                 // another size is refused, not padded or cut.
                 if (!in || bytes.size() != BootSim::kFlashSize) return false;
                 s.Flash = std::move(bytes);
                 return true;
             }},
            {"--sync-run", "N",
             "0x00 bytes in a row needed before 0xB0 is answered (default " +
                 std::to_string(BootSimOptions{}.SyncRunNeeded) + ")",
             [&o](const std::string& v) {
                 const auto n = ParseDecimal(v, 0, 1'000'000);
                 if (n) o.SyncRunNeeded = static_cast<int>(*n);
                 return n.has_value();
             }},
            {"--refuse-blank-code", "", "refuse the blank ID code whatever is stored",
             [&o](const std::string&) { return o.RefuseBlankCode = true; }},
            {"--refuse-every-code", "", "refuse every ID code",
             [&o](const std::string&) { return o.RefuseEveryCode = true; }},
            {"--locked-blocks", "N,N,...", "blocks whose lock bit is set at power-on",
             [&o](const std::string& v) { return ParseNumberSet(v, o.LockedBlocks); }},
            {"--stuck-locked-blocks", "N,N,...", "locked blocks that 0x75 does not unlock",
             [&o](const std::string& v) { return ParseNumberSet(v, o.StuckLockedBlocks); }},
            {"--fail-erase-blocks", "N,N,...", "blocks whose erase fails",
             [&o](const std::string& v) { return ParseNumberSet(v, o.FailEraseBlocks); }},
            {"--fail-program-pages", "HEX,HEX,...",
             "page addresses whose programming fails (\"F000,1F200\")",
             [&o](const std::string& v) { return ParseAddressSet(v, o.FailProgramPages); }},
            {"--silent-from-command", "BYTE",
             "from the first command BYTE on (hexadecimal), nothing is answered",
             [&o](const std::string& v) {
                 const auto b = ParseByte(v);
                 if (b) o.SilentFromCommand = *b;
                 return b.has_value();
             }},
            {"--page-read-length", "N", "page reads answer N bytes instead of 256",
             [&o](const std::string& v) {
                 // The range reaches below and above the normal 256 bytes, so short, overlong and
                 // empty replies can be produced.
                 const auto n = ParseDecimal(v, 0, 4096);
                 if (n) o.PageReadReplyLength = static_cast<std::size_t>(*n);
                 return n.has_value();
             }},
            {"--full-page-reads-first", "N",
             "with --page-read-length: the first N page reads are still answered in full",
             [&o](const std::string& v) {
                 const auto n = ParseDecimal(v, 0, 1'000'000);
                 if (n) o.FullPageReadsFirst = static_cast<int>(*n);
                 return n.has_value();
             }},
            {"--wrong-rate-echo", "BYTE", "rate commands echo BYTE (hexadecimal) and keep the rate",
             [&o](const std::string& v) {
                 const auto b = ParseByte(v);
                 if (b) o.WrongRateEcho = *b;
                 return b.has_value();
             }},
            {"--ignore-115200", "",
             "0xB4 is no command to this firmware: no echo, the rate stays (0xB0 9600, 0xB1 "
             "19200, 0xB2 38400, 0xB3 57600 and 0xB4 115200 are otherwise echoed at the old rate, "
             "then hold)",
             [&o](const std::string&) { return o.Ignores115200 = true; }},
            {"--page-read-latency", "MS",
             "page-read replies start MS later than other replies (default 0)",
             [&o](const std::string& v) { return SetMs(o.PageReadLatencyMs, v); }},
            {"--wait-while-busy", "",
             "while the flash is busy nothing is read: the first byte waits in the receiver (a "
             "status read is answered ready once the flash is), bytes behind it are lost; by "
             "default a status read is answered at once, busy",
             [&o](const std::string&) { return o.WaitWhileBusy = true; }},
            {"--corrupt-byte", "HEX",
             "the flash stores the byte programmed at address HEX with bit 0 flipped, without a "
             "failure bit",
             [&o](const std::string& v) { return ParseAddress(v, o.CorruptByteAt); }},
            {"--corrupt-page", "HEX",
             "the same for the first byte of page HEX programmed to anything but FF (its first "
             "byte when none is)",
             [&o](const std::string& v) { return ParseAddress(v, o.CorruptPage); }},
            {"--erase-busy", "MS",
             "status reads busy this long after a block erase, whatever its size (default " +
                 std::to_string(kDefaultEraseBusyMs) + ", or that of --timing)",
             [&o](const std::string& v) {
                 // One time is meant to hold for blocks of any size, so the times kept per size
                 // are dropped before the single value is set. This needs a --timing profile to
                 // have been applied earlier.
                 o.EraseBusyBySize.clear();
                 return SetMs(o.EraseBusyMs, v);
             }},
            {"--program-busy", "MS",
             "status reads busy this long after a page program (default " +
                 std::to_string(kDefaultProgramBusyMs) + ", or that of --timing)",
             [&o](const std::string& v) { return SetMs(o.ProgramBusyMs, v); }},
            {"--busy-reads-after", "N", "and busy for N status reads after each erase or program",
             [&o](const std::string& v) {
                 const auto n = ParseDecimal(v, 0, 1'000'000);
                 if (n) o.BusyReadsAfterOperation = static_cast<int>(*n);
                 return n.has_value();
             }},
            {"--busy-status-reads", "N", "the first N status reads answer busy",
             [&s](const std::string& v) {
                 const auto n = ParseDecimal(v, 0, 1'000'000);
                 if (n) s.BusyStatusReads = static_cast<int>(*n);
                 return n.has_value();
             }},
            {"--drop-replies", "BYTE:N",
             "the answers to the next N commands BYTE (hexadecimal) are lost; may repeat",
             [&s](const std::string& v) {
                 const auto parts = Split(v, ':');
                 if (parts.size() != 2) return false;
                 const auto b = ParseByte(parts[0]);
                 const auto n = ParseDecimal(parts[1], 1, 1'000'000);
                 if (!b || !n) return false;
                 // Appended, not replaced, which is what lets the option repeat: "70:2" followed
                 // by "FF:1" leaves two entries, which MakeController hands to the simulator in
                 // that order.
                 s.DroppedReplies.emplace_back(*b, static_cast<int>(*n));
                 return true;
             }},
        },
        {"QZ1", "QZ2", "QZ4"},
    };
}

// The flash's busy times as a profile; applied before the boot firmware's options, so that
// --erase-busy and --program-busy given beside it win.
OptionGroup FlashTimingOptions(ControllerSetup& s) {
    return {
        "QZ1/QZ2/QZ4 flash timing",
        {
            {"--timing", "fast|typical|worst",
             "busy times of the flash: fast (default) 20 ms per block erase and 2 ms per page; "
             "typical 300 ms per block of up to 8 KiB, 500 ms up to 32 KiB, 800 ms up to 64 KiB "
             "and 5 ms per page; worst 4 s per block and 50 ms per page",
             [&s](const std::string& v) {
                 // An unknown profile name changes nothing in the setup and is reported as
                 // refused.
                 const std::optional<FlashTiming> timing = FlashTimingNamed(v);
                 if (timing) ApplyFlashTiming(s.Boot, *timing);
                 return timing.has_value();
             }},
        },
        {"QZ1", "QZ2", "QZ4"},
    };
}

bool ResolveBootReplies(const std::optional<ControllerSetup::RepliesOf>& given,
                        std::optional<BootSimOptions::RepliesOf>& out, std::string& error) {
    // An option that was not given counts as success and leaves `out` alone. Only a name that was
    // given and cannot be resolved fills `error`, with the text as the user typed it.
    if (!given) return true;
    const auto command = BootCommandNamed(given->What);
    if (!command) {
        error = "'" + given->What + "' is no reply of the boot firmware";
        return false;
    }
    out = BootSimOptions::RepliesOf{*command, given->Pick};
    return true;
}

bool ResolveHandshakeReplies(const std::optional<ControllerSetup::RepliesOf>& given,
                             std::optional<HandshakeSim::AnswersOf>& out, std::string& error) {
    if (!given) return true;
    const auto frame = HandshakeFrameNamed(given->What);
    // The connect answer is excluded although its name is known, because doubling and holding are
    // defined for command frames and the end byte only. "status", valid for a QZ4, fails here as
    // an unknown name.
    if (!frame || *frame == HandshakeSim::Frame::ConnectRequest) {
        error = "'" + given->What + "' is no reply of the handshake firmware";
        return false;
    }
    out = HandshakeSim::AnswersOf{*frame, given->Pick};
    return true;
}

}  // namespace

// Runs before any option callback, so the options overwrite these values. HandshakeSim::Options
// has 0 for both of its busy times; a setup made here starts with the tool's defaults instead.
ControllerSetup::ControllerSetup() {
    Handshake.ClearBusyMs = kDefaultClearBusyMs;
    Handshake.WriteBusyMs = kDefaultWriteBusyMs;
    Boot.EraseBusyMs = kDefaultEraseBusyMs;
    Boot.ProgramBusyMs = kDefaultProgramBusyMs;
}

std::vector<OptionGroup> ControllerOptions(ControllerSetup& setup) {
    // The order of the groups matters: timing comes before the boot options so that a single busy
    // time can override the profile. The groups refer to `setup`, which has to stay at its address
    // until the last callback has run.
    return {CommonOptions(setup), FlashTimingOptions(setup), BootOptions(setup),
            HandshakeOptions(setup.Handshake)};
}

std::optional<RunningController> MakeController(const ControllerSetup& setup, std::string& error) {
    // Upper case makes "qz6" and "QZ6" the same series.
    const std::string series = Upper(setup.Series);
    if (series == "QZ1" || series == "QZ2" || series == "QZ4") {
        // The third character is the digit: '4' - '0' gives 4 for "QZ4". The comparison above
        // guarantees that it exists and is 1, 2 or 4.
        const auto code = static_cast<std::uint8_t>(series[2] - '0');
        RunningController c;
        // Replies are paced by the line between tool and simulator, not by the controller.
        BootSimOptions options = setup.Boot;
        options.LineTiming = false;
        // The controller is owned by the unique pointer; the other members look at it.
        BootSim* raw = new BootSim(code, options);
        // Ownership passes on at once, so the early return below frees the simulator with `c`. The
        // functions attached later copy the raw pointer; moving the unique pointer does not move
        // the simulator, so they remain valid until it is destroyed.
        c.Controller.reset(raw);
        // The image is loaded before the ID code is set, so that a code given with --id-code goes
        // on top of the one in the image. In the other order the image would overwrite it.
        if (setup.Flash) raw->FillFlash(0, *setup.Flash);
        if (setup.IdCode) raw->SetIdCode(*setup.IdCode);
        if (setup.Identity) raw->SetIdentity(*setup.Identity);
        // If only one end of the range is given, the other becomes 1: a high version of 3 alone
        // gives the range 1 to 3. With neither, the simulator keeps its own values.
        if (setup.VersionHigh || setup.VersionLow)
            raw->SetVersion(setup.VersionHigh.value_or(1), setup.VersionLow.value_or(1));
        if (setup.BusyStatusReads > 0) raw->ScriptBusyReads(setup.BusyStatusReads);
        // The resolved picks are written straight into the options of the simulator, which already
        // exists. The second call is skipped when the first fails, so `error` describes the first
        // bad name.
        if (!ResolveBootReplies(setup.DuplicateReply, raw->Options().DuplicateReply, error) ||
            !ResolveBootReplies(setup.HoldReply, raw->Options().HoldReply, error))
            return std::nullopt;
        for (const auto& [command, count] : setup.DroppedReplies) raw->DropReplies(command, count);
        c.Parity = 'N';
        c.Memory = [raw] { return raw->Flash(); };
        c.PowerCycle = [raw] { raw->PowerCycle(); };
        c.TakeNotes = [raw] { return raw->TakeNotes(); };
        // The text is put together when the function is called, so it shows the counters of that
        // moment and not those at construction.
        c.Summary = [raw] {
            std::string erased;
            for (int b : raw->ErasedBlocks()) {
                // The comma goes in front of each entry but the first, giving "3,5,7"; with no
                // block erased the summary shows "[]".
                if (!erased.empty()) erased += ',';
                erased += std::to_string(b);
            }
            return "line " + raw->Line().ToString() + ", ID " +
                   (raw->IdAccepted() ? "accepted" : "not accepted") + ", blocks erased [" +
                   erased + "], pages programmed " + std::to_string(raw->ProgrammedPages().size()) +
                   ", status reads " + std::to_string(raw->StatusReads()) + " (busy " +
                   std::to_string(raw->BusyStatusReads()) + ", while programming " +
                   std::to_string(raw->StatusReadsWhileProgramming()) + ")";
        };
        return c;
    }
    if (IsHandshakeSeries(series)) {
        RunningController c;
        // A copy is changed from here on, so the setup stays as the user gave it and can be used
        // to make another controller.
        HandshakeSim::Options options = setup.Handshake;
        if (setup.VersionHigh) options.VersionHigh = *setup.VersionHigh;
        if (setup.VersionLow) options.VersionLow = *setup.VersionLow;
        // Resolved before the simulator is built because the constructor takes the finished
        // options; a bad name therefore returns before anything is allocated.
        if (!ResolveHandshakeReplies(setup.DuplicateReply, options.DuplicateAnswer, error) ||
            !ResolveHandshakeReplies(setup.HoldReply, options.HoldAnswer, error))
            return std::nullopt;
        // The controller is owned by the unique pointer; the other members look at it.
        HandshakeSim* raw = new HandshakeSim(options);
        c.Controller.reset(raw);
        // Even parity matches the line settings at which HandshakeSim listens; at other settings
        // it counts the bytes as garbage.
        c.Parity = 'E';
        // The lambda returns by value although Memory() returns a reference, so the caller gets a
        // snapshot that later writes do not change.
        c.Memory = [raw] { return raw->Memory(); };
        c.Summary = [raw] {
            return "writes stored " + std::to_string(raw->StoredWrites()) + " (repeated " +
                   std::to_string(raw->RepeatedWrites()) + "), bad checksums " +
                   std::to_string(raw->BadChecksums()) + ", misplaced writes " +
                   std::to_string(raw->MisplacedWrites()) + ", garbage bytes " +
                   std::to_string(raw->GarbageBytes()) +
                   (raw->EndReached() ? ", end byte answered" : "");
        };
        // PowerCycle and TakeNotes are filled in only for the boot firmware and stay at their
        // defaults here.
        return c;
    }
    // The message quotes the series as typed, not in upper case, and an empty one gets its own
    // text, so a forgotten option is told apart from a wrong name such as "qz3".
    error = setup.Series.empty() ? "--series is missing" : "unknown series '" + setup.Series + "'";
    return std::nullopt;
}

}  // namespace qz::sim
