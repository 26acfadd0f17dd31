#include "LookAtController.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "QzDown.h"
#include "RunLoop.h"
#include "bootmode/FlashReadLink.h"
#include "config/Text.h"
#include "executor/DownloadControl.h"
#include "handshake/HandshakeVersionLink.h"
#include "job/FlashImageFile.h"
#include "link/QtSerialPort.h"
#include "record/RunRecord.h"
#include "station/Station.h"

namespace qz::cli {

namespace {

const std::string kNewLine(kCrLf);

std::string PageList(const std::vector<std::int32_t>& pages) {
    std::string out;
    for (const std::int32_t page : pages) {
        if (!out.empty()) out += ", ";
        out += "0x" + Hex(static_cast<std::uint32_t>(page));
    }
    return out;
}

// The record of the look: the run's record with the look's own result name once it ended as
// asked.
class LookPresenter : public PrintingPresenter {
  public:
    LookPresenter(RunRecorder& recorder, bool recording, std::filesystem::path file)
        : PrintingPresenter(&recorder),
          recorder_(recorder),
          recording_(recording),
          file_(std::move(file)) {}
    void Attach(const Station::Position& position) { position_ = &position; }
    // The result name of a look that ended as asked ("inspected", "read", "compared",
    // "differs"); the outcome's name otherwise.
    std::string resultName;
    void Write() {
        if (!recording_) return;
        recorder_.Conclude(position_->control(), position_->LastStart(), SystemClock().NowMs());
        RunRecord record = recorder_.Record();
        if (!resultName.empty()) record.Result = resultName;
        const std::string error = AppendRunRecord(file_, record);
        if (!error.empty()) std::cerr << "qzdown: " << error << std::endl;
    }

