/*
 * Plays the controller's side of a serial download, keeping a memory image that can be inspected
 * afterwards. Received bytes collect in one buffer, which the parser cuts into connect requests,
 * end bytes and checksummed command frames. Handlers change the image and build the reply, which
 * then waits in an output queue until its due time. A connect request must come first, then a
 * clear that fixes the area, then writes in ascending order within it. Received frames are logged
 * by kind, and their counts decide which answers the configured faults lose, alter, hold or
 * double.
 */
#include "HandshakeSim.h"

#include <algorithm>

#include "handshake/HandshakeConstants.h"

namespace qz::sim {

namespace {
// The controller's own view of the line: the bytes its firmware is built for.
constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kCmdReadVersion = 0x41;
constexpr std::uint8_t kCmdClear = 0x43;
constexpr std::uint8_t kCmdPoll = 0x46;
constexpr std::uint8_t kCmdWrite = 0x57;
constexpr std::size_t kWriteData = 128;
constexpr std::size_t kWriteDataAt = 6;
constexpr std::size_t kVersionReplyLength = 34;

const LineSettings kListenLine{57600, 'E', 8, 1};

// Length of the whole frame, from the leading Soh to the checksum. A clear takes 1 + 1 + 4 + 4 + 1
// = 11 bytes, a write 6 + 128 + 1 = 135. Zero marks an unknown command, which the parser relies on
// to skip it.
std::size_t CommandFrameLength(std::uint8_t command) {
    switch (command) {
        case kCmdReadVersion:
        case kCmdPoll:
            return 3;
        case kCmdClear:
            return 11;
        case kCmdWrite:
            return 6 + kWriteData + 1;
        default:
            return 0;
    }
}

// Reads four bytes, lowest first: 00 80 00 00 gives 0x8000. Each byte is widened to unsigned
// before the shift, because a top byte of 0x80 or more would otherwise be shifted into the sign
// bit of an int. The caller must pass a frame that reaches at + 3.
std::uint32_t Le32(const Bytes& frame, std::size_t at) {
    return static_cast<std::uint32_t>(frame[at]) | static_cast<std::uint32_t>(frame[at + 1]) << 8 |
           static_cast<std::uint32_t>(frame[at + 2]) << 16 |
           static_cast<std::uint32_t>(frame[at + 3]) << 24;
}

// Sum of every byte after the leading Soh and before the checksum.
std::uint8_t FrameSum(const Bytes& frame) {
    // A poll frame is 01 46 46: the leading 01 is left out, so the sum is the command byte alone.
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) sum += frame[i];
    return static_cast<std::uint8_t>(sum & 0xFF);
}

// The default stands for the poll command, since the parser only passes on commands that have a
// known length.
HandshakeSim::Frame FrameOfCommand(std::uint8_t command) {
    switch (command) {
        case kCmdReadVersion:
            return HandshakeSim::Frame::ReadVersion;
        case kCmdClear:
            return HandshakeSim::Frame::Clear;
        case kCmdWrite:
            return HandshakeSim::Frame::Write;
        default:
            return HandshakeSim::Frame::Poll;
    }
}

// True for `times` receptions in a row, starting with number `occurrence`: 2 and 3 cover counts 2,
// 3 and 4. A zero or negative `times` covers none.
bool Covers(int occurrence, int times, int count) {
    return count >= occurrence && count < occurrence + std::max(times, 0);
}
}  // namespace

HandshakeSim::HandshakeSim() : HandshakeSim(Options{}) {}

// The fill value is read from the member because `opts` has been moved from by then, so `options`
// must stay declared ahead of `memory_`.
HandshakeSim::HandshakeSim(Options opts)
    : options(std::move(opts)), memory_(kDefaultMemorySize, options.InitialValue) {}

