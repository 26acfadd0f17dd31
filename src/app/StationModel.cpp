#include "StationModel.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "MenuModel.h"
#include "bootmode/BootModeLink.h"
#include "config/KeyFile.h"
#include "handshake/HandshakeLink.h"
#include "job/IdCheck.h"
#include "job/ParameterChecks.h"
#include "ports/PortListing.h"
#include "release/StationRun.h"

namespace qz::app {

namespace {

constexpr int kTickMs = 100;
// How often the devices of armed positions are looked for.
constexpr int kPresencePollMs = 500;

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<int> ComPortOf(const std::string& entry) {
    if (entry.size() != 4) return std::nullopt;
    std::string head = entry.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (head != "COM" || entry[3] < '1' || entry[3] > '8') return std::nullopt;
    return entry[3] - '0';
}

// The phase of a running link in the station's words.
TileState RunningState(const DownloadControl& control) {
    const LinkEngine* engine = control.engine();
    if (const auto* boot = dynamic_cast<const BootModeLink*>(engine)) {
        using S = BootModeLink::State;
        const S s = boot->state();
        if (s == S::Erase || s == S::EraseFinished) return TileState::Erasing;
        if (s == S::FixedArea || s == S::MainArea) return TileState::Programming;
        if (s == S::Verify) return TileState::Verifying;
        return TileState::Connecting;
    }
    if (const auto* hs = dynamic_cast<const HandshakeLink*>(engine)) {
        using S = HandshakeLink::State;
        const S s = hs->state();
        if (s == S::Clear) return TileState::Erasing;
        if (s == S::Transfer || s == S::End) return TileState::Programming;
        return TileState::Connecting;
    }
    return TileState::Connecting;
}

// Whether the run is still at its first frame: no controller has answered. Both links knock
// until one does, without a time-out: an armed position on an adapter that stays plugged waits
// there for the next controller.
bool InConnect(const DownloadControl& control) {
    const LinkEngine* engine = control.engine();
    if (const auto* boot = dynamic_cast<const BootModeLink*>(engine))
        return boot->state() == BootModeLink::State::Connect;
    if (const auto* hs = dynamic_cast<const HandshakeLink*>(engine))
        return hs->state() == HandshakeLink::State::Connect;
    return false;
}

// A tile leaves the unit that went: identity, time, bar, message and reason.
void ClearUnit(TileView& t) {
    t.Identity.clear();
    t.Message.clear();
    t.Details.clear();
    t.Cause = {};
    t.Percent = 0;
    t.ElapsedMs = 0;
    t.Passed = t.Failed = t.NotStarted = t.Knocking = false;
}

// What the last start of a position left behind, with what the port listing tells of its device
// (nothing is opened for that).
RunEnd EndOf(const Station::Position& p, const std::string& device, bool present) {
    RunEnd end;
    const DownloadControl& control = p.control();
    end.Start = p.LastStart();
    end.Refusal = p.LastRefusal();
    end.DeviceExists = present;
    if (end.Start != StartResult::Started) {
        if (present)
            end.Access = CheckSerialDeviceAccess("/", ResolveDevice("/", device),
                                                 AccessIdentity::OfThisProcess());
        return end;
    }
    end.Result = control.LastOutcome();
    end.StopMessage = control.LastStopMessage();
    if (const LinkEngine* engine = control.engine()) end.Phase = engine->Phase();
    if (const auto* boot = dynamic_cast<const BootModeLink*>(control.engine()))
        end.EraseBlock = boot->EraseBlockNo();
    return end;
}

// The last lines of a position's messages that its tile's details keep.
constexpr std::size_t kDetailLines = 40;

void KeepLastLines(std::string& text, std::size_t lines) {
    std::size_t count = 0;
    for (std::size_t at = text.size(); at > 0; --at) {
        if (text[at - 1] == '\n' && at != text.size() && ++count >= lines) {
            text.erase(0, at);
            return;
        }
    }
}

}  // namespace

void StationCounts::Count(const std::string& identity, bool passed) {
    const auto known = identity.empty() ? lastPassed_.end() : lastPassed_.find(identity);
    if (known == lastPassed_.end()) {
        (passed ? Passed : Failed) += 1;
        if (passed) ++FirstPassed;
        if (!identity.empty()) lastPassed_.emplace(identity, passed);
        return;
    }
    if (known->second == passed) return;
    (known->second ? Passed : Failed) -= 1;
    (passed ? Passed : Failed) += 1;
    known->second = passed;
}

bool FileDevicePresence::Present(const std::string& device) {
    return !device.empty() && QFileInfo::exists(QString::fromStdString(device));
}

std::vector<StationEntry> ParseStationDevices(const std::string& text) {
    std::vector<StationEntry> entries;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = text.find_first_of(",;", at);
        const std::string item =
            Trimmed(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (!item.empty()) {
            StationEntry entry;
            if (const auto port = ComPortOf(item)) {
                entry.ComPort = *port;
                entry.Name = "COM" + std::to_string(*port);
            } else {
                entry.Device = item;
                const auto slash = item.find_last_of('/');
                entry.Name = slash == std::string::npos ? item : item.substr(slash + 1);
            }
            entries.push_back(std::move(entry));
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return entries;
}

std::vector<StationEntry> StationEntriesOf(const Session& session) {
    // Read from the file itself: a list of by-id links is longer than a settings value may be.
    std::string content;
    QFile file(QString::fromStdString(session.settings.SettingsPath().string()));
    if (file.open(QIODevice::ReadOnly)) content = file.readAll().toStdString();
    std::vector<StationEntry> entries;
    if (const auto value = keyfile::FindValue(content, "Station", "Devices"))
        entries = ParseStationDevices(*value);
    if (entries.empty()) {
        const int port = std::clamp<int>(session.job.ComPort, 1, 8);
        entries.push_back({"COM" + std::to_string(port), {}, port});
    }
    return entries;
}

class StationModel::Presenter : public StationPresenter {
  public:
    explicit Presenter(StationModel& model) : model_(model) {}
    void Logged(std::size_t position, std::string_view message) override {
        if (position >= model_.recorders_.size()) return;
        model_.recorders_[position]->NoteMessage(message);
        Note(position, message);
        if (!model_.runLog_) return;
        const std::string prefix = model_.tiles_[position].Name + ": ";
        std::string lines;
        std::size_t at = 0;
        while (at < message.size()) {
            const std::size_t end = message.find_first_of("\r\n", at);
            const std::string_view line = message.substr(
                at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (!line.empty()) lines += prefix + std::string(line) + "\n";
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
        if (!lines.empty()) model_.runLog_->Append(lines);
    }
    void Note(std::size_t position, std::string_view message) {
        std::string& details = model_.tiles_[position].Details;
        for (const char c : message) {
            if (c != '\r') details += c;
        }
        KeepLastLines(details, kDetailLines);
    }
    void Ended(std::size_t position) override { model_.PositionEnded(position); }
    void ProgressDue(std::int64_t) override { model_.UpdateRunningTiles(); }

  private:
    StationModel& model_;
};

StationModel::StationModel(Session& job, Clock& clock, DeviceProbe& probe, DevicePresence& presence,
                           std::vector<StationEntry> entries, PortFactory makePort,
                           QString recordFile, QString recordFolder, QObject* parent)
    : QObject(parent),
      job_(job),
      clock_(clock),
      probe_(probe),
      presence_(presence),
      entries_(std::move(entries)),
      makePort_(std::move(makePort)),
      recordFile_(std::move(recordFile)),
      recordFolder_(std::move(recordFolder)),
      presenter_(std::make_unique<Presenter>(*this)) {
    if (!recordFolder_.isEmpty()) runLog_ = std::make_unique<RunLog>(recordFolder_);
    wake_ = new QTimer(this);
    wake_->setObjectName(QStringLiteral("StationWake"));
    wake_->setSingleShot(true);
    wake_->setTimerType(Qt::PreciseTimer);
    connect(wake_, &QTimer::timeout, this, &StationModel::Serve);
    presenceTimer_ = new QTimer(this);
    presenceTimer_->setObjectName(QStringLiteral("StationPresence"));
    presenceTimer_->setInterval(kPresencePollMs);
    connect(presenceTimer_, &QTimer::timeout, this, &StationModel::PollPresence);
    todayDate_ = QDate::currentDate().toString(Qt::ISODate);
    CountTodayFromFile();
    Rebuild();
}

StationModel::~StationModel() {
    if (station_) {
        for (std::size_t i = 0; i < station_->Size(); ++i) station_->at(i).control().Release();
    }
}

void StationModel::Rebuild() {
    if (Running()) return;
    CheckReleasedJob();
    station_ = std::make_unique<Station>(clock_, probe_, *presenter_);
    tiles_.assign(entries_.size(), TileView{});
    recorders_.clear();
    journals_.clear();
    waitGone_.assign(entries_.size(), false);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const StationEntry& e = entries_[i];
        const int comPort = e.ComPort != 0 ? e.ComPort : std::max<int>(1, job_.job.ComPort);
        std::unique_ptr<SerialPort> port = makePort_(i);
        SerialPort& p = *port;
        Station::Position& position = station_->AddCopy(job_, comPort, std::move(port));
        if (e.ComPort == 0) {
            position.control().SetDeviceOverride([device = e.Device](int) { return device; });
        }
        p.SetOnReadable([this] {
            if (!wake_->isActive() || wake_->remainingTime() > 0) wake_->start(0);
        });
        recorders_.push_back(std::make_unique<RunRecorder>(std::filesystem::path()));
        journals_.push_back(std::make_unique<IdentityJournalKeeper>(
            position.session(), std::filesystem::path(JournalPath().toStdString())));
        position.control().SetRunJournal(journals_.back().get());
        TileView& t = tiles_[i];
        t.Name = e.Name;
        t.Device = position.control().DeviceForPort(comPort);
        if (const auto info = DescribeSerialDevice("/", t.Device)) {
            t.Adapter = info->Description;
            if (!info->SerialNumber.empty()) {
                if (!t.Adapter.empty()) t.Adapter += " ";
                t.Adapter += "#" + info->SerialNumber;
            }
        }
        t.State = startOnConnect_ ? TileState::Waiting : TileState::Idle;
    }
    for (std::size_t i = 0; i < tiles_.size(); ++i) emit tileChanged(static_cast<int>(i));
}

bool StationModel::Running() const {
    return station_ && station_->Running();
}

bool StationModel::JobReady() const {
    return MenuStateOf(job_, false).DownLoadEnabled || releasedChecked_;
}

std::string StationModel::ConfirmationOf() const {
    // The file as it is and the parameters of the dialog (never the ID codes): a change of
    // either asks for the OK again.
    const std::optional<std::string> file = FileSha256(job_.job.DownloadFileName);
    if (!file) return {};
    const DialogState& d = job_.dialog;
    const std::string parameters = d.PlcAddressText + "\n" + d.LowVerText + "\n" + d.HighVerText +
                                   "\n" + d.FileStartText + "\n" + d.FileEndText + "\n" +
                                   std::to_string(d.SeriesIndex) + "\n" + (d.FastLink ? "1" : "0") +
                                   (d.Verify ? "1" : "0") + std::to_string(job_.job.DownMode);
    const std::string both = *file + "\n" + parameters;
    return BytesSha256({both.begin(), both.end()});
}

void StationModel::CheckReleasedJob() {
    // A released job fixes every parameter and the positions have ports of their own: the
    // dialog's checks run without its OK (none of its port buttons is needed), and the window's
    // own download still waits for the OK. A plain system file confirmed at an earlier start,
    // unchanged and with the same parameters, is taken the same way.
    releasedChecked_ = false;
    if (!job_.status.FileUsable) return;
    if (job_.status.Accepted) {
        if (!job_.released) {
            const std::string confirmation = ConfirmationOf();
            if (!confirmation.empty() &&
                job_.settings.ReadSetting("Station", "Confirmed") != confirmation)
                job_.settings.WriteSetting("Station", "Confirmed", confirmation);
        }
        return;
    }
    if (!job_.released) {
        const std::string confirmation = ConfirmationOf();
        if (confirmation.empty() ||
            job_.settings.ReadSetting("Station", "Confirmed") != confirmation)
            return;
    }
    ApplyReleasedJob(job_);
    DialogState fields = job_.dialog;
    fields.PortButtons = {};
    fields.PortButtons[0] = true;
    Job checked = job_.job;
    const CheckResult result = CheckDialog(fields, checked, ReadExpectedIdCode(job_.settings),
                                           job_.settings.ReadProblem());
    if (!result.Passed()) return;
    checked.ComPort = job_.job.ComPort;
    checked.ComOptionFlags = job_.job.ComOptionFlags;
    job_.job = checked;
    releasedChecked_ = true;
}

QString StationModel::RecordPath() const {
    if (!recordFile_.isEmpty()) return recordFile_;
    return QDir(recordFolder_)
        .filePath(QStringLiteral("qzdownsys-station-%1.jsonl").arg(todayDate_));
}

QString StationModel::JournalPath() const {
    const QString folder =
        recordFolder_.isEmpty() ? QFileInfo(recordFile_).absolutePath() : recordFolder_;
    return QDir(folder).filePath(QStringLiteral("identities.jsonl"));
}

void StationModel::CountTodayFromFile() {
    today_ = {};
    QFile file(RecordPath());
    if (!file.open(QIODevice::ReadOnly)) return;
    const QDate today = QDate::currentDate();
    while (!file.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        const QDateTime start = QDateTime::fromString(
            o.value(QStringLiteral("start_utc")).toString(), Qt::ISODateWithMs);
        if (!start.isValid() || start.toLocalTime().date() != today) continue;
        const QString result = o.value(QStringLiteral("result")).toString();
        const std::string identity = o.value(QStringLiteral("identity")).toString().toStdString();
        // The record does not tell a start that led to no run from a failed one: both count
        // as units that failed here.
        if (result == QLatin1String("finished")) {
            today_.Count(identity, true);
        } else if (result != QLatin1String("stopped")) {
            today_.Count(identity, false);
        }
    }
}

void StationModel::StartPosition(std::size_t i) {
    Station::Position& p = station_->at(i);
    if (p.control().Running()) return;
    Session& session = p.session();
    const std::string device = p.control().DeviceForPort(session.job.ComPort);
    QDir().mkpath(QFileInfo(RecordPath()).absolutePath());
    recorders_[i] = std::make_unique<RunRecorder>(RecordPath().toStdString());
    recorders_[i]->Begin(session, p.control());
    waitGone_[i] = false;
    TileView& t = tiles_[i];
    ClearUnit(t);
    t.State = TileState::Connecting;
    if (runLog_) runLog_->Append(t.Name + ": " + device + "\n");
    if (beforeStart_) beforeStart_(i, p.port());
    // A released job: each position's snapshot is checked before its port opens, and the
    // released file is never written.
    release::GuardReleasedRuns(*station_, job_);
    std::optional<RunPlan> plan = ResolveRunPlan(session, device);
    // A run of this device cut off after its erase is named in the log; the station starts
    // anew rather than resume it unasked (the main window asks).
    if (plan) AddInterruptedRun(*plan, JournalPath().toStdString());
    station_->Start(i, plan);
    UpdateTile(i);
}

void StationModel::PositionEnded(std::size_t i) {
    Station::Position& p = station_->at(i);
    const DownloadControl& control = p.control();
    TileView& t = tiles_[i];
    t.ElapsedMs = p.EndedMs() - p.StartedMs();
    const std::optional<Outcome> outcome =
        p.LastStart() == StartResult::Started ? control.LastOutcome() : std::nullopt;
    RunRecorder& recorder = *recorders_[i];
    // A released job's refusal of the system file is the run's message, in the log and record.
    if (!p.LastRefusal().empty()) p.session().log.AddMessage(p.LastRefusal() + "\r\n");
    recordError_ = recorder.Finish(control, p.LastStart());
    const RunRecord& r = recorder.Record();
    t.Identity = r.IdentityHex;
    t.Message = r.LastMessage;
    if (!control.LastStopMessage().empty() && p.LastStart() == StartResult::Started) {
        const std::string& stop = control.LastStopMessage();
        const auto last = stop.find_last_not_of("\r\n");
        t.Message = last == std::string::npos ? stop : stop.substr(0, last + 1);
    }
    const QString date = QDate::currentDate().toString(Qt::ISODate);
    if (date != todayDate_) {
        todayDate_ = date;
        today_ = {};
    }
    t.Cause = CauseOfEnd(EndOf(p, t.Device, presence_.Present(t.Device)));
    t.NotStarted = p.LastStart() != StartResult::Started;
    if (outcome == Outcome::Finished) {
        t.State = TileState::Passed;
        t.Passed = true;
        t.Percent = 100;
        today_.Count(t.Identity, true);
        sinceStart_.Count(t.Identity, true);
    } else if (outcome == Outcome::StoppedByUser) {
        t.State = TileState::Stopped;
    } else {
        t.State = TileState::Failed;
        t.Failed = true;
        if (t.NotStarted) {
            ++today_.NotStarted;
            ++sinceStart_.NotStarted;
        } else {
            today_.Count(t.Identity, false);
            sinceStart_.Count(t.Identity, false);
        }
    }
    if (startOnConnect_ && outcome != Outcome::StoppedByUser) {
        waitGone_[i] = true;
        t.State = TileState::WaitRemoval;
    }
    emit tileChanged(static_cast<int>(i));
    emit countsChanged();
}

void StationModel::UpdateTile(std::size_t i) {
    Station::Position& p = station_->at(i);
    const DownloadControl& control = p.control();
    if (!control.Running()) return;
    TileView& t = tiles_[i];
    t.ElapsedMs = clock_.NowMs() - p.StartedMs();
    const std::int64_t total = control.ProgressTotal();
    t.Percent = total > 0 ? static_cast<int>(control.ProgressDone() * 100 / total) : 0;
    t.State = RunningState(control);
    if (t.State == TileState::Verifying) {
        const std::int64_t read = control.engine()->VerifyTotal();
        t.Percent = read > 0 ? static_cast<int>(control.engine()->VerifyDone() * 100 / read) : 0;
    }
    t.Knocking = startOnConnect_ && t.State == TileState::Connecting && InConnect(control);
    if (t.Knocking) t.State = TileState::Waiting;
    if (t.Identity.empty()) {
        if (const auto* boot = dynamic_cast<const BootModeLink*>(control.engine());
            boot != nullptr && p.session().job.DownMode != 0 && boot->IdentityKnown()) {
            const auto& id = boot->PlcIdBytes();
            t.Identity = HexBytes(id.data(), id.size());
        }
    }
    emit tileChanged(static_cast<int>(i));
}

void StationModel::UpdateRunningTiles() {
    for (std::size_t i = 0; i < station_->Size(); ++i) UpdateTile(i);
}

void StationModel::AfterCommand() {
    ArmWake();
    const bool running = Running();
    if (running != wasRunning_) {
        wasRunning_ = running;
        emit runningChanged(running);
    }
}

void StationModel::Activate(std::size_t i) {
    if (i >= Size() || station_->at(i).control().Running()) return;
    if (!JobReady()) return;
    if (startOnConnect_ && !presence_.Present(tiles_[i].Device)) {
        waitGone_[i] = false;
        tiles_[i].State = TileState::Waiting;
        emit tileChanged(static_cast<int>(i));
        return;
    }
    StartPosition(i);
    AfterCommand();
}

void StationModel::StartAll() {
    if (!JobReady()) return;
    for (std::size_t i = 0; i < Size(); ++i) {
        if (station_->at(i).control().Running() || waitGone_[i]) continue;
        StartPosition(i);
    }
    AfterCommand();
}

void StationModel::StopAll() {
    station_->StopAll();
    AfterCommand();
}

void StationModel::RetryFailed() {
    if (!JobReady()) return;
    for (std::size_t i = 0; i < Size(); ++i) {
        if (tiles_[i].State == TileState::Failed ||
            (tiles_[i].State == TileState::WaitRemoval && tiles_[i].Failed))
            StartPosition(i);
    }
    AfterCommand();
}

void StationModel::SetStartOnConnect(bool on) {
    if (on == startOnConnect_) return;
    startOnConnect_ = on;
    for (std::size_t i = 0; i < Size(); ++i) {
        waitGone_[i] = false;
        TileView& t = tiles_[i];
        if (!station_->at(i).control().Running()) {
            if (on && (t.State == TileState::Idle || t.State == TileState::Stopped))
                t.State = TileState::Waiting;
            if (!on && t.State == TileState::Waiting) t.State = TileState::Idle;
            if (!on && t.State == TileState::WaitRemoval)
                t.State = t.Passed ? TileState::Passed : TileState::Failed;
        }
        emit tileChanged(static_cast<int>(i));
    }
    if (on) {
        presenceTimer_->start();
        PollPresence();
    } else {
        presenceTimer_->stop();
    }
}

void StationModel::PollPresence() {
    if (!startOnConnect_) return;
    for (std::size_t i = 0; i < Size(); ++i) {
        if (station_->at(i).control().Running()) continue;
        const bool present = presence_.Present(tiles_[i].Device);
        if (waitGone_[i]) {
            if (!present) {
                waitGone_[i] = false;
                ClearUnit(tiles_[i]);
                tiles_[i].State = TileState::Waiting;
                emit tileChanged(static_cast<int>(i));
            }
        } else if (present && JobReady()) {
            StartPosition(i);
        }
    }
    AfterCommand();
}

void StationModel::Serve() {
    station_->Serve();
    AfterCommand();
}

void StationModel::ArmWake() {
    if (!Running()) {
        wake_->stop();
        return;
    }
    const std::int64_t now = clock_.NowMs();
    std::int64_t due = station_->NextWakeMs().value_or(now + kTickMs);
    for (std::size_t i = 0; i < station_->Size(); ++i) {
        DownloadControl& control = station_->at(i).control();
        if (!control.FastRun()) continue;
        SerialPort& port = control.port();
        if (port.BytesWaiting() > 0) {
            due = now;
        } else if (const std::optional<std::int64_t> arrival = port.NextArrivalMs()) {
            due = std::min(due, *arrival);
        }
    }
    wake_->start(static_cast<int>(std::clamp<std::int64_t>(due - now, 0, INT_MAX)));
}

}  // namespace qz::app
