// What both link protocols have in common: a link is a state machine that takes the bytes that
// arrived and the current time and gives back what to do, as data. It never touches a port, a
// file, a clock or the settings; an executor runs the effects and feeds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LineSettings.h"
#include "RunPlan.h"
#include "config/Texts.h"

namespace qz {

// How a run ended.
enum class Outcome {
    Finished,       // the whole range is programmed
    Refused,        // the job or the controller said no before the flash was changed
    Failed,         // the controller, the line or the system file failed during the run
    TimedOut,       // too many re-sends without a reply
    StoppedByUser,  // the download command during the run
    PortLost,       // the port went away or could not take a write
};

// The step a run is in, for a display.
enum class RunPhase {
    Connecting,  // no answer from the controller yet
    Preparing,   // rate, ID code, version and identity, lock bits
    Erasing,
    Programming,
    Verifying,  // the programmed pages read back
};

// The outcome's name in records and reports: "finished", "refused", "failed", "timed_out",
// "stopped", "port_lost".
const char* OutcomeName(Outcome outcome);

// Why a connection does not work, as the record names it; Answers when it does.
enum class DoctorCause {
    Answers,        // "answers": the controller of the chosen series answers
    DeviceMissing,  // "device_missing"
    NoPermission,   // "permission_denied"
    DeviceBusy,     // "device_busy": another program holds it
    Echo,           // "echo": the line gives back what is sent
    Noise,          // "noise": bytes at a wrong rate or line settings
    WrongSeries,    // "wrong_series": the other protocol answers
    NoAnswer,       // "no_answer": nothing at all
};

// The stable code of a cause.
const char* DoctorCauseCode(DoctorCause cause);

// What a run that only reads the controller found: the versions, the identity and the lock bits
// (boot mode), the versions (handshake).
struct ControllerLook {
    // The controller answered at all.
    bool Answered = false;
    // Boot mode: the blank ID code was taken.
    bool BlankCodeAccepted = false;
    std::optional<std::uint8_t> PlcVerLow;
    std::optional<std::uint8_t> PlcVerHigh;
    // The controller's range overlaps the file's, as the download's version check takes it.
    bool VersionsFit = false;
    std::optional<Bytes> Identity;
    // Per block (index 0 = block 1) of a QZ2 or QZ4: true when it reads unlocked.
    std::vector<bool> Unlocked;
};

// One thing to do, in the order given.
struct Effect {
    enum class Kind {
        Transmit,       // drop what waits at the port, then write `bytes`
        WriteDirect,    // write `bytes` without touching the receive side
        SetLine,        // change the settings of the open port to `line`
        Log,            // add `text` to the message log
        WriteIdentity,  // write `bytes` into the system file at `offset` and reopen the file;
                        // the result goes back through IdentityWritten
        IdentityKnown,  // the controller's identity (`bytes`) and the hardware version range
                        // read, before the first erase: the executor journals them
        End,            // the run ends with `outcome`; `text` is the stop message
    };
    Kind kind = Kind::Log;
    Bytes bytes;
    LineSettings line;
    std::string text;
    std::int64_t offset = 0;
    Outcome outcome = Outcome::Finished;
    std::optional<std::uint8_t> versionLow;  // IdentityKnown: nothing when no version was read
    std::optional<std::uint8_t> versionHigh;
};

// The image as the link reads it: the system file of the run, or a copy of it in memory.
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    // Bytes in the source, parameter block included.
    virtual std::int64_t Length() const = 0;
    // Bytes of the image without the parameter block.
    virtual std::int64_t ImageLength() = 0;
    virtual bool Seek(std::int64_t offset) = 0;
    // Up to `count` bytes from the current position.
    virtual Bytes Read(std::size_t count) = 0;
};

// What became of a WriteIdentity effect.
struct IdentityWriteResult {
    enum class Status { Written, NotWritable, WriteFailed, ReopenFailed };
    Status status = Status::Written;
    std::string reason;  // the system's words for a failure
};

// The classic schedule: the line is looked at once per 100 ms tick, a reply is judged at the
// tick after it arrived, and time-outs are counted in ticks since the last transmission. A
// schedule that judges a reply as soon as it is complete can sit beside this one: every link
// state says through ExpectedReplyLength how long its reply is.
struct ClassicSchedule {
    static constexpr std::int64_t kTickMs = 100;
    // One tick reads at most this many bytes: the size of the port's receive buffer.
    static constexpr std::size_t kReadBytes = 256;
    // Counts a tick; at its largest value the count stays there.
    static void CountTick(std::int16_t& tickCount) {
        if (tickCount < INT16_MAX) ++tickCount;
    }
    // A frame is answered too late once `tickCount` is above `limit`.
    static bool Expired(std::int16_t tickCount, std::int16_t limit) { return tickCount > limit; }
};