void HandshakeSim::Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) {
    if (options.NeverAnswer || data.empty()) return;
    if (!(line == kListenLine)) {
        // Framing and parity errors at the wrong rate: nothing of it is a byte the firmware
        // can use, and it spoils any frame begun before.
        garbageBytes_ += data.size();
        input_.clear();
        return;
    }
    // A partial frame followed by a pause longer than kFrameGapMs is abandoned, so its remains
    // cannot swallow the start of the next frame.
    if (!input_.empty() && nowMs - lastInputMs_ > kFrameGapMs) input_.clear();
    lastInputMs_ = nowMs;
    input_.insert(input_.end(), data.begin(), data.end());
    Parse(nowMs);
}

Bytes HandshakeSim::Transmit(std::int64_t nowMs) {
    Bytes out;
    // Only the front entry's time is checked. Answers therefore leave in the order they were
    // queued, and one that is due early still waits behind a later one ahead of it.
    while (!output_.empty() && output_.front().dueMs <= nowMs) {
        out.insert(out.end(), output_.front().bytes.begin(), output_.front().bytes.end());
        output_.pop_front();
    }
    return out;
}

std::optional<std::int64_t> HandshakeSim::NextTransmitMs() const {
    if (output_.empty()) return std::nullopt;
    return output_.front().dueMs;
}

// Consumes the buffer from the front until it is empty or holds only the beginning of something,
// which stays for the next Receive. Command frames are removed whole, so data bytes that look like
// an end byte or a connect request are not acted on.
void HandshakeSim::Parse(std::int64_t nowMs) {
    const std::string_view request = handshake::kConnectRequest;
    while (!input_.empty()) {
        const std::uint8_t first = input_.front();
        if (first == static_cast<std::uint8_t>(request.front())) {
            const std::size_t have = std::min(input_.size(), request.size());
            // Compares only as many bytes as have arrived. A mismatch drops one byte and rescans,
            // so a request that starts inside a broken one is still found; a match that is too
            // short waits for more input.
            if (!std::equal(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(have),
                            request.begin())) {
                input_.erase(input_.begin());
                continue;
            }
            if (have < request.size()) return;
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(have));
            HandleConnectRequest(nowMs);
            continue;
        }
        if (!connected_) {
            // Until the tool has knocked, nothing else on the line is meant for this controller.
            input_.erase(input_.begin());
            continue;
        }
        if (first == kEot) {
            input_.erase(input_.begin());
            receptions_.push_back({Frame::End, nowMs});
            // Stays in download mode: a re-sent end byte, after a lost answer, is answered too.
            endReached_ = true;
            Answer(Frame::End, Bytes{kEot}, nowMs);
            continue;
        }
        if (first != kSoh) {
            input_.erase(input_.begin());
            continue;
        }
        if (input_.size() < 2) return;
        const std::size_t length = CommandFrameLength(input_[1]);
        if (length == 0) {
            // Drops just the Soh, not the byte behind it, which may itself begin a valid frame.
            input_.erase(input_.begin());
            continue;
        }
        if (input_.size() < length) return;
        Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
        HandleCommand(frame, nowMs);
    }
}

void HandshakeSim::HandleConnectRequest(std::int64_t nowMs) {
    receptions_.push_back({Frame::ConnectRequest, nowMs});
    // Still putting the previous answer on the line: the knock goes unanswered.
    for (const Pending& p : output_)
        if (p.connectAnswer) return;

    connected_ = true;
    endReached_ = false;
    Bytes answer = options.StrayBeforeMarker;
    std::string marker(handshake::kReplyMarker);
    // The replacement differs from the real last character whatever that is.
    if (options.WrongMarker) marker.back() = marker.back() == '#' ? '*' : '#';
    answer.insert(answer.end(), marker.begin(), marker.end());

    const std::int64_t due = std::max(nowMs, busyUntilMs_) + options.ReplyDelayMs;
    const std::size_t split = std::min(options.SplitMarkerAfter, answer.size());
    // A split at 0 or at the full length would leave one piece empty, so the answer goes out
    // whole.
    if (split == 0 || split == answer.size()) {
        output_.push_back({due, std::move(answer), true});
        return;
    }
    output_.push_back(
        {due, Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(split)), true});
    output_.push_back({due + options.SplitGapMs,
                       Bytes(answer.begin() + static_cast<std::ptrdiff_t>(split), answer.end()),
                       true});
}

