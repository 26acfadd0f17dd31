#include "Station.h"

#include <algorithm>

#include "config/Text.h"

namespace qz {

namespace {

constexpr std::int64_t kProgressMs = 100;

}  // namespace

Station::Station(Clock& clock, DeviceProbe& probe, StationPresenter& presenter)
    : clock_(clock), probe_(probe), presenter_(presenter) {}

Station::Position& Station::Add(Session& session, SerialPort& port) {
    positions_.push_back(
        std::unique_ptr<Position>(new Position(session, nullptr, port, nullptr, clock_, probe_)));
    return *positions_.back();
}

Station::Position& Station::AddCopy(const Session& job, int comPort,
                                    std::unique_ptr<SerialPort> port) {
    auto session = std::make_unique<Session>(job);
    session->job.ComPort = static_cast<std::uint8_t>(comPort);
    session->job.ComPortChecked = false;
    const std::size_t index = positions_.size();
    session->log.SetOnMessage(
        [this, index](std::string_view message) { presenter_.Logged(index, message); });
    Session& s = *session;
    SerialPort& p = *port;
    positions_.push_back(std::unique_ptr<Position>(
        new Position(s, std::move(session), p, std::move(port), clock_, probe_)));
    Position& position = *positions_.back();
    position.control_.SetImageInMemory(true);
    return position;
}

StartResult Station::Start(std::size_t index, std::optional<RunPlan> plan) {
    Position& p = at(index);
    if (p.control_.Running()) return StartResult::Started;
    if (!plan) plan = ResolveRunPlan(p.session_, p.control_.DeviceForPort(p.session_.job.ComPort));
    p.startedMs_ = clock_.NowMs();
    p.ended_ = false;
    p.lastRefusal_.clear();
    if (!plan) {
        p.lastStart_ = StartResult::BadSeries;
    } else if (snapshotCheck_) {
        SystemFileHandle file;
        std::optional<RunSnapshot> snapshot = ReadRunSnapshot(file, plan->DownloadFileName);
        file.Close();
        if (auto refusal = snapshotCheck_(p.session_, *plan, snapshot ? &*snapshot : nullptr)) {
            p.lastRefusal_ = std::move(*refusal);
            p.lastStart_ = StartResult::FileOpenFailed;
        } else if (snapshot) {
            p.lastStart_ = p.control_.Start(*plan, std::move(*snapshot));
        } else {
            p.lastStart_ = p.control_.Start(*plan);
        }
    } else {
        p.lastStart_ = p.control_.Start(*plan);
    }
    presenter_.StartDone(index, p.lastStart_);
    ReportEnds();
    return p.lastStart_;
}

void Station::StartAll() {
    for (std::size_t i = 0; i < positions_.size(); ++i) Start(i);
}

void Station::Stop(std::size_t index) {
    Position& p = at(index);
    if (!p.control_.Running()) return;
    p.control_.DownloadCommand();
    ReportEnds();
}

void Station::StopAll() {
    for (std::size_t i = 0; i < positions_.size(); ++i) Stop(i);
}

void Station::StopWith(std::size_t index, const std::string& message, Outcome outcome) {
    Position& p = at(index);
    if (!p.control_.Running()) return;
    p.control_.StopDownload(message + std::string(kCrLf), outcome);
    ReportEnds();
}

bool Station::Running() const {
    return std::any_of(positions_.begin(), positions_.end(),
                       [](const auto& p) { return p->control_.Running(); });
}

std::optional<std::int64_t> Station::NextWakeMs() const {
    std::optional<std::int64_t> due;
    for (const auto& p : positions_) {
        const std::optional<std::int64_t> wake = p->control_.NextWakeMs();
        if (wake && (!due || *wake < *due)) due = wake;
    }
    return due;
}

void Station::Serve() {
    for (auto& p : positions_) p->control_.Service();
    ReportEnds();
    const std::int64_t now = clock_.NowMs();
    if (now - progressShownMs_ >= kProgressMs) {
        progressShownMs_ = now;
        presenter_.ProgressDue(now);
    }
}

void Station::ReportEnds() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = *positions_[i];
        if (p.ended_ || p.control_.Running()) continue;
        p.ended_ = true;
        p.endedMs_ = clock_.NowMs();
        presenter_.Ended(i);
    }
}

}  // namespace qz
