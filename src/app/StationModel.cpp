/*
 * Keeps one tile per download position and turns the operator's commands into calls on a Station,
 * which is either owned here or shared with the caller. Rebuild makes a port and a position for
 * each entry; from then on the station reports back through the Presenter, which maps its indexes
 * to tiles and updates them. Commands that change the runs end in AfterCommand, which sets the
 * next wake-up and reports when the station begins or ceases to run. With an owned station the
 * wake-up is a timer that calls Serve; with a shared one the caller's function is called and the
 * caller does the serving. In a shared station the tiles start at base_, so calls to it add that
 * offset.
 */
#include "StationModel.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "MenuModel.h"
#include "config/KeyFile.h"
#include "job/IdCheck.h"
#include "job/ParameterChecks.h"
#include "ports/PortListing.h"
#include "record/RunRecord.h"

namespace qz::app {

namespace {

// Text of blanks and tabs alone comes back empty, which the list parser takes as no entry.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<int> ComPortOf(const std::string& entry) {
    // "com3" gives 3; "COM10" has five characters and is therefore read as a device name by the
    // caller.
    if (entry.size() != 4) return std::nullopt;
    std::string head = entry.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (head != "COM" || entry[3] < '1' || entry[3] > '8') return std::nullopt;
    return entry[3] - '0';
}

// The step of a running position in the station's words; an armed position's run that no
// controller has answered yet waits for one (both links knock without a time-out).
TileState RunningState(RunPhase phase, bool startOnConnect) {
    switch (phase) {
        case RunPhase::Connecting:
            return startOnConnect ? TileState::Waiting : TileState::Connecting;
        case RunPhase::Preparing:
            return TileState::Connecting;
        case RunPhase::Erasing:
            return TileState::Erasing;
        case RunPhase::Programming:
            return TileState::Programming;
        case RunPhase::Verifying:
            return TileState::Verifying;
    }
    return TileState::Connecting;
}

// A tile leaves the unit that went: identity, time, bar, message and reason.
void ClearUnit(TileView& t) {
    t.Identity.clear();
    t.Origin = IdentityOrigin::Unknown;
    t.Message.clear();
    t.Details.clear();
    t.Cause = {};
    t.Percent = 0;
    t.ElapsedMs = 0;
    // State and Check are left alone, since the callers set those to suit the moment: a start
    // resets both, a removal changes only the state.
    t.Passed = t.Failed = t.NotStarted = t.Knocking = false;
    t.Unfinished.clear();
}

// What the last start of a position left behind, with what the port listing tells of its device
// (nothing is opened for that).
RunEnd EndOf(const Station::Position& p, const std::string& device, bool present) {
    RunEnd end;
    const DownloadControl& control = p.control();
    end.Start = p.LastStart();
    end.Refusal = p.LastRefusal();
    end.DeviceExists = present;
    // A start that was refused has no outcome or phase to report. Access rights are looked up just
    // in this case, and only for a device that is there.
    if (end.Start != StartResult::Started) {
        if (present)
            end.Access = CheckSerialDeviceAccess("/", ResolveDevice("/", device),
                                                 AccessIdentity::OfThisProcess());
        return end;
    }
    end.Result = control.LastOutcome();
    end.StopMessage = control.LastStopMessage();
    if (const LinkEngine* engine = control.engine()) {
        end.Phase = engine->Phase();
        end.EraseBlock = engine->EraseBlock();
    }
    return end;
}

// The last lines of a position's messages that its tile's details keep.
constexpr std::size_t kDetailLines = 40;

// Walks back from the end and cuts after the line break that precedes the last `lines` lines. A
// break at the very end closes the last line and is not counted: "a\nb\nc\n" with 2 keeps
// "b\nc\n". Shorter texts stay whole.
void KeepLastLines(std::string& text, std::size_t lines) {
    std::size_t count = 0;
    for (std::size_t at = text.size(); at > 0; --at) {
        if (text[at - 1] == '\n' && at != text.size() && ++count >= lines) {
            text.erase(0, at);
            return;
        }
    }
}

// Two types share this name: the parameter is the station's, the result is the view's, whose
// fields are filled from the station's methods.
StationCounts ViewOf(const qz::StationCounts& c) {
    StationCounts v;
    v.Passed = c.Passed();
    v.Failed = c.Failed();
    v.NotStarted = c.NotStarted();
    v.FirstPass = c.FirstPassYield();
    return v;
}

}  // namespace