void HandshakeSim::HandleCommand(const Bytes& frame, std::int64_t nowMs) {
    // A damaged frame gets no answer and is not logged, so it does not advance the counts that the
    // faults go by.
    if (FrameSum(frame) != frame.back()) {
        ++badChecksums_;
        return;
    }
    const Frame kind = FrameOfCommand(frame[1]);
    // Must come before Answer, which counts the current frame too: the first of a kind has count
    // 1.
    receptions_.push_back({kind, nowMs});
    switch (kind) {
        case Frame::ReadVersion:
            Answer(kind, VersionReply(), nowMs);
            break;
        case Frame::Poll:
            Answer(kind, Bytes{kAck}, nowMs);
            break;
        case Frame::Clear: {
            Bytes reply = HandleClear(frame);
            Answer(kind, std::move(reply), nowMs, options.ClearBusyMs);
            break;
        }
        case Frame::Write: {
            Bytes reply = HandleWrite(frame);
            if (reply.front() != kAck) refusedWrites_.push_back(Le32(frame, 2));
            Answer(kind, std::move(reply), nowMs, options.WriteBusyMs);
            break;
        }
        case Frame::ConnectRequest:
        case Frame::End:
            break;
    }
}

Bytes HandshakeSim::VersionReply() {
    ++versionReplies_;
    Bytes reply(kVersionReplyLength, 0x20);
    reply[0] = kSoh;
    reply[1] = options.VersionHigh;
    reply[2] = options.VersionLow;
    constexpr std::string_view kModel = "QZ6/QZ8 SYSTEM LOADER";
    std::copy(kModel.begin(), kModel.end(), reply.begin() + 3);
    // The checksum position is outside the sum, so its old content does not matter. The fault
    // below adds one, and thereby always yields a wrong value, even when 0xFF wraps to 0x00.
    reply[kVersionReplyLength - 1] = FrameSum(reply);
    if (options.BadVersionChecksum == kAlways || versionReplies_ <= options.BadVersionChecksum)
        reply[kVersionReplyLength - 1] = static_cast<std::uint8_t>(reply.back() + 1);
    return reply;
}

// `end` is the address just past the last byte needed. The image only grows, and new bytes get the
// initial value, not the blank value of a clear.
bool HandshakeSim::EnsureMemory(std::uint64_t end) {
    if (end > kMaxMemorySize) return false;
    if (end > memory_.size()) memory_.resize(static_cast<std::size_t>(end), options.InitialValue);
    return true;
}

Bytes HandshakeSim::HandleClear(const Bytes& frame) {
    if (options.RefuseClear != 0) return Bytes{options.RefuseClear};
    const std::uint32_t address = Le32(frame, 2);
    const std::uint32_t length = Le32(frame, 6);
    // The sum is made in 64 bits, so address 0xFFFFFF00 with length 0x200 gives 0x100000100 and
    // not a small wrapped address. A refusal leaves an earlier clear and its write position in
    // force.
    if (length == 0 || !EnsureMemory(static_cast<std::uint64_t>(address) + length))
        return Bytes{kCan};
    std::fill_n(memory_.begin() + address, length, options.BlankValue);
    cleared_ = true;
    clearAddress_ = address;
    clearLength_ = length;
    // Writing restarts at the beginning of the new area, and forgetting the last write keeps an
    // old address from passing as a repeat.
    nextWriteAddress_ = address;
    lastWriteAddress_.reset();
    return Bytes{kAck};
}