// The variables of a run that both links keep under these names.
struct RunVariables {
    Bytes TxBuffer;  // the frame outstanding: last sent, re-sent unchanged after a time-out
    Bytes RxText;    // every byte received since the last transmission
    Bytes RxBytes;   // RxText and one 0x00 behind it
    std::int16_t TickCount = 0;
    std::int16_t ResendCount = 0;
    std::int32_t DownloadAddress = 0;
    std::int32_t DownloadLength = 0;
    // Page programming (boot mode) and the data transfer (handshake).
    std::int32_t PageAddress = 0;
    std::int32_t AreaFileOffset = 0;
    std::int32_t AreaLength = 0;
    std::int32_t AreaBytesSent = 0;
    bool AreaDone = false;
    std::int32_t LastPageAddress = 0;
};

// The texts a link composes its messages from.
struct LinkTexts {
    FrmMainTexts frmMain;
    std::string ExpectedIdCodeMissing;
};

class LinkEngine {
  public:
    LinkEngine(RunPlan plan, LinkTexts texts, ImageSource& image);
    virtual ~LinkEngine() = default;
    LinkEngine(const LinkEngine&) = delete;
    LinkEngine& operator=(const LinkEngine&) = delete;

    // Inputs.
    // The start of the run, after the port and the file are open: the first frame.
    void Begin(std::int64_t nowMs);
    // The one input of a running link, on either schedule: the bytes read from the port since
    // the last call (none when NextWakeMs has come) and the time. A shell calls it when bytes
    // arrive and at NextWakeMs at the latest; calls in between do no harm.
    //
    // Classic schedule (the default): the line is looked at once per 100 ms tick. Bytes that
    // arrive between ticks are held until the tick, which takes at most 256 of them (the rest
    // is dropped, as one read of the port's receive buffer does; see ClassicReadLimit); a pause
    // keeps the ticks off and the first tick after it comes 100 ms after the frames held behind
    // it went out.
    // Fast schedule (plan().FastLink): a reply is judged the moment it is complete, or once the
    // line has been quiet behind it for QuietMsBehindReply; time-outs count 100 ms steps of wall
    // time since the last transmission.
    void Service(std::int64_t nowMs, const Bytes& arrived);
    // The result of the last WriteIdentity effect.
    virtual void IdentityWritten(const IdentityWriteResult& result);

    // Outputs.
    // The effects produced since the last call, in order.
    std::vector<Effect> TakeEffects();
    // While the line has to stay silent: when the effects behind the pause are due.
    std::optional<std::int64_t> NextDeadline() const { return pauseUntil_; }
    // Service is due at this time at the latest, also when no byte arrives: the next 100 ms
    // tick (classic), the next look for a time-out or a sync byte or the judging of a complete
    // reply behind a quiet line (fast), the end of a pause; nothing once the run ended.
    std::optional<std::int64_t> NextWakeMs() const;
    bool Fast() const { return plan_.FastLink; }
    // The run has ended (an End effect was given).
    bool Ended() const { return ended_; }
    // Bytes of the image programmed so far and in all.
    virtual std::int64_t ProgressDone() const = 0;
    virtual std::int64_t ProgressTotal() const = 0;
    // Bytes of the image that the controller has confirmed: acknowledged write frames, pages
    // followed by a ready status without a failure bit, and blank pages left as the erase made
    // them.
    virtual std::int64_t BytesAcknowledged() const { return 0; }
    // The length of the complete answer to the outstanding frame, 0 when none is awaited or its
    // length is not known before it is there.
    virtual std::size_t ExpectedReplyLength() const = 0;
    // For a display: the step of the run, the connect requests sent so far, and the bytes read
    // back and compared so far and in all (0 of 0 for a run without a read-back).
    virtual RunPhase Phase() const { return RunPhase::Programming; }
    virtual int ConnectAttempts() const { return 0; }
    virtual std::int64_t VerifyDone() const { return 0; }
    virtual std::int64_t VerifyTotal() const { return 0; }
    // The controller's identity bytes, once the run has read them and gone on past them (a
    // normal boot-mode download); nothing otherwise.
    virtual std::optional<Bytes> ControllerIdentity() const { return std::nullopt; }
    // Pages not sent because they are blank in a block erased in this run (fast schedule).
    virtual std::int64_t PagesSkipped() const { return 0; }
    // The flash block the run was erasing, or erased last; -1 for a link without blocks.
    virtual int EraseBlock() const { return -1; }
    // A run that only reads the controller: what it found so far; nothing for a download.
    virtual std::optional<ControllerLook> Look() const { return std::nullopt; }
    // The flash pages such a run read, by address, as the flash holds them; nullptr for a run
    // that reads none.
    virtual const std::map<std::int32_t, Bytes>* PagesRead() const { return nullptr; }
    // The connection check's verdict once it ended; nothing for any other run.
    virtual std::optional<DoctorCause> Verdict() const { return std::nullopt; }
    // The run stopped before its first erase: the controller reads as one of the plan's
    // unfinished runs left it.
    virtual bool StoppedForUnfinished() const { return false; }