std::vector<StationEntry> ParseStationDevices(const std::string& text) {
    std::vector<StationEntry> entries;
    std::size_t at = 0;
    // After a trailing separator `at` equals the size; the search then finds nothing, the item is
    // empty and the loop ends. "COM1, /dev/ttyUSB0;" gives two entries, named COM1 and ttyUSB0.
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
    // A file that cannot be opened leaves the content empty, which leads to the single-port
    // fallback below.
    if (file.open(QIODevice::ReadOnly)) content = file.readAll().toStdString();
    std::vector<StationEntry> entries;
    if (const auto value = keyfile::FindValue(content, "Station", "Devices"))
        entries = ParseStationDevices(*value);
    if (entries.empty()) {
        // No usable list means one position on the job's own port, forced into 1 to 8: a ComPort
        // of 0 becomes COM1.
        const int port = std::clamp<int>(session.job.ComPort, 1, 8);
        entries.push_back({"COM" + std::to_string(port), {}, port});
    }
    return entries;
}

// Receives the station's reports. The indexes count over the whole station, so each report first
// goes through Mine, and one for a position outside this view changes no tile.
class StationModel::Presenter : public StationPresenter {
  public:
    explicit Presenter(StationModel& model) : model_(model) {}
    void Logged(std::size_t index, std::string_view message) override {
        const auto position = model_.Mine(index);
        if (!position) return;
        Note(*position, message);
        if (!model_.runLog_) return;
        // Positions run side by side and share one log, so each line carries the tile's name. The
        // message is split at either line-end character; the empty piece inside "\r\n" is skipped.
        const std::string prefix = model_.tiles_[*position].Name + ": ";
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
    void Starting(std::size_t index) override {
        if (const auto p = model_.Mine(index)) model_.Starting(*p);
    }
    void StartDone(std::size_t index, StartResult) override {
        // Has an effect only when the run really began: UpdateTile passes over a position that is
        // not running, so the result of a refused start is not overwritten.
        Update(index);
        model_.ReadSupply();  // the start drew its value
    }
    void PhaseChanged(std::size_t index, RunPhase) override { Update(index); }
    void IdentityRead(std::size_t index, const std::string&) override { Update(index); }
    void IdentityOriginKnown(std::size_t index, const std::string& identity,
                             IdentityOrigin origin) override {
        const auto p = model_.Mine(index);
        if (!p) return;
        TileView& t = model_.tiles_[*p];
        t.Origin = origin;
        // Only fills a gap; an identity already read from the controller stays.
        if (t.Identity.empty()) t.Identity = identity;
        Update(index);
    }
    void Ended(std::size_t index) override {
        if (const auto p = model_.Mine(index)) model_.PositionEnded(*p);
        model_.ReadSupply();  // a failed run may have given its value back
    }
    void ProgressDue(std::int64_t) override { model_.UpdateRunningTiles(); }
    void LineChanged(std::size_t index) override {
        if (const auto p = model_.Mine(index)) model_.LineChanged(*p);
    }

  private:
    void Note(std::size_t position, std::string_view message) {
        std::string& details = model_.tiles_[position].Details;
        for (const char c : message) {
            // Carriage returns are dropped so that KeepLastLines has a single kind of line break
            // to count.
            if (c != '\r') details += c;
        }
        KeepLastLines(details, kDetailLines);
    }
    void Update(std::size_t index) {
        if (const auto p = model_.Mine(index)) model_.UpdateTile(*p);
    }
    StationModel& model_;
};

// The station is owned here: no shared one and an empty wake function, which makes Init create the
// timer.
StationModel::StationModel(Session& job, Clock& clock, DeviceProbe& probe, DevicePresence& presence,
                           std::vector<StationEntry> entries, PortFactory makePort,
                           QString recordFile, QString recordFolder, QObject* parent)
    : StationModel(nullptr, &probe, {}, job, clock, presence, std::move(entries),
                   std::move(makePort), std::move(recordFile), std::move(recordFolder), parent) {}

StationModel::StationModel(Station& shared, std::function<void()> armWake, Session& job,
                           Clock& clock, DevicePresence& presence,
                           std::vector<StationEntry> entries, PortFactory makePort,
                           QString recordFile, QString recordFolder, QObject* parent)
    : StationModel(&shared, nullptr, std::move(armWake), job, clock, presence, std::move(entries),
                   std::move(makePort), std::move(recordFile), std::move(recordFolder), parent) {}

// Both public constructors end here with either a station or a probe, and the probe is
// dereferenced when there is no station. The presenter is made in the initializer list because the
// owned station needs it when constructed.
StationModel::StationModel(Station* shared, DeviceProbe* probe, std::function<void()> armWake,
                           Session& job, Clock& clock, DevicePresence& presence,
                           std::vector<StationEntry> entries, PortFactory makePort,
                           QString recordFile, QString recordFolder, QObject* parent)
    : QObject(parent),
      job_(job),
      clock_(clock),
      presence_(presence),
      entries_(std::move(entries)),
      makePort_(std::move(makePort)),
      recordFile_(std::move(recordFile)),
      recordFolder_(std::move(recordFolder)),
      presenter_(std::make_unique<Presenter>(*this)),
      armShared_(std::move(armWake)) {
    if (shared != nullptr) {
        station_ = shared;
        // Taken before Rebuild adds anything, so it is the station index of this view's first
        // tile.
        base_ = shared->Size();
    } else {
        ownStation_ = std::make_unique<Station>(clock, *probe, *presenter_);
        station_ = ownStation_.get();
    }
    Init();
}

void StationModel::Init() {
    if (!recordFolder_.isEmpty()) runLog_ = std::make_unique<RunLog>(recordFolder_);
    if (!armShared_) {
        wake_ = new QTimer(this);
        wake_->setObjectName(QStringLiteral("StationWake"));
        wake_->setSingleShot(true);
        // Qt's default coarse timers may be several percent off, which would delay serving the
        // link.
        wake_->setTimerType(Qt::PreciseTimer);
        connect(wake_, &QTimer::timeout, this, &StationModel::Serve);
    }
    if (presence_.Descriptor() >= 0) {
        presenceNotifier_ =
            new QSocketNotifier(presence_.Descriptor(), QSocketNotifier::Read, this);
        // Stays silent until SetStartOnConnect turns it on; device changes matter only then.
        presenceNotifier_->setEnabled(false);
        connect(presenceNotifier_, &QSocketNotifier::activated, this, &StationModel::PollPresence);
    }
    // The line's rules: a controller passed here is asked about before its erase (the tile
    // says so; Enter on it programs it), a start waits for the job to be ready.
    station_->SetAskBeforeRepeat(true);
    station_->SetCanStart([this] { return JobReady(); });
    // Set before RecordPath is called, because the name of the daily record contains this date.
    todayDate_ = QDate::currentDate().toString(Qt::ISODate);
    station_->CountToday(RecordPath().toStdString(), todayDate_.toStdString());
    Rebuild();
}

StationModel::~StationModel() {
    for (std::size_t i = 0; i < Size(); ++i) At(i).control().Release();
    // A shared station outlives the view: its positions go with it.
    if (!ownStation_) station_->Clear();
}

std::optional<std::size_t> StationModel::Mine(std::size_t index) const {
    // The first test keeps the unsigned subtraction from wrapping. With base_ 1 and three tiles,
    // indexes 1 to 3 give 0 to 2, while 0 and 4 give nothing.
    if (index < base_ || index - base_ >= tiles_.size()) return std::nullopt;
    return index - base_;
}

void StationModel::Rebuild() {
    // Rebuilding discards the positions and their ports, so it does nothing while one of them
    // runs.
    if (Running()) return;
    // Comes before the positions are added, since it may replace the job they are made from.
    CheckReleasedJob();
    const bool armed = station_->StartOnConnect();
    // Start on connect is switched off while the positions are exchanged and restored once they
    // are all configured, so no run starts on a half-built station.
    station_->SetStartOnConnect(false, nullptr);
    station_->Clear();
    tiles_.assign(entries_.size(), TileView{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const StationEntry& e = entries_[i];
        // An entry given by device has port 0. It takes the job's number, at least 1, merely as a
        // number; the override below supplies the real device.
        const int comPort = e.ComPort != 0 ? e.ComPort : std::max<int>(1, job_.job.ComPort);
        std::unique_ptr<SerialPort> port = makePort_(i);
        // The reference is taken before ownership moves into the station; the port object itself
        // stays where it is.
        SerialPort& p = *port;
        Station::Position& position = station_->AddCopy(job_, comPort, std::move(port));
        station_->SetPresenterOf(base_ + i, *presenter_);
        if (e.ComPort == 0) {
            // The path is copied into the function, so it does not depend on entries_ staying
            // unchanged.
            position.control().SetDeviceOverride([device = e.Device](int) { return device; });
        }
        p.SetOnReadable([this] {
            if (armShared_) {
                // A timer that is already due is left alone, so a burst of readable signals leads
                // to one Serve; one set for later is brought forward to now.
                armShared_();
            } else if (!wake_->isActive() || wake_->remainingTime() > 0) {
                wake_->start(0);
            }
        });
        PositionOptions options;
        options.RecordFile = RecordPath().toStdString();
        options.JournalFile = JournalPath().toStdString();
        station_->Configure(base_ + i, std::move(options));
        TileView& t = tiles_[i];
        t.Name = e.Name;
        t.Device = position.Device();
        if (const auto info = DescribeSerialDevice("/", t.Device)) {
            t.Adapter = info->Description;
            if (!info->SerialNumber.empty()) {
                if (!t.Adapter.empty()) t.Adapter += " ";
                t.Adapter += "#" + info->SerialNumber;
            }
        }
    }
    if (armed) station_->SetStartOnConnect(true, &presence_);
    // Sent after the loop, so a listener that looks at other tiles finds them all filled.
    for (std::size_t i = 0; i < tiles_.size(); ++i) emit tileChanged(static_cast<int>(i));
    ReadSupply();
}

void StationModel::ReadSupply() {
    supply_ = ReadIdentitySupply(*station_, job_);
    emit supplyChanged();
}

bool StationModel::Running() const {
    for (std::size_t i = 0; i < Size(); ++i) {
        if (At(i).control().Running()) return true;
    }
    return false;
}

bool StationModel::JobReady() const {
    // Two ways to be ready: the menu's own download is enabled, or CheckReleasedJob passed the job
    // without the dialog's OK.
    return MenuStateOf(job_, false).DownLoadEnabled || releasedChecked_;
}

std::string StationModel::ConfirmationOf() const {
    // The file as it is and the parameters of the dialog (never the ID codes): a change of
    // either asks for the OK again.
    const std::optional<std::string> file = FileSha256(job_.job.DownloadFileName);
    if (!file) return {};
    const DialogState& d = job_.dialog;
    // The line breaks keep neighbouring fields apart: "1" and "23" must not hash like "12" and
    // "3". The two flags need none, being one character each.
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
        // A confirmation is remembered for plain files only, and written just when it differs, so
        // a rebuild with nothing changed leaves the settings alone.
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
        // An unreadable file gives an empty confirmation, which must not match a setting that is
        // missing.
        if (confirmation.empty() ||
            job_.settings.ReadSetting("Station", "Confirmed") != confirmation)
            return;
    }
    ApplyReleasedJob(job_);
    DialogState fields = job_.dialog;
    fields.PortButtons = {};
    // One port button is set in the copy so that the check finds a port chosen; the dialog's own
    // state is untouched.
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
    // A fixed record file wins over the folder; otherwise the name follows todayDate_, which
    // Starting renews.
    if (!recordFile_.isEmpty()) return recordFile_;
    return QDir(recordFolder_)
        .filePath(QStringLiteral("qzdownsys-station-%1.jsonl").arg(todayDate_));
}

QString StationModel::JournalPath() const {
    // The journal lies beside the record, but its name carries no date, so it goes on from one day
    // to the next.
    const QString folder =
        recordFolder_.isEmpty() ? QFileInfo(recordFile_).absolutePath() : recordFolder_;
    return QDir(folder).filePath(QStringLiteral("identities.jsonl"));
}

StationCounts StationModel::Today() const {
    return ViewOf(station_->Today());
}

StationCounts StationModel::SinceStart() const {
    return ViewOf(station_->SinceStart());
}

void StationModel::Starting(std::size_t i) {
    // The record of the local day, in its folder.
    todayDate_ = QDate::currentDate().toString(Qt::ISODate);
    QDir().mkpath(QFileInfo(RecordPath()).absolutePath());
    station_->SetRecordFile(base_ + i, RecordPath().toStdString());
    TileView& t = tiles_[i];
    ClearUnit(t);
    t.Check.reset();
    t.State = TileState::Connecting;
    if (runLog_) runLog_->Append(t.Name + ": " + At(i).Device() + "\n");
    // Called after the tile is reset and the record is set, with the port the run is about to use.
    if (beforeStart_) beforeStart_(i, At(i).port());
}

void StationModel::PositionEnded(std::size_t i) {
    const Station::Position& p = At(i);
    const DownloadControl& control = p.control();
    TileView& t = tiles_[i];
    t.ElapsedMs = p.EndedMs() - p.StartedMs();
    // A refused start gives no outcome here and so takes the last branch below: Failed, with
    // NotStarted set as well.
    const std::optional<Outcome> outcome =
        p.LastStart() == StartResult::Started ? control.LastOutcome() : std::nullopt;
    // A released job's refusal of the system file is the run's message, in the log and record.
    if (!p.LastRefusal().empty()) At(i).session().log.AddMessage(p.LastRefusal() + "\r\n");
    recordError_ = p.RecordError();
    const RunRecord& r = p.Record();
    t.Origin = p.Facts(p.EndedMs()).Origin;
    // A factory download's value of the job's range stays beside its origin.
    if (!r.IdentityHex.empty() || t.Origin == IdentityOrigin::Unknown) t.Identity = r.IdentityHex;
    t.Message = r.LastMessage;
    // The stop message takes precedence over the record's last message, and its trailing line ends
    // are cut for the tile.
    if (!control.LastStopMessage().empty() && p.LastStart() == StartResult::Started) {
        const std::string& stop = control.LastStopMessage();
        const auto last = stop.find_last_not_of("\r\n");
        t.Message = last == std::string::npos ? stop : stop.substr(0, last + 1);
    }
    t.Cause = CauseOfEnd(EndOf(p, t.Device, presence_.Present(t.Device)));
    t.NotStarted = p.LastStart() != StartResult::Started;
    if (outcome == Outcome::Finished) {
        t.State = TileState::Passed;
        t.Passed = true;
        t.Percent = 100;
    } else if (outcome == Outcome::StoppedByUser) {
        // A stop by the user counts as neither passed nor failed, so both flags stay false.
        t.State = TileState::Stopped;
    } else {
        t.State = TileState::Failed;
        t.Failed = true;
    }
    // Only the state is covered; Passed and Failed keep the result so that LineChanged can bring
    // it back.
    if (p.Line() == LineState::RemoveFirst && outcome != Outcome::StoppedByUser)
        t.State = TileState::WaitRemoval;
    t.Unfinished = p.WaitingRuns();
    // A connection check is judged by its own finding, not by the run's outcome. This comes last
    // and also replaces a WaitRemoval set above.
    if (p.Kind() == RunKind::Doctor && p.Results().Doctor) {
        t.Check = p.Results().Doctor->Cause;
        t.Passed = *t.Check == DoctorCause::Answers;
        t.Failed = !t.Passed;
        t.State = t.Passed ? TileState::Passed : TileState::Failed;
    }
    emit tileChanged(static_cast<int>(i));
    emit countsChanged();
    // The window's timer serves a shared station: the view hears the end here.
    if (armShared_) AfterCommand();
}

void StationModel::LineChanged(std::size_t i) {
    const Station::Position& p = At(i);
    // While a run is on, UpdateTile alone sets the state.
    if (p.control().Running()) return;
    TileView& t = tiles_[i];
    switch (p.Line()) {
        case LineState::Armed:
            // The unit that was done went: the tile waits for the next one, cleared of it.
            if (t.State == TileState::WaitRemoval) ClearUnit(t);
            // A start that failed keeps its reason in view until the device comes.
            if (t.State != TileState::Failed) t.State = TileState::Waiting;
            break;
        case LineState::RemoveFirst:
            // A position the user stopped goes on showing that instead of asking for removal.
            if (t.State != TileState::Stopped) t.State = TileState::WaitRemoval;
            break;
        case LineState::Idle:
            if (t.State == TileState::Waiting) t.State = TileState::Idle;
            // Nobody waits for a removal any more, so the tile returns to the result held in its
            // flags: a passed unit shows Passed again.
            if (t.State == TileState::WaitRemoval)
                t.State = t.Passed   ? TileState::Passed
                          : t.Failed ? TileState::Failed
                                     : TileState::Idle;
            break;
        case LineState::Running:
            break;
    }
    // The runs wait for the operator's answer while the controller stays on the position.
    if (p.Line() == LineState::Armed) {
        t.Unfinished.clear();
    } else {
        t.Unfinished = p.WaitingRuns();
    }
    emit tileChanged(static_cast<int>(i));
}

void StationModel::UpdateTile(std::size_t i) {
    const Station::Position& p = At(i);
    if (!p.control().Running()) return;
    // The facts are taken at the current clock time, so elapsed time and percent advance with each
    // progress tick even when nothing else changed.
    const PositionFacts facts = p.Facts(clock_.NowMs());
    TileView& t = tiles_[i];
    t.ElapsedMs = facts.ElapsedMs;
    t.Percent = facts.Percent();
    t.State = RunningState(facts.Phase, station_->StartOnConnect());
    // Waiting in a running position means the link is calling for a controller that has not
    // answered; without start on connect the same phase shows as Connecting.
    t.Knocking = t.State == TileState::Waiting;
    if (t.Identity.empty()) t.Identity = facts.Identity;
    emit tileChanged(static_cast<int>(i));
}

void StationModel::UpdateRunningTiles() {
    for (std::size_t i = 0; i < Size(); ++i) UpdateTile(i);
}

void StationModel::AfterCommand() {
    ArmWake();
    const bool running = Running();
    // Reports changes only: the first position to start and the last to end send the signal, those
    // in between do not.
    if (running != wasRunning_) {
        wasRunning_ = running;
        emit runningChanged(running);
    }
}

void StationModel::Activate(std::size_t i) {
    if (i >= Size() || At(i).control().Running()) return;
    if (!JobReady()) return;
    // With start on connect and no device present, the position is armed to start when the device
    // comes, instead of failing at once.
    if (station_->StartOnConnect() && !station_->DevicePresent(base_ + i)) {
        station_->Arm(base_ + i);
        return;
    }
    station_->Start(base_ + i);
    AfterCommand();
}

void StationModel::ContinueRun(std::size_t i, const std::string& runId) {
    if (i >= Size() || At(i).control().Running() || !JobReady()) return;
    station_->ContinueRun(base_ + i, runId);
    AfterCommand();
}

std::string StationModel::DiscardRun(std::size_t i, const std::string& runId) {
    // The index is checked here; any other answer is the station's own, passed on unchanged.
    if (i >= Size()) return "no such position";
    return station_->DiscardRun(base_ + i, runId);
}

void StationModel::CheckConnection(std::size_t i) {
    if (i >= Size() || At(i).control().Running() || !JobReady()) return;
    // The finding comes back through PositionEnded, which puts it into the tile's Check.
    RunRequest request = RequestOf(RunKind::Doctor);
    request.SystemRoot = systemRoot_;
    station_->StartKind(base_ + i, request);
    AfterCommand();
}

void StationModel::StartAll() {
    if (!JobReady()) return;
    station_->StartAll();
    AfterCommand();
}

void StationModel::StopAll() {
    // JobReady is not asked, unlike for the starts: runs under way can be stopped even when the
    // job has ceased to be ready.
    station_->StopAll();
    AfterCommand();
}

void StationModel::RetryFailed() {
    if (!JobReady()) return;
    station_->RetryFailed();
    AfterCommand();
}

void StationModel::SetStartOnConnect(bool on) {
    if (on == station_->StartOnConnect()) return;
    station_->SetStartOnConnect(on, &presence_);
    // Presence events are listened to only while they can start a run.
    if (presenceNotifier_ != nullptr) presenceNotifier_->setEnabled(on);
    AfterCommand();
}

bool StationModel::StartOnConnect() const {
    return station_->StartOnConnect();
}

void StationModel::PollPresence() {
    station_->LookForDevices();
    AfterCommand();
}

void StationModel::Serve() {
    // Serving may change what is due next or end a run, so the wake-up is set again afterwards;
    // this keeps the timer going.
    station_->Serve();
    AfterCommand();
}

void StationModel::ArmWake() {
    if (armShared_) {
        armShared_();
        return;
    }
    const std::int64_t now = clock_.NowMs();
    const std::optional<std::int64_t> due = station_->DueMs(now);
    // With nothing due the timer rests until a command or a readable port starts it again.
    if (!due) {
        wake_->stop();
        return;
    }
    // The wait is due time minus now, kept within what the timer's int can hold: due 1500 at 1200
    // waits 300 ms, while due 1100 at 1200 is late and fires at once.
    wake_->start(static_cast<int>(std::clamp<std::int64_t>(*due - now, 0, INT_MAX)));
}

}  // namespace qz::app