Bytes HandshakeSim::HandleWrite(const Bytes& frame) {
    const std::uint32_t address = Le32(frame, 2);
    // The address stored last is accepted again, because the sender repeats a write whose answer
    // was lost. Any other address must continue exactly where the last write ended.
    const bool repeat = lastWriteAddress_ && address == *lastWriteAddress_;
    if (!cleared_ || (!repeat && address != nextWriteAddress_)) {
        ++misplacedWrites_;
        return Bytes{kCan};
    }
    const std::uint64_t areaEnd = static_cast<std::uint64_t>(clearAddress_) + clearLength_;
    // Once the area is full, the next expected address equals its end, and a write there is
    // refused. The check also keeps the subtraction below from going negative.
    if (address >= areaEnd) {
        ++misplacedWrites_;
        return Bytes{kCan};
    }
    if (!repeat) {
        ++newWrites_;
        // The count moves on although nothing is stored, so the same address sent again is a new
        // write with the next number and gets through.
        if (options.RefuseWrite != 0 && newWrites_ == options.RefuseWriteAt)
            return Bytes{options.RefuseWrite};
    }

    // The last frame of the area carries only the area's remaining bytes; the fill behind them is
    // not part of the image.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWriteData, areaEnd - address));
    Bytes data(frame.begin() + kWriteDataAt,
               frame.begin() + static_cast<std::ptrdiff_t>(kWriteDataAt + count));
    // Data arrives with the bytes of each pair exchanged: 11 22 33 44 is stored as 22 11 44 33.
    // With an odd count the last byte keeps its place.
    for (std::size_t i = 0; i + 1 < count; i += 2) std::swap(data[i], data[i + 1]);
    std::copy(data.begin(), data.end(), memory_.begin() + address);

    ++storedWrites_;
    if (repeat) ++repeatedWrites_;
    lastWriteAddress_ = address;
    nextWriteAddress_ = static_cast<std::uint32_t>(address + count);
    return Bytes{kAck};
}

// Applies the faults in a fixed order: release a held answer, extend the busy time, lose, replace,
// hold, duplicate. A replaced answer can thus still be held or doubled. Connect answers are queued
// elsewhere and do not pass through here.
void HandshakeSim::Answer(Frame frame, Bytes reply, std::int64_t nowMs, int busyMs) {
    const int count = ReceivedCount(frame);
    if (held_ && held_->frame == frame) {
        // The frame came again: the answer held back from its earlier copy leaves now.
        output_.push_back({nowMs, std::move(held_->bytes), false});
        held_.reset();
    }
    // Busy times add up: at 400 with busy until 500, another 200 gives 700. This precedes the loss
    // check, so an operation whose answer is lost still delays later answers.
    if (busyMs > 0) busyUntilMs_ = std::max(nowMs, busyUntilMs_) + busyMs;
    if (options.LoseAnswer && options.LoseAnswer->frame == frame &&
        Covers(options.LoseAnswer->occurrence, options.LoseAnswer->times, count))
        return;
    if (options.UnexpectedAnswer && options.UnexpectedAnswer->frame == frame &&
        options.UnexpectedAnswer->occurrence == count)
        reply = Bytes{options.UnexpectedAnswer->byte};
    const auto hit = [&](const std::optional<AnswersOf>& fault) {
        return fault && fault->frame == frame && fault->pick.Hits(count);
    };
    // There is room for one held answer; while it is taken, others go out normally.
    if (hit(options.HoldAnswer) && !held_) {
        held_ = Held{frame, std::move(reply)};
        return;
    }
    const std::int64_t due = std::max(nowMs, busyUntilMs_) + options.ReplyDelayMs;
    // The copy has to be made before the reply is moved into the queue.
    Bytes copy = hit(options.DuplicateAnswer) ? reply : Bytes{};
    output_.push_back({due, std::move(reply), false});
    if (!copy.empty()) output_.push_back({due + options.DuplicateGapMs, std::move(copy), false});
}

int HandshakeSim::ReceivedCount(Frame frame) const {
    return static_cast<int>(
        std::count_if(receptions_.begin(), receptions_.end(),
                      [frame](const Reception& r) { return r.frame == frame; }));
}

Bytes HandshakeSim::MemoryAt(std::uint32_t address, std::size_t length) const {
    if (address >= memory_.size()) return {};
    // A range that runs past the end of the image is cut short, so the result can be smaller than
    // asked for.
    const std::size_t end = std::min<std::size_t>(memory_.size(), address + length);
    return Bytes(memory_.begin() + address, memory_.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace qz::sim
