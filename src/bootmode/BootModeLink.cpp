#include "BootModeLink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/Settings.h"
#include "config/Text.h"
#include "job/IdCheck.h"
#include "job/SystemFile.h"

namespace qz {

using bootmode::Byte;
using bootmode::ProtocolByte;

namespace {

const std::string kNewLine(kCrLf);
const std::string kEllipsis = "……";
const std::string kWideTildeV = " ～ V";
const std::string kWideTilde = " ～ ";
const std::string kWritingAddress = "Writing Address :0x";

bool Has(std::uint8_t value, ProtocolByte mask) {
    return (value & Byte(mask)) == Byte(mask);
}

std::string HexOf(std::int64_t v) {
    return Hex(static_cast<std::uint32_t>(v));
}

std::string AreaBeyondFileText(const FrmMainTexts& t, std::int64_t offset, std::int64_t length,
                               std::int64_t fileLength) {
    return t.AreaBeyondFile + "file bytes 0x" + HexOf(offset) + kEllipsis + "0x" +
           HexOf(offset + length - 1) + ", file length 0x" + HexOf(fileLength);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tick

void BootModeLink::Begin() {
    control_.EnableTimerOf(true);
    syncCount_ = 2;
    eraseBlockNo_ = 0;
    lockBlockNo_ = 0;
    finishedAreaBytes_ = 0;
    programming_ = false;
    // Refused before the first byte: later the controller would already be erased.
    if (!AreasInsideFile()) return;
    Send(ProtocolByte::SyncByte);
}

void BootModeLink::Tick(bool bytesArrived) {
    if (bytesArrived && HandleReply() == Next::EndTick) return;
    if (!control_.Running()) return;
    if (state() == State::Connect) {
        SyncStep();
    } else if (control_.run().TickCount > kTimeoutTicks) {
        TimeOut();
    }
}

// Every state's judgement of the reply and every transition of the link.
BootModeLink::Next BootModeLink::HandleReply() {
    using bootmode::kPageSize;
    RunVariables& run = control_.run();
    const Job& job = control_.job();
    const FrmMainTexts& t = control_.texts();
    const std::uint8_t series = job.SeriesCode;
    const bool normalMode = job.DownMode == 1;
    const std::size_t replyLength = run.RxText.size();
    const auto byteAt = [&run](std::size_t i) -> std::uint8_t {
        return i < run.RxBytes.size() ? run.RxBytes[i] : 0x00;
    };
    const std::uint8_t status = byteAt(0);
    const bool ready = Has(status, ProtocolByte::StatusReady);
    const bool idAccepted = Has(byteAt(1), ProtocolByte::StatusIdAccepted);

    switch (state()) {
        case State::Connect:
            if (replyLength == 1 && status == Byte(ProtocolByte::ConnectCode)) {
                Log(t.ConnectPLCSucess);
                control_.SendFrame(bootmode::RateCommandFrame(series));
                Enter(State::RateSwitch);
            }
            return Next::FallThrough;

        case State::RateSwitch:
            // Anything but a single byte waits for the time-out, which re-sends the command.
            if (replyLength != 1) return Next::FallThrough;
            if (status != bootmode::RateCommand(series)) {
                Stop(t.RespondError + kNewLine);
                return Next::EndTick;
            }
            control_.port().SetSettings(bootmode::RateLineSettings(series));
            Send(ProtocolByte::ClearStatus);
            control_.clock().Pause(kPauseMs);
            Send(ProtocolByte::StatusRead);
            Enter(State::FirstStatus);
            return Next::EndTick;

        case State::FirstStatus:
            if (!ready) {
                Stop(t.StateRegErr + kNewLine);
                return Next::EndTick;
            }
            if (normalMode) {
                CheckUnlockID();
                Enter(State::BlankIdCode);
            } else {
                if (!IDCheckDataSend()) return Next::EndTick;
                Enter(State::IdCode);
            }
            return Next::FallThrough;

        case State::BlankIdCode:
            if (!idAccepted) {
                if (!IDCheckDataSend()) return Next::EndTick;
                Enter(State::IdCode);
                return Next::FallThrough;
            }
            // A controller with an erased ID area is programmed without the version check and
            // without the identity write-back.
            Log(t.IDCorrect);
            BeginLockBitsOrErase();
            return Next::EndTick;

        case State::IdCode:
            if (!idAccepted) {
                Stop(t.IDWrong + kNewLine);
                return Next::EndTick;
            }
            Log(t.IDCorrect);
            if (normalMode) {
                control_.SendFrame(bootmode::PageReadFrame(bootmode::VersionPage(series)));
                Enter(State::VersionPage);
            } else {
                BeginLockBitsOrErase();
            }
            return Next::FallThrough;

        case State::VersionPage: {
            // The whole page must be there at the first look.
            if (replyLength != kPageSize) {
                Stop(t.ReadPLCInforFail + kNewLine);
                return Next::EndTick;
            }
            const std::size_t at = bootmode::VersionHighOffset(series);
            plcVerHigh_ = byteAt(at);
            plcVerLow_ = byteAt(at + 1);
            if (!VersionAccepted()) {
                Stop(VersionMismatchText());
                return Next::EndTick;
            }
            Log(t.HWVer + Dec(plcVerHigh_));
            control_.SendFrame(bootmode::PageReadFrame(bootmode::IdentityPage(series)));
            Enter(State::IdentityPage);
            return Next::EndTick;
        }

        case State::IdentityPage:
            if (replyLength != kPageSize) {
                Stop(t.ReadPLCIDFail + kNewLine);
                return Next::EndTick;
            }
            for (std::size_t i = 0; i < plcIdBytes_.size(); ++i) {
                plcIdBytes_[i] = byteAt(bootmode::kIdentityOffset + i);
            }
            if (!WriteBackIdentity()) return Next::EndTick;
            BeginLockBitsOrErase();
            return Next::EndTick;

        case State::LockBits:
            // A locked block is cleared and read again, as often as it takes.
            if (!Has(status, ProtocolByte::LockUnlocked)) {
                Send(ProtocolByte::ClearLockBit);
                CheckUnlockBit(lockBlockNo_);
            } else if (lockBlockNo_ >= bootmode::BlockCount(series)) {
                Send(ProtocolByte::StatusRead);
                Enter(State::Erase);
            } else {
                ++lockBlockNo_;
                CheckUnlockBit(lockBlockNo_);
            }
            return Next::FallThrough;

        case State::Erase:
            if (ready) {
                ++eraseBlockNo_;
                EraseFlashBlocks(eraseBlockNo_);
                if (eraseBlockNo_ >= bootmode::BlockCount(series)) {
                    Enter(State::EraseFinished);
                    // A second status read behind the one of the last erase: the reply that
                    // state 10 judges is the one to this read.
                    Send(ProtocolByte::StatusRead);
                    return Next::EndTick;
                }
                return Next::FallThrough;
            }
            if (Has(status, ProtocolByte::StatusEraseFailed)) {
                Stop(t.ClearFlashFail + kNewLine);
            } else {
                Send(ProtocolByte::StatusRead);
            }
            return Next::EndTick;

        case State::EraseFinished:
            if (Has(status, ProtocolByte::StatusEraseFailed)) {
                Stop(t.ClearFlashFail + kNewLine);
            } else if (!ready) {
                Send(ProtocolByte::StatusRead);
            } else {
                Log(t.ClearPLCsysProgramme);
                if (bootmode::HasFixedArea(series)) {
                    if (!StartArea(bootmode::kFixedAreaStart, bootmode::kFixedAreaStart,
                                   bootmode::kFixedAreaLength))
                        return Next::EndTick;
                    Send(ProtocolByte::StatusRead);
                    Enter(State::FixedArea);
                } else {
                    if (!StartArea(run.DownloadAddress, job.FileStartAddress, run.DownloadLength))
                        return Next::EndTick;
                    Send(ProtocolByte::StatusRead);
                    Enter(State::MainArea);
                }
            }
            return Next::EndTick;

        case State::FixedArea:
        case State::MainArea:
            if (Has(status, ProtocolByte::StatusProgramFailed)) {
                Stop(ProgramFailureText());
            } else if (!ready) {
                // Busy: only the status read goes out again; the page variables stay.
                Send(ProtocolByte::StatusRead);
            } else if (!run.AreaDone) {
                if (WritePageData()) Send(ProtocolByte::StatusRead);
            } else if (state() == State::FixedArea) {
                finishedAreaBytes_ += run.AreaBytesSent;
                if (!StartArea(run.DownloadAddress, job.FileStartAddress, run.DownloadLength))
                    return Next::EndTick;
                Send(ProtocolByte::StatusRead);
                Enter(State::MainArea);
            } else {
                Stop("End Address:0x" + HexOf(run.PageAddress) + kNewLine + t.SendFinish +
                     kNewLine);
            }
            return Next::EndTick;
    }
    return Next::FallThrough;
}

// After the ID check (and the version and identity steps): a QZ1 goes straight to erasing, a QZ2
// or QZ4 reads the lock bits of its blocks first.
void BootModeLink::BeginLockBitsOrErase() {
    if (control_.job().SeriesCode == bootmode::kSeriesQZ1) {
        Send(ProtocolByte::StatusRead);
        Enter(State::Erase);
    } else {
        lockBlockNo_ = 1;
        CheckUnlockBit(lockBlockNo_);
        Enter(State::LockBits);
    }
}

void BootModeLink::SyncStep() {
    if (syncCount_ == kConnectCodeTick) {
        Send(ProtocolByte::ConnectCode);
        syncCount_ = 0;
    } else {
        Send(ProtocolByte::SyncByte);
    }
    ++syncCount_;
}

void BootModeLink::TimeOut() {
    RunVariables& run = control_.run();
    const FrmMainTexts& t = control_.texts();
    ++run.ResendCount;
    run.RxText.clear();
    control_.TransmitData();
    if (run.ResendCount > kMaxResends) {
        Stop(t.Waite + TimeoutLabel() + t.TimeoutStop + kNewLine);
    } else {
        Log(t.ReWaite + TimeoutLabel() + " ");
    }
}

std::string BootModeLink::TimeoutLabel() const {
    const FrmMainTexts& t = control_.texts();
    switch (state()) {
        case State::RateSwitch:
            return t.AdjustBT;
        case State::FirstStatus:
            return t.ReadStateReg;
        case State::BlankIdCode:
        case State::IdCode:
            return t.MatchID;
        case State::VersionPage:
            return t.ReadPLCInfor;
        case State::IdentityPage:
            return t.ReadPLCID;
        case State::LockBits:
            return t.ReadUnlockBit;
        case State::Erase:
        case State::EraseFinished:
            return t.ClearsysProgramme;
        case State::FixedArea:
        case State::MainArea:
            return kWritingAddress + HexOf(control_.run().LastPageAddress);
        case State::Connect:
            break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// ID check and lock bits

void BootModeLink::CheckUnlockID() {
    control_.SendFrame(bootmode::IdCheckFrame(control_.job().SeriesCode, bootmode::kBlankIdCode));
    Send(ProtocolByte::StatusRead);
}

bool BootModeLink::IDCheckDataSend() {
    std::optional<IdCode> code;
    if (control_.job().DownMode == 1) {
        // The code itself never reaches the log.
        code = ReadExpectedIdCode(control_.session().settings);
        if (!code) {
            Stop(control_.session().comFrm.ExpectedIdCodeMissing);
            return false;
        }
    } else {
        code = FactoryCode();
        if (!code) return false;
    }
    control_.SendFrame(bootmode::IdCheckFrame(control_.job().SeriesCode, *code));
    Send(ProtocolByte::StatusRead);
    return true;
}

std::optional<IdCode> BootModeLink::FactoryCode() {
    IdCode code{};
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string key = "ID" + Dec(static_cast<long long>(i + 1));
        // A missing key reads as "1", which is the byte 0x01.
        const std::optional<std::uint8_t> value =
            ParseHexByte(control_.session().settings.ReadSetting("ID", key));
        if (!value) {
            Stop(control_.texts().FactoryIdInvalid + key);
            return std::nullopt;
        }
        code[i] = *value;
    }
    return code;
}

void BootModeLink::CheckUnlockBit(std::int16_t blockNo) {
    switch (control_.job().SeriesCode) {
        case bootmode::kSeriesQZ2:
            QZ2CheckUnlockBit(blockNo);
            break;
        case bootmode::kSeriesQZ4:
            QZ4CheckUnlockBit(blockNo);
            break;
        default:
            break;
    }
}

namespace {
void SendLockBitRead(DownloadControl& control, std::uint8_t series, std::int16_t blockNo) {
    if (std::optional<Bytes> frame = bootmode::LockBitReadFrame(series, blockNo)) {
        control.SendFrame(std::move(*frame));
    } else {
        control.run().TxBuffer.assign(3, 0x00);
    }
}
}  // namespace

void BootModeLink::QZ2CheckUnlockBit(std::int16_t blockNo) {
    SendLockBitRead(control_, bootmode::kSeriesQZ2, blockNo);
}

void BootModeLink::QZ4CheckUnlockBit(std::int16_t blockNo) {
    SendLockBitRead(control_, bootmode::kSeriesQZ4, blockNo);
}

// ---------------------------------------------------------------------------------------------
// Block erase

namespace {
void SendBlockErase(DownloadControl& control, std::uint8_t series, std::int16_t blockNo) {
    control.run().TxBuffer.assign(4, 0x00);
    std::optional<Bytes> frame = bootmode::BlockEraseFrame(series, blockNo);
    if (!frame) return;
    control.SendFrame(std::move(*frame));
    // Written when the frame is out, before the controller has said anything about it.
    control.log().AddMessage("Erased block " + Dec(blockNo) + std::string(kCrLf));
}
}  // namespace

void BootModeLink::QZ1EraseFlashBlocks(std::int16_t blockNo) {
    SendBlockErase(control_, bootmode::kSeriesQZ1, blockNo);
}

void BootModeLink::QZ2EraseFlashBlocks(std::int16_t blockNo) {
    SendBlockErase(control_, bootmode::kSeriesQZ2, blockNo);
}

void BootModeLink::QZ4EraseFlashBlocks(std::int16_t blockNo) {
    SendBlockErase(control_, bootmode::kSeriesQZ4, blockNo);
}

void BootModeLink::EraseFlashBlocks(std::int16_t blockNo) {
    switch (control_.job().SeriesCode) {
        case bootmode::kSeriesQZ1:
            QZ1EraseFlashBlocks(blockNo);
            break;
        case bootmode::kSeriesQZ2:
            QZ2EraseFlashBlocks(blockNo);
            break;
        case bootmode::kSeriesQZ4:
            QZ4EraseFlashBlocks(blockNo);
            break;
        default:
            break;
    }
    // No tick may run before the status read goes out; a time-out then repeats the status
    // read, never the erase.
    control_.clock().Pause(kPauseMs);
    Send(ProtocolByte::StatusRead);
}

// ---------------------------------------------------------------------------------------------
// Programming areas and pages

bool BootModeLink::AreaInsideFile(std::int64_t offset, std::int64_t length) {
    const std::int64_t fileLength = control_.file().Length();
    if (length > 0 && offset >= 0 && offset + length <= fileLength) return true;
    Stop(AreaBeyondFileText(control_.texts(), offset, length, fileLength));
    return false;
}

bool BootModeLink::AreasInsideFile() {
    const Job& job = control_.job();
    if (bootmode::HasFixedArea(job.SeriesCode) &&
        !AreaInsideFile(bootmode::kFixedAreaStart, bootmode::kFixedAreaLength))
        return false;
    return AreaInsideFile(job.FileStartAddress, control_.run().DownloadLength);
}

bool BootModeLink::StartArea(std::int32_t pageAddress, std::int32_t fileOffset,
                             std::int32_t length) {
    // Checked again here: the file was reopened by name after the identity write-back.
    if (!AreaInsideFile(fileOffset, length)) return false;
    RunVariables& run = control_.run();
    run.PageAddress = pageAddress;
    run.AreaFileOffset = fileOffset;
    run.AreaLength = length;
    run.AreaBytesSent = 0;
    run.AreaDone = false;
    if (!control_.file().Seek(fileOffset)) {
        Stop(AreaBeyondFileText(control_.texts(), fileOffset, length, control_.file().Length()));
        return false;
    }
    programming_ = true;
    return true;
}

bool BootModeLink::WritePageData() {
    using bootmode::kPageSize;
    RunVariables& run = control_.run();
    Log(kWritingAddress + HexOf(run.PageAddress) + kEllipsis + "0x" +
        HexOf(static_cast<std::int64_t>(run.PageAddress) + 255));
    run.LastPageAddress = run.PageAddress;

    // Strictly less: with exactly one page left, that page is the last one.
    const bool lastPage =
        !(static_cast<std::int64_t>(run.AreaBytesSent) + static_cast<std::int64_t>(kPageSize) <
          run.AreaLength);
    const std::int64_t count =
        lastPage ? static_cast<std::int64_t>(run.AreaLength) - run.AreaBytesSent : kPageSize;
    const std::int64_t fileOffset =
        static_cast<std::int64_t>(run.AreaFileOffset) + run.AreaBytesSent;
    Bytes data = count > 0 ? control_.file().Read(static_cast<std::size_t>(count)) : Bytes{};
    if (count <= 0 || static_cast<std::int64_t>(data.size()) != count) {
        // The file ended (or shrank) under the area: never program bytes it does not hold.
        Stop(AreaBeyondFileText(control_.texts(), fileOffset, std::max<std::int64_t>(count, 1),
                                control_.file().Length()));
        return false;
    }

    run.TxBuffer = bootmode::PageProgramFrame(run.PageAddress, data);
    run.AreaBytesSent += static_cast<std::int32_t>(count);
    if (lastPage) run.AreaDone = true;
    run.PageAddress += static_cast<std::int32_t>(count);
    control_.SendData();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Version check, identity write-back, messages

bool BootModeLink::VersionAccepted() const {
    // The controller's range [PlcVerLow, PlcVerHigh] must overlap the file's.
    const Job& job = control_.job();
    return plcVerHigh_ >= job.FileLowVer && plcVerLow_ <= job.FileHighVer;
}

std::string BootModeLink::VersionMismatchText() const {
    const FrmMainTexts& t = control_.texts();
    const Job& job = control_.job();
    return t.HWVer + Dec(plcVerLow_) + kWideTildeV + Dec(plcVerHigh_) + t.AndFileVersion +
           Dec(job.FileLowVer) + kWideTildeV + Dec(job.FileHighVer) + t.NotMatch + kNewLine;
}

std::string BootModeLink::ProgramFailureText() const {
    const FrmMainTexts& t = control_.texts();
    const std::int64_t page = control_.run().LastPageAddress;
    return t.WriteAddress + HexOf(page) + kWideTilde + HexOf(page + 255) + t.Error;
}

bool BootModeLink::WriteBackIdentity() {
    SystemFileHandle& file = control_.file();
    const std::string& path = control_.job().DownloadFileName;
    const std::string& failText = control_.texts().IdentityWriteFail;
    const std::int64_t offset = bootmode::IdentityFileOffset(control_.job().SeriesCode);

    // The file keeps 16-bit words with their bytes exchanged.
    Bytes stored(bootmode::kIdentitySize);
    for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
        stored[i] = plcIdBytes_[i + 1];
        stored[i + 1] = plcIdBytes_[i];
    }

    // Bytes beyond the image would grow the file or overwrite its parameter block.
    const std::int64_t fileLength = file.Length();
    const std::int64_t tailLength =
        std::min<std::int64_t>(fileLength, static_cast<std::int64_t>(kParameterBlockSize));
    Bytes tail;
    if (file.Seek(fileLength - tailLength)) tail = file.Read(static_cast<std::size_t>(tailLength));
    const SystemFileLayout layout =
        ReadLayout(tail, static_cast<std::uint64_t>(std::max<std::int64_t>(fileLength, 0)));
    const auto imageLength = static_cast<std::int64_t>(layout.ImageLength());
    if (offset + static_cast<std::int64_t>(stored.size()) > imageLength) {
        Stop(failText + path + " (the identity bytes 0x" + HexOf(offset) + kEllipsis + "0x" +
             HexOf(offset + static_cast<std::int64_t>(stored.size()) - 1) +
             " lie beyond the image, which ends at 0x" + HexOf(imageLength) + ")");
        return false;
    }

    // A read-only file is held open for reading only; say so rather than what the write says.
    if (::access(path.c_str(), W_OK) != 0) {
        Stop(failText + path + " (" + std::strerror(errno) + ")");
        return false;
    }
    if (!file.WriteAt(offset, stored)) {
        Stop(failText + path + " (" + file.ErrorText() + ")");
        return false;
    }
    file.Close();
    if (!file.Open(path)) {
        Stop(control_.texts().SysFileCannotOpen + path + " (" + file.ErrorText() + ")");
        return false;
    }
    return true;
}

void BootModeLink::Send(ProtocolByte command) {
    control_.SendFrame(bootmode::OneByteFrame(command));
}

void BootModeLink::Log(const std::string& text) {
    control_.log().AddMessage(text + kNewLine);
}

void BootModeLink::Stop(const std::string& text) {
    control_.StopDownload(text);
}

// ---------------------------------------------------------------------------------------------
// Progress

std::int64_t BootModeLink::ProgressDone() const {
    return finishedAreaBytes_ + (programming_ ? control_.run().AreaBytesSent : 0);
}

std::int64_t BootModeLink::ProgressTotal() const {
    const std::int64_t fixed =
        bootmode::HasFixedArea(control_.job().SeriesCode) ? bootmode::kFixedAreaLength : 0;
    return fixed + std::max<std::int32_t>(control_.run().DownloadLength, 0);
}

}  // namespace qz