  private:
    RunRecorder& recorder_;
    bool recording_;
    std::filesystem::path file_;
    const Station::Position* position_ = nullptr;
};

}  // namespace

void PrintingPresenter::Logged(std::size_t, std::string_view message) {
    if (recorder_ != nullptr) recorder_->NoteMessage(message);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
}

// Writes `bytes` into a new file at `path` through a temporary file beside it, so that a
// half-written file never stands under the name. Empty on success, else why not.
std::string WriteNewFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool privateFile) {
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          privateFile ? 0600 : 0644);
    if (fd < 0) return std::strerror(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

namespace {

ParameterBlock BlockOf(const RunPlan& plan, const Job& job, bool whole) {
    ParameterBlock block{plan.SeriesCode(),  plan.PlcAddress,       job.LowVerAddress,
                         job.HighVerAddress, plan.FileStartAddress, plan.FileEndAddress};
    if (whole) {
        // Every block maps to the file offset equal to its address; the range is the blocks
        // above the fixed area.
        const std::vector<std::int32_t> pages = PagesToRead(plan, true);
        std::int32_t first = pages.front();
        if (bootmode::HasFixedArea(plan.SeriesCode()))
            for (const std::int32_t p : pages)
                if (p >= bootmode::kFixedAreaStart + bootmode::kFixedAreaLength) {
                    first = p;
                    break;
                }
        block.PlcAddress = first;
        block.FileStartAddress = first;
        block.FileEndAddress = pages.back() + static_cast<std::int32_t>(bootmode::kPageSize) - 1;
    }
    return block;
}

}  // namespace

bool SaveReadFlash(Session& session, const RunPlan& plan, const FlashReadLink& link,
                   const std::string& path, bool whole, std::size_t imageLength, bool privateFile) {
    const FrmMainTexts& t = session.frmMain;
    ParameterBlock block = BlockOf(plan, session.job, whole);
    std::size_t length = imageLength;
    if (whole)
        length = std::max<std::size_t>(length, static_cast<std::size_t>(block.FileEndAddress) + 1);
    // The file declares the version range of the controller it was read from, in two bytes
    // behind everything that a download programs: the flash at the job's version offsets may be
    // outside what was read, or hold another firmware's bytes.
    length += length % 2;
    block.LowVerAddress = static_cast<std::int32_t>(length);
    block.HighVerAddress = static_cast<std::int32_t>(length + 1);
    std::optional<std::vector<std::uint8_t>> file =
        SystemFileFromFlash(link.Pages(), block, length + 2);
    if (file) {
        (*file)[length] = link.PlcVerLow().value_or(0);
        (*file)[length + 1] = link.PlcVerHigh().value_or(0xFF);
    }
    const std::string error =
        file ? WriteNewFile(path, *file, privateFile) : std::string("a page lies beyond the image");
    if (!error.empty()) {
        session.log.AddMessage(t.ReadFlashNotSaved + path + " (" + error + ")" + kNewLine);
        return false;
    }
    session.log.AddMessage(t.ReadFlashSaved + path + kNewLine);
    return true;
}

namespace {

// After a compare: the pages that differ from the run's snapshot of the system file.
bool CompareWithFile(Session& session, const RunPlan& plan, const FlashReadLink& link,
                     const MemoryImage& snapshot) {
    const FrmMainTexts& t = session.frmMain;
    const ParameterBlock block = BlockOf(plan, session.job, false);
    std::vector<FlashArea> areas = {{plan.PlcAddress, plan.DownloadLength()}};
    if (bootmode::HasFixedArea(plan.SeriesCode()))
        areas.push_back({bootmode::kFixedAreaStart, bootmode::kFixedAreaLength});
    const std::vector<std::uint8_t>& file = snapshot.bytes();
    const std::vector<std::uint8_t> image(
        file.begin(), file.begin() + static_cast<std::ptrdiff_t>(ReadLayout(file).ImageLength()));
    const std::vector<std::int32_t> differing =
        PagesDifferingFromImage(link.Pages(), block, areas, image);
    if (differing.empty()) {
        session.log.AddMessage(t.CompareSame + Dec(static_cast<std::int64_t>(link.Pages().size())) +
                               kNewLine);
        return true;
    }
    session.log.AddMessage(t.CompareDiffers + PageList(differing) + kNewLine);
    return false;
}

}  // namespace

StartResult ServeLook(Station& station, const RunPlan& plan, FlashReadRequest request,
                      RunRecorder* recorder, std::optional<int> timeoutSeconds) {
    DownloadControl& control = station.at(0).control();
    control.SetEngineFactory(
        [request = std::move(request)](const RunPlan& p, LinkTexts texts,
                                       ImageSource& image) -> std::unique_ptr<LinkEngine> {
            if (IsBootMode(p.series))
                return std::make_unique<FlashReadLink>(p, std::move(texts), image, request);
            return std::make_unique<HandshakeVersionLink>(p, std::move(texts), image);
        });
    if (recorder != nullptr)
        recorder->Begin(station.at(0).session(), control, control.clock().NowMs());
    const StartResult start = station.Start(0, plan);
    if (start == StartResult::Started) ServeStation(station, control.clock(), timeoutSeconds);
    return start;
}

int RunLook(Session& session, const CliOptions& options, RunRecorder& recorder) {
    const std::uint8_t series = session.job.SeriesCode;
    if (!bootmode::IsBootModeSeries(series) && !options.Inspect) {
        std::cerr << "qzdown: --read-flash and --compare serve QZ1, QZ2 and QZ4; QZ6 and QZ8 "
                     "give their versions only (--inspect)"
                  << std::endl;
        return kExitRefused;
    }
    if (!RecordFileUsable(options)) return kExitRefused;

    QtSerialPort port;
    SystemClock clock;
    PosixDeviceProbe probe;
    LookPresenter presenter(recorder, options.RecordFile.has_value(),
                            options.RecordFile.value_or(""));
    Station station(clock, probe, presenter);
    Station::Position& position = station.Add(session, port);
    presenter.Attach(position);
    DownloadControl& control = position.control();
    OverrideDevice(control, session.job.ComPort, options.Device);

    const std::optional<RunPlan> plan = station.LookPlan(0);
    if (!plan) return kExitRefused;
    FlashReadRequest request;
    if (!options.Inspect) request.Pages = PagesToRead(*plan, options.Whole);
    session.log.AddMessage(session.frmMain.LookSeries + SeriesName(series) + kNewLine);

    const StartResult start =
        ServeLook(station, *plan, std::move(request), &recorder, options.TimeoutSeconds);
    switch (start) {
        case StartResult::Started:
            break;
        case StartResult::PortAbsent:
        case StartResult::PortOpenFailed:
            presenter.Write();
            return kExitPortFailed;
        case StartResult::FileOpenFailed:
        case StartResult::BadSeries:
            presenter.Write();
            return kExitStopped;
    }

    bool asked = control.LastOutcome() == Outcome::Finished;
    const auto* look = dynamic_cast<const FlashReadLink*>(control.engine());
    if (asked && look != nullptr && options.ReadFlashFile) {
        asked = SaveReadFlash(session, *plan, *look, *options.ReadFlashFile, options.Whole,
                              ReadLayout(control.imageCopy()->bytes()).ImageLength());
        if (asked) presenter.resultName = "read";
    } else if (asked && look != nullptr && options.Compare) {
        asked = CompareWithFile(session, *plan, *look, *control.imageCopy());
        presenter.resultName = asked ? "compared" : "differs";
    } else if (asked) {
        presenter.resultName = "inspected";
    }
    presenter.Write();
    return asked ? kExitFinished : kExitStopped;
}

}  // namespace qz::cli