    const RunVariables& run() const { return run_; }
    const RunPlan& plan() const { return plan_; }

  protected:
    virtual void OnBegin() = 0;
    // The rest of a tick after the bytes were collected; `bytesArrived` when any came.
    virtual void OnTick(bool bytesArrived) = 0;
    // Fast schedule: whether the reply of the current state is judged once ExpectedReplyLength
    // bytes are there; otherwise the bytes are looked at every 100 ms as on the classic schedule.
    virtual bool JudgeOnArrival() const { return ExpectedReplyLength() > 0; }
    // Fast schedule: what becomes of bytes that came behind a complete reply in the same read.
    enum class BytesBehind {
        Dropped,          // the reply is judged alone; the next transmission drops them
        JudgedWithReply,  // judged with the reply (a refusal behind a stray answer)
        ReplyUnjudged,    // nothing here answers the frame (a stale or repeated reply beside the
                          // answer): the time-out sends it again
    };
    virtual BytesBehind BytesBehindReply() const { return BytesBehind::Dropped; }
    // Fast schedule: how long the line must stay quiet behind a complete reply before it is
    // judged (0: at once). Bytes that come meanwhile are behind the reply, as bytes that come
    // before the tick are on the classic schedule; so a copy or a held-back reply that comes
    // right beside the answer is seen with it instead of ahead of the next command's answer.
    virtual int QuietMsBehindReply() const { return 0; }
    // Classic schedule: how many of the bytes waiting at a tick its read takes; the rest is
    // dropped, as by one read of the port's 256-byte receive buffer. A link that must see the
    // whole of a longer reply to judge it takes more.
    virtual std::size_t ClassicReadLimit() const { return ClassicSchedule::kReadBytes; }

    // Sends TxBuffer (again): RxText emptied, pending input dropped, TickCount = 0.
    void TransmitData();
    // TransmitData, then ResendCount = 0.
    void SendData();
    // TxBuffer = `frame`, then SendData.
    void SendFrame(Bytes frame);
    // TxBuffer written as it is.
    void WriteTxBufferDirect();
    void SetLine(const LineSettings& line);
    // The time of the Service call being handled (of Begin before the first).
    std::int64_t NowMs() const { return now_; }
    // Whole milliseconds that `bytes` bytes take on the line at its current settings, rounded
    // up.
    int LineTimeMs(std::size_t bytes) const;
    // Adds `text` to the log as it is.
    void AddMessage(const std::string& text);
    // The line stays silent for `ms`: the effects that follow wait for the deadline.
    void Pause(int ms);
    void RequestIdentityWrite(std::int64_t offset, Bytes bytes);
    void NoteIdentity(Bytes identity, std::optional<std::uint8_t> versionLow,
                      std::optional<std::uint8_t> versionHigh);
    // Ends the run with `message` (the executor adds CR LF).
    void End(Outcome outcome, const std::string& message);

    const FrmMainTexts& texts() const { return texts_.frmMain; }
    const LinkTexts& linkTexts() const { return texts_; }
    ImageSource& image() { return image_; }
    const ImageSource& image() const { return image_; }
    RunVariables& vars() { return run_; }
    const RunVariables& vars() const { return run_; }

  private:
    // The classic schedule's tick and the end of a pause, both reached through Service.
    void ServiceClassic(std::int64_t nowMs, const Bytes& arrived);
    void ServiceFast(std::int64_t nowMs, const Bytes& arrived);
    void ClassicTick();
    // The pause is over: what waited behind it goes out.
    void EndPause(std::int64_t nowMs);
    void Emit(Effect effect);
    // RxBytes = RxText and its 0x00, for the handlers of a tick.
    void CopyRxBytes();
    // Fast schedule: a complete reply judged with what is behind it; false when nothing in it
    // answers the frame (BytesBehind::ReplyUnjudged).
    bool JudgeCompleteReply();

    RunPlan plan_;
    LinkTexts texts_;
    ImageSource& image_;
    RunVariables run_;
    std::int64_t now_ = 0;
    LineSettings line_;
    std::optional<std::int64_t> pauseUntil_;
    // Classic schedule: the time of the next tick, and the bytes held for it.
    std::int64_t nextTickMs_ = 0;
    Bytes heldInput_;
    // Fast schedule: the next 100 ms look at the line, and bytes not yet judged.
    std::int64_t nextLookMs_ = 0;
    bool unjudged_ = false;
    // Fast schedule: when the last bytes arrived, and when a complete reply is judged if the line
    // stays quiet until then.
    std::int64_t lastArrivalMs_ = 0;
    std::optional<std::int64_t> judgeAtMs_;
    std::vector<Effect> out_;
    std::vector<Effect> held_;
    bool ended_ = false;
};

}  // namespace qz
