// A simulated QZ6/QZ8 controller in its download mode, seen from the device: it listens at
// 57600,E,8,1, answers the connect request with the reply marker, reports its version range,
// clears its system area, stores the write frames and ends on the end byte. Its misbehaviours
// are named options, so the tool's failure paths can be driven one by one.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "SimController.h"

namespace qz::sim {

class HandshakeSim : public SimController {
  public:
    // The frames the controller tells apart.
    enum class Frame { ConnectRequest, ReadVersion, Poll, Clear, Write, End };

    static constexpr std::size_t kDefaultMemorySize = 1u << 20;  // 1 MiB
    static constexpr std::size_t kMaxMemorySize = 16u << 20;     // areas beyond are refused
    // A pause this long between two bytes of a frame makes the controller drop the partial
    // frame and look for the start of a new one.
    static constexpr std::int64_t kFrameGapMs = 50;
    static constexpr int kAlways = -1;

    // The answers to `times` receptions of one kind of command frame or of the end byte, from
    // reception number `occurrence` on (counted from 1, re-sends included), are lost on the line;
    // the frames themselves are carried out.
    struct LostAnswer {
        Frame frame = Frame::ReadVersion;
        int occurrence = 1;
        int times = 1;
    };
    // Reception number `occurrence` of one kind of command frame or of the end byte is answered
    // with `byte` alone instead of its proper answer; the frame itself is carried out.
    struct OddAnswer {
        Frame frame = Frame::Clear;
        int occurrence = 1;
        std::uint8_t byte = 0x55;
    };

    // The answers to the receptions of one kind of command frame or of the end byte (counted from
    // 1, re-sends included) that `pick` names.
    struct AnswersOf {
        Frame frame = Frame::Poll;
        ReplyPick pick = {};
    };

    struct Options {
        // The controller is silent: nothing it receives gets an answer.
        bool NeverAnswer = false;
        // The answer to the connect request has the marker's length and first byte but is not
        // the marker.
        bool WrongMarker = false;
        // The first this many version replies carry a wrong checksum (kAlways: all of them).
        int BadVersionChecksum = 0;
        // 0x18 or 0x1B: the clear frame is refused with that byte; 0 accepts it.
        std::uint8_t RefuseClear = 0;
        // 0x18 or 0x1B: write frame number RefuseWriteAt (counted from 1, re-sends not counted)
        // is refused with that byte and not stored; 0 accepts every write.
        std::uint8_t RefuseWrite = 0;
        int RefuseWriteAt = 1;
        std::optional<LostAnswer> LoseAnswer = std::nullopt;
        std::optional<OddAnswer> UnexpectedAnswer = std::nullopt;
        // Sent in front of the answer to the connect request.
        Bytes StrayBeforeMarker = {};
        // The answer to the connect request leaves in two pieces: this many bytes at once, the
        // rest SplitGapMs later (by default after the tool's next 100 ms tick has read the first
        // piece). 0 sends it whole.
        std::size_t SplitMarkerAfter = 0;
        int SplitGapMs = 150;
        // The controller's version range: the first version byte is the highest version.
        std::uint8_t VersionHigh = 5;
        std::uint8_t VersionLow = 1;
        // Flash work: the answer to a clear frame, and to each write frame, leaves only when the
        // work is done; a frame that arrives meanwhile is answered after it.
        int ClearBusyMs = 0;
        int WriteBusyMs = 0;
        // Turn-around time of every answer.
        int ReplyDelayMs = 0;
        // These answers go out twice, the copy DuplicateGapMs after the first (right behind it
        // by default); what the controller sends after it waits behind the copy.
        std::optional<AnswersOf> DuplicateAnswer = std::nullopt;
        int DuplicateGapMs = 0;
        // These answers are held back until the same kind of frame arrives again (the tool's
        // re-send); then they go out at once, ahead of the answer to that frame.
        std::optional<AnswersOf> HoldAnswer = std::nullopt;
        // Memory contents before any clear, and what a clear leaves.
        std::uint8_t InitialValue = 0xA5;
        std::uint8_t BlankValue = 0xFF;
    };

    struct Reception {
        Frame frame;
        std::int64_t atMs;
    };

    HandshakeSim();
    explicit HandshakeSim(Options options);

    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override;
    Bytes Transmit(std::int64_t nowMs) override;
    std::optional<std::int64_t> NextTransmitMs() const override;

    Options options;

    // The controller's memory: kDefaultMemorySize bytes, more when a clear names a higher area.
    const Bytes& Memory() const { return memory_; }
    // `length` bytes of memory from `address` (clipped to the memory).
    Bytes MemoryAt(std::uint32_t address, std::size_t length) const;
    // The end byte has arrived and was answered.
    bool EndReached() const { return endReached_; }
    bool Connected() const { return connected_; }

    // Every frame received with a sound checksum, in order, with the time it arrived.
    const std::vector<Reception>& Receptions() const { return receptions_; }
    int ReceivedCount(Frame frame) const;
    // The area named by the last accepted clear frame.
    std::uint32_t ClearedAddress() const { return clearAddress_; }
    std::uint32_t ClearedLength() const { return clearLength_; }
    // The addresses of the write frames refused, in order (a frame refused again each time).
    const std::vector<std::uint32_t>& RefusedWrites() const { return refusedWrites_; }
    // Write frames stored, and those among them that repeated the previous frame's address.
    int StoredWrites() const { return storedWrites_; }
    int RepeatedWrites() const { return repeatedWrites_; }
    // Frames dropped for a wrong checksum, write frames refused for their address, and bytes
    // that arrived at other line settings.
    int BadChecksums() const { return badChecksums_; }
    int MisplacedWrites() const { return misplacedWrites_; }
    std::size_t GarbageBytes() const { return garbageBytes_; }

  private:
    void Parse(std::int64_t nowMs);
    void Answer(Frame frame, Bytes reply, std::int64_t nowMs, int busyMs = 0);
    void HandleConnectRequest(std::int64_t nowMs);
    void HandleCommand(const Bytes& frame, std::int64_t nowMs);
    Bytes HandleClear(const Bytes& frame);
    Bytes HandleWrite(const Bytes& frame);
    Bytes VersionReply();
    bool EnsureMemory(std::uint64_t end);

    struct Pending {
        std::int64_t dueMs;
        Bytes bytes;
        bool connectAnswer;
    };

    Bytes memory_;
    Bytes input_;
    std::int64_t lastInputMs_ = 0;
    std::deque<Pending> output_;
    struct Held {
        Frame frame;
        Bytes bytes;
    };
    std::optional<Held> held_;
    std::int64_t busyUntilMs_ = 0;
    std::vector<Reception> receptions_;
    bool connected_ = false;
    bool endReached_ = false;
    bool cleared_ = false;
    std::uint32_t clearAddress_ = 0;
    std::uint32_t clearLength_ = 0;
    std::uint32_t nextWriteAddress_ = 0;
    std::optional<std::uint32_t> lastWriteAddress_;
    std::vector<std::uint32_t> refusedWrites_;
    int newWrites_ = 0;
    int storedWrites_ = 0;
    int repeatedWrites_ = 0;
    int versionReplies_ = 0;
    int badChecksums_ = 0;
    int misplacedWrites_ = 0;
    std::size_t garbageBytes_ = 0;
};

}  // namespace qz::sim
