#include "Station.h"

#include <algorithm>
#include <utility>

#include "JobIdentities.h"
#include "bootmode/FlashReadLink.h"
#include "config/Text.h"
#include "executor/ConnectionDoctor.h"
#include "handshake/HandshakeVersionLink.h"
#include "job/SystemFile.h"
#include "ports/DeviceCheck.h"
#include "ports/ModemManagerNote.h"
#include "record/RunRecord.h"
#include "release/StationRun.h"

namespace qz {

namespace {

constexpr std::int64_t kProgressMs = 100;

const std::string kNewLine(kCrLf);

bool SetupError(StartResult start) {
    return start != StartResult::Started;
}

// A run that changes nothing on the controller.
bool IsLook(RunKind kind) {
    return kind == RunKind::Inspect || kind == RunKind::Read || kind == RunKind::Compare ||
           kind == RunKind::Backup;
}

// The link of a run of `kind` other than a download.
DownloadControl::EngineFactory LinkFor(RunKind kind, FlashReadRequest request) {
    if (kind == RunKind::Doctor)
        return [](const RunPlan& p, LinkTexts texts, ImageSource& image) {
            return std::unique_ptr<LinkEngine>(
                std::make_unique<ConnectionDoctor>(p, std::move(texts), image));
        };
    return [request = std::move(request)](const RunPlan& p, LinkTexts texts,
                                          ImageSource& image) -> std::unique_ptr<LinkEngine> {
        if (IsBootMode(p.series))
            return std::make_unique<FlashReadLink>(p, std::move(texts), image, request);
        return std::make_unique<HandshakeVersionLink>(p, std::move(texts), image);
    };
}

}  // namespace

std::optional<std::string> CheckRunSnapshot(const Session& session, const RunSnapshot* snapshot) {
    if (!session.released) return std::nullopt;
    if (snapshot != nullptr && snapshot->image)
        return release::CheckReleasedImage(session, snapshot->image->bytes());
    // The bytes checked are the bytes programmed: a read that failed refuses the run, and the
    // file is never read again for the check.
    const FrmMainTexts& t = session.frmMain;
    return t.JobImageMissing + session.job.DownloadFileName + "\n" + t.JobHashExpected +
           session.released->SystemFileSha256 + "\n" + t.JobHashFound + "- (cannot be read whole)";
}

const char* StartResultName(StartResult result) {
    switch (result) {
        case StartResult::Started:
            return "started";
        case StartResult::PortAbsent:
            return "port_absent";
        case StartResult::PortOpenFailed:
            return "port_open_failed";
        case StartResult::FileOpenFailed:
            return "file_open_failed";
        case StartResult::BadSeries:
            return "bad_series";
    }
    return "started";
}

const char* RunPhaseName(RunPhase phase) {
    switch (phase) {
        case RunPhase::Connecting:
            return "connecting";
        case RunPhase::Preparing:
            return "preparing";
        case RunPhase::Erasing:
            return "erasing";
        case RunPhase::Programming:
            return "programming";
        case RunPhase::Verifying:
            return "verifying";
    }
    return "programming";
}

int PositionFacts::Percent() const {
    if (Phase == RunPhase::Verifying && VerifyTotal > 0)
        return static_cast<int>(VerifyDone * 100 / VerifyTotal);
    return ProgressTotal > 0 ? static_cast<int>(ProgressDone * 100 / ProgressTotal) : 0;
}

Station::Position::Position(Station& station, std::size_t index, Session& session,
                            std::unique_ptr<Session> own, SerialPort& port,
                            std::unique_ptr<SerialPort> ownPort)
    : station_(station),
      index_(index),
      ownSession_(std::move(own)),
      ownPort_(std::move(ownPort)),
      session_(session),
      port_(port),
      control_(session, port, station.clock_, station.probe_) {
    control_.SetRunJournal(this);
    session_.log.SetOnMessage([this](std::string_view message) {
        recorder_.NoteMessage(message);
        station_.PresenterOf(index_).Logged(index_, message);
    });
}

PositionFacts Station::Position::Facts(std::int64_t nowMs) const {
    PositionFacts f;
    f.Running = control_.Running();
    f.ElapsedMs = f.Running ? nowMs - startedMs_ : endedMs_ - startedMs_;
    const LinkEngine* link = lastStart_ == StartResult::Started ? control_.engine() : nullptr;
    if (link == nullptr) return f;
    f.Phase = link->Phase();
    f.ConnectAttempts = link->ConnectAttempts();
    f.ProgressDone = link->ProgressDone();
    f.ProgressTotal = link->ProgressTotal();
    f.VerifyDone = link->VerifyDone();
    f.VerifyTotal = link->VerifyTotal();
    f.BytesAcknowledged = link->BytesAcknowledged();
    f.PagesSkipped = link->PagesSkipped();
    if (link->plan().mode == DownloadMode::Normal) {
        if (const std::optional<Bytes> id = link->ControllerIdentity())
            f.Identity = HexBytes(id->data(), id->size());
    }
    f.IdentityWritten = control_.IdentityWrittenBack();
    f.Origin = identityOrigin_;
    return f;
}

void Station::Position::EraseStarting(const RunPlan& plan, const Effect& known,
                                      const std::string& fileSha256) {
    const std::string identity = HexBytes(known.bytes.data(), known.bytes.size());
    if (station_.askBeforeRepeat_ && !allowRepeat_ && station_.passed_.count(identity) > 0 &&
        !station_.PresenterOf(index_).ProgramAgain(index_, identity)) {
        // Before the erase: the controller stays as it passed.
        control_.StopDownload(session_.frmMain.PassedUnitAgain + identity, Outcome::Refused);
        return;
    }
    if (journal_) journal_->EraseStarting(plan, known, fileSha256);
}

void Station::Position::RunEnded(const RunPlan& plan, Outcome outcome, const LinkEngine& link) {
    if (journal_) journal_->RunEnded(plan, outcome, link);
}

Station::Station(Clock& clock, DeviceProbe& probe, StationPresenter& presenter)
    : clock_(clock), probe_(probe), presenter_(presenter), todayDay_(LocalToday()) {}

Station::~Station() = default;

Station::Position& Station::Add(Session& session, SerialPort& port) {
    positions_.push_back(std::unique_ptr<Position>(
        new Position(*this, positions_.size(), session, nullptr, port, nullptr)));
    return *positions_.back();
}

Station::Position& Station::AddCopy(const Session& job, int comPort,
                                    std::unique_ptr<SerialPort> port) {
    auto session = std::make_unique<Session>(job);
    session->job.ComPort = static_cast<std::uint8_t>(comPort);
    session->job.ComPortChecked = false;
    Session& s = *session;
    SerialPort& p = *port;
    positions_.push_back(std::unique_ptr<Position>(
        new Position(*this, positions_.size(), s, std::move(session), p, std::move(port))));
    Position& position = *positions_.back();
    position.control_.SetImageInMemory(true);
    return position;
}

void Station::Clear() {
    for (const auto& p : positions_) {
        if (p->HasOwnSession() && p->control_.Running()) return;
    }
    // The shell's own positions come first; the copies behind them go.
    std::erase_if(positions_, [](const auto& p) { return p->HasOwnSession(); });
    presenters_.resize(std::min(presenters_.size(), positions_.size()));
}

void Station::SetPresenterOf(std::size_t index, StationPresenter& presenter) {
    if (presenters_.size() <= index) presenters_.resize(index + 1, nullptr);
    presenters_[index] = &presenter;
}

StationPresenter& Station::PresenterOf(std::size_t index) const {
    if (index < presenters_.size() && presenters_[index] != nullptr) return *presenters_[index];
    return presenter_;
}

void Station::Configure(std::size_t index, PositionOptions options) {
    Position& p = at(index);
    p.options_ = std::move(options);
    p.journal_.reset();
    if (p.options_.JournalFile)
        p.journal_ = std::make_unique<IdentityJournalKeeper>(p.session_, *p.options_.JournalFile);
}

void Station::SetLeaveFileUnwritten(std::size_t index, bool leave) {
    at(index).options_.LeaveFileUnwritten = leave;
}

void Station::SetBackupSha256(std::size_t index, std::string sha256) {
    if (at(index).journal_) at(index).journal_->SetBackupSha256(std::move(sha256));
}

void Station::SetRecordFile(std::size_t index, std::filesystem::path file) {
    at(index).options_.RecordFile = std::move(file);
}

std::optional<RunPlan> Station::MakePlan(Position& p, std::string& refusal) {
    std::optional<RunPlan> plan = ResolveRunPlan(p.session_, p.Device());
    if (!plan) return std::nullopt;
    const PositionOptions& o = p.options_;
    if (o.BootRate) plan->BootRate = *o.BootRate;
    // The device's unfinished runs, always, so that the link can stop before an erase over one.
    if (p.journal_) AddInterruptedRun(*plan, p.journal_->path());
    if (o.Resume || o.Identity) {
        const std::string option = o.Resume ? "--resume" : "--identity";
        if (!IsBootMode(plan->series)) {
            refusal = option + " serves QZ1, QZ2 and QZ4 only";
            return std::nullopt;
        }
        plan->Resume = o.Resume;
        if (o.Identity) {
            plan->IdentityOverride = *o.Identity;
            // The identity names the run it continues; another controller's run is never taken.
            plan->Interrupted.reset();
            ChooseInterruptedRun(*plan, *plan->IdentityOverride);
        }
        if (o.Resume && plan->Unfinished.empty() && !plan->IdentityOverride &&
            !o.ResumeWhereUnfinished) {
            refusal = "--resume: the identity journal " +
                      (p.journal_ ? p.journal_->path().string() : std::string("-")) +
                      " holds no unfinished download of " + plan->Device;
            return std::nullopt;
        }
    }
    return plan;
}

std::string Station::Prepare(std::size_t index) {
    Position& p = at(index);
    std::string refusal;
    p.prepared_ = MakePlan(p, refusal);
    p.planPrepared_ = refusal.empty();
    return refusal;
}

std::optional<RunPlan> Station::LookPlan(std::size_t index) const {
    const Position& p = at(index);
    std::optional<RunPlan> plan = ResolveRunPlan(p.session_, p.Device());
    if (plan) plan->ReadsOnly = true;
    return plan;
}

StartResult Station::Start(std::size_t index, std::optional<RunPlan> plan) {
    return StartRun(index, std::move(plan), true);
}

std::optional<StartResult> Station::StartKind(std::size_t index, RunRequest request,
                                              std::optional<RunPlan> plan) {
    Position& p = at(index);
    if (p.control_.Running()) return StartResult::Started;
    const RunKind kind = request.Kind;
    p.request_ = std::move(request);
    if (kind == RunKind::Download || kind == RunKind::Restore)
        return StartRun(index, std::move(plan), true, kind);
    if (kind == RunKind::Doctor)
        p.session_.log.AddMessage(p.session_.frmMain.DoctorStart + kNewLine);
    if (!plan && kind == RunKind::Backup && p.PreparedPlan() != nullptr) plan = *p.PreparedPlan();
    if (!plan) plan = LookPlan(index);
    if (!plan) return std::nullopt;
    if (kind == RunKind::Doctor) plan->FastLink = false;
    return StartRun(index, std::move(plan), true, kind);
}

StartResult Station::StartRun(std::size_t index, std::optional<RunPlan> plan, bool explicitStart,
                              RunKind kind) {
    Position& p = at(index);
    if (p.control_.Running()) return StartResult::Started;
    if (p.HasOwnSession() && !canStart_()) return p.lastStart_;
    PresenterOf(index).Starting(index);
    Session& session = p.session_;
    p.lastRefusal_.clear();
    p.kind_ = kind;
    p.results_ = RunResults{};
    p.results_.Kind = kind;
    p.refusedBySystem_.reset();
    if (kind == RunKind::Doctor) {
        // The system's checks first: the device is opened only when they pass.
        const DoctorCause cause = ReportDeviceCheck(
            session.frmMain,
            CheckDevice(p.request_.SystemRoot, p.Device(), AccessIdentity::OfThisProcess()),
            session.log);
        if (cause != DoctorCause::Answers) p.refusedBySystem_ = cause;
    }
    if (p.options_.NoteModemManager && !p.refusedBySystem_) {
        if (const auto note = ModemManagerNote(session.frmMain, p.Device()))
            session.log.AddMessage(*note);
    }
    if (!plan) {
        if (std::exchange(p.planPrepared_, false)) {
            plan = std::exchange(p.prepared_, std::nullopt);
        } else {
            plan = MakePlan(p, p.lastRefusal_);
        }
    }
    // A new run: a fresh record, its first half now. A download goes into the station's store.
    p.recorder_ = RunRecorder(p.options_.RecordFile, operator_, !(plan && plan->ReadsOnly));
    p.recordError_.clear();
    p.startedMs_ = clock_.NowMs();
    p.recorder_.Begin(session, p.control_, p.startedMs_);
    p.ended_ = false;
    p.phaseShown_.reset();
    p.identityShown_ = false;
    p.identityOrigin_ = IdentityOrigin::Unknown;
    p.allowRepeat_ = explicitStart;
    p.waiting_.clear();
    p.line_ = LineState::Running;
    p.runPlan_ = plan;

    // A released job: the copy of the system file the run reads is checked before the port
    // opens, and the run never writes the released file.
    const bool released = session.released.has_value();
    p.control_.SetImageInMemory(released || p.HasOwnSession() || p.options_.LeaveFileUnwritten ||
                                kind == RunKind::Restore);
    // A look or the connection check: its own link for this run only.
    DownloadControl::EngineFactory download = p.control_.engineFactory();
    if (IsLook(kind) || kind == RunKind::Doctor) {
        FlashReadRequest pages;
        const bool readsPages =
            kind == RunKind::Read || kind == RunKind::Compare || kind == RunKind::Backup;
        if (plan && readsPages && IsBootMode(plan->series))
            pages.Pages = PagesToRead(*plan, kind == RunKind::Backup || p.request_.Whole);
        p.control_.SetEngineFactory(LinkFor(kind, std::move(pages)));
    }
    // A released job that hands each controller an identity of its range: the same object while
    // the job stays the same, so that the runs going on keep their values.
    identities_ = release::JobIdentities::Of(*this, session);
    const bool handsIdentity = identities_ && !IsLook(kind) && kind != RunKind::Doctor;
    p.control_.SetIdentityObserver(handsIdentity ? &identities_->Observer(index) : nullptr);
    if (p.refusedBySystem_) {
        session.log.AddMessage(session.frmMain.DoctorVerdict +
                               DoctorCauseCode(*p.refusedBySystem_) + kNewLine);
        p.lastStart_ = StartResult::PortAbsent;
    } else if (!p.lastRefusal_.empty()) {
        p.lastStart_ = StartResult::FileOpenFailed;
    } else if (!plan) {
        p.lastStart_ = StartResult::BadSeries;
    } else if (released) {
        SystemFileHandle file;
        std::optional<RunSnapshot> snapshot = ReadRunSnapshot(file, plan->DownloadFileName);
        file.Close();
        // The bytes checked are the bytes programmed: a snapshot that could not be read refuses
        // the run, and the file is not read again for the check.
        std::optional<std::string> refusal =
            CheckRunSnapshot(session, snapshot ? &*snapshot : nullptr);
        if (!refusal && identities_ && snapshot && snapshot->image && !IsLook(kind) &&
            kind != RunKind::Doctor)
            refusal = identities_->Prepare(session, *plan, *snapshot->image);
        if (refusal) {
            p.lastRefusal_ = std::move(*refusal);
            p.recorder_.NoteMessage(p.lastRefusal_);
            p.lastStart_ = StartResult::FileOpenFailed;
        } else if (snapshot) {
            p.lastStart_ = p.control_.Start(*plan, std::move(*snapshot));
        } else {
            p.lastStart_ = p.control_.Start(*plan);
        }
    } else {
        p.lastStart_ = p.control_.Start(*plan);
    }
    p.control_.SetEngineFactory(std::move(download));
    PresenterOf(index).StartDone(index, p.lastStart_);
    if (p.control_.Running()) ReportFacts(index);
    PresenterOf(index).LineChanged(index);
    ReportEnds();
    return p.lastStart_;
}

void Station::StartAll() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        // A position whose controller is done waits for it to be taken off.
        if (!at(i).HasOwnSession() || at(i).line_ == LineState::RemoveFirst) continue;
        StartRun(i, std::nullopt, false);
    }
}

void Station::RetryFailed() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        const Position& p = at(i);
        if (!p.HasOwnSession() || p.control_.Running() || p.ended_ == false) continue;
        // A look or a connection check is no failed unit.
        if (p.kind_ != RunKind::Download && p.kind_ != RunKind::Restore) continue;
        const std::string& result = p.Record().Result;
        if (result.empty() || result == "finished" || result == "stopped" || IsLookResult(result))
            continue;
        StartRun(i, std::nullopt, true);
    }
}

void Station::Stop(std::size_t index) {
    Position& p = at(index);
    if (!p.control_.Running()) return;
    p.control_.DownloadCommand();
    ReportEnds();
}

void Station::StopAll() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (at(i).HasOwnSession()) Stop(i);
    }
}

void Station::StopWith(std::size_t index, const std::string& message, Outcome outcome) {
    Position& p = at(index);
    if (!p.control_.Running()) return;
    p.control_.StopDownload(message + std::string(kCrLf), outcome);
    ReportEnds();
}

void Station::SetStartOnConnect(bool on, DevicePresence* presence) {
    presence_ = on ? presence : nullptr;
    if (presence_) {
        std::vector<std::string> devices;
        for (const auto& p : positions_) {
            if (p->HasOwnSession()) devices.push_back(p->Device());
        }
        presence_->Watch(devices);
        nextLookMs_ = clock_.NowMs() + DevicePresence::kLookMs;
    }
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = at(i);
        if (!p.HasOwnSession() || p.control_.Running()) continue;
        if (presence_) {
            // Whatever is attached now may have just passed: it must go before it is started.
            p.present_ = presence_->Present(p.Device());
            p.line_ = p.present_ ? LineState::RemoveFirst : LineState::Armed;
        } else {
            p.line_ = LineState::Idle;
        }
        PresenterOf(i).LineChanged(i);
    }
}

void Station::Arm(std::size_t index) {
    Position& p = at(index);
    if (!presence_ || p.control_.Running()) return;
    p.line_ = LineState::Armed;
    PresenterOf(index).LineChanged(index);
}

bool Station::DevicePresent(std::size_t index) const {
    return presence_ != nullptr && presence_->Present(at(index).Device());
}

void Station::LookForDevices() {
    if (!presence_) return;
    presence_->Drain();
    nextLookMs_ = clock_.NowMs() + DevicePresence::kLookMs;
    for (std::size_t i = 0; i < positions_.size() && presence_; ++i) {
        Position& p = at(i);
        if (!p.HasOwnSession()) continue;
        const bool present = presence_->Present(p.Device());
        const bool came = present && !p.present_;
        if (!present && p.present_) p.unit_ = 0;  // the unit on it went with it
        p.present_ = present;
        if (p.control_.Running()) continue;
        if (!present && p.line_ == LineState::RemoveFirst) {
            p.line_ = LineState::Armed;
            PresenterOf(i).LineChanged(i);
        } else if (came && p.line_ == LineState::Armed) {
            StartRun(i, std::nullopt, false);
        }
    }
}

void Station::CountToday(const std::filesystem::path& file, const std::string& localDay) {
    todayDay_ = localDay;
    today_ = StationCounts::FromRecordFile(file, localDay);
}

bool Station::Running() const {
    return std::any_of(positions_.begin(), positions_.end(),
                       [](const auto& p) { return p->control_.Running(); });
}

std::optional<std::int64_t> Station::NextWakeMs() const {
    std::optional<std::int64_t> due;
    for (const auto& p : positions_) {
        const std::optional<std::int64_t> wake = p->control_.NextWakeMs();
        // The earliest time wins: wakes of 300, none and 200 give 200.
        if (wake && (!due || *wake < *due)) due = wake;
    }
    return due;
}

std::optional<std::int64_t> Station::DueMs(std::int64_t nowMs) const {
    std::optional<std::int64_t> due = NextWakeMs();
    const auto earlier = [&due](std::int64_t t) {
        if (!due || t < *due) due = t;
    };
    if (Running() && !due) due = nowMs + kTickMs;
    for (const auto& p : positions_) {
        const DownloadControl& control = p->control_;
        if (!control.FastRun()) continue;
        // A fast run judges its reply the moment it is there.
        if (p->port_.BytesWaiting() > 0) {
            earlier(nowMs);
        } else if (const std::optional<std::int64_t> arrival = p->port_.NextArrivalMs()) {
            earlier(*arrival);
        }
    }
    if (presence_ && presence_->Descriptor() < 0) earlier(nextLookMs_);
    return due;
}

void Station::Serve() {
    for (auto& p : positions_) p->control_.Service();
    ReportEnds();
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (at(i).control_.Running()) ReportFacts(i);
    }
    const std::int64_t now = clock_.NowMs();
    if (presence_ && presence_->Descriptor() < 0 && now >= nextLookMs_) LookForDevices();
    if (now - progressShownMs_ >= kProgressMs) {
        progressShownMs_ = now;
        presenter_.ProgressDue(now);
        // Each other presenter once.
        std::set<StationPresenter*> told{&presenter_};
        for (StationPresenter* other : presenters_) {
            if (other != nullptr && told.insert(other).second) other->ProgressDue(now);
        }
    }
}

void Station::ReportFacts(std::size_t index) {
    Position& p = at(index);
    const LinkEngine* link = p.control_.engine();
    if (link == nullptr) return;
    const RunPhase phase = link->Phase();
    if (p.phaseShown_ != phase) {
        p.phaseShown_ = phase;
        PresenterOf(index).PhaseChanged(index, phase);
    }
    if (!p.identityShown_) {
        const PositionFacts facts = p.Facts(clock_.NowMs());
        if (!facts.Identity.empty()) {
            p.identityShown_ = true;
            PresenterOf(index).IdentityRead(index, facts.Identity);
            NoteIdentityOrigin(index, facts.Identity);
        }
    }
    // A factory download reads no identity: it programs the one of its image once it erases.
    if (link->plan().mode == DownloadMode::Factory &&
        (phase == RunPhase::Erasing || phase == RunPhase::Programming ||
         phase == RunPhase::Verifying))
        NoteIdentityOrigin(index, {});
}

void Station::NoteIdentityOrigin(std::size_t index, const std::string& read) {
    Position& p = at(index);
    const LinkEngine* link = p.control_.engine();
    if (link == nullptr || p.identityOrigin_ != IdentityOrigin::Unknown ||
        !IsBootMode(link->plan().series))
        return;
    std::optional<identity::Grant> taken;
    if (identities_) taken = identities_->Taken(index);
    std::optional<identity::GrantOrigin> grant;
    if (taken) grant = taken->Origin;
    std::string identity = read;
    if (identity.empty() && taken) identity = identity::IdentityHex(taken->Value);
    p.identityOrigin_ = OriginOfIdentity(link->plan(), identity, grant);
    PresenterOf(index).IdentityOriginKnown(index, identity, p.identityOrigin_);
}

std::string Station::UnitOf(Position& p, const std::string& identity) {
    if (p.unit_ == 0) p.unit_ = nextUnit_++;
    const std::string positionUnit =
        "pos:" + std::to_string(p.index_) + "#" + std::to_string(p.unit_);
    if (identity.empty()) return positionUnit;
    const std::string key = "id:" + identity;
    today_.Rename(positionUnit, key);
    sinceStart_.Rename(positionUnit, key);
    return key;
}

void Station::Finish(std::size_t index) {
    Position& p = at(index);
    p.ended_ = true;
    p.endedMs_ = clock_.NowMs();
    if (p.lastStart_ == StartResult::Started) ReportFacts(index);
    p.recorder_.NoteIdentityOrigin(IdentityOriginName(p.identityOrigin_));
    const bool look = IsLook(p.kind_) || p.kind_ == RunKind::Doctor;
    if (look) ConcludeKind(p);
    // The one place a finished record is made: in the store and the record file (when named)
    // before the result is shown; a backup is part of the download behind it.
    if (p.kind_ == RunKind::Backup) {
        p.recorder_.Conclude(p.control_, p.lastStart_, p.endedMs_);
    } else {
        p.recordError_ = p.recorder_.Finish(p.control_, p.lastStart_, p.endedMs_);
    }
    const RunRecord& r = p.recorder_.Record();
    if (const std::string day = LocalToday(); day != todayDay_) {
        todayDay_ = day;
        today_ = {};
    }
    const std::optional<Outcome> outcome =
        p.lastStart_ == StartResult::Started ? p.control_.LastOutcome() : std::nullopt;
    if (!p.HasOwnSession() || look) {
        // The window's own run is no unit of the line, nor is a look at a controller.
    } else if (SetupError(p.lastStart_)) {
        today_.AddNotStarted();
        sinceStart_.AddNotStarted();
    } else {
        const std::string unit = UnitOf(p, r.IdentityHex);
        today_.AddRun(unit, r.Result);
        sinceStart_.AddRun(unit, r.Result);
        if (outcome == Outcome::Finished) {
            if (!r.IdentityHex.empty()) passed_.insert(r.IdentityHex);
            p.unit_ = 0;  // the next run is the next controller
        }
    }
    // On a line the controller is taken off before the next one; a start that did not lead to a
    // run waits for its device as before.
    if (presence_ && p.HasOwnSession()) {
        p.line_ = p.lastStart_ == StartResult::Started && !look ? LineState::RemoveFirst
                                                                : LineState::Armed;
    } else {
        p.line_ = LineState::Idle;
    }
    // A run that stopped before its erase over an unfinished run waits for the shell's answer.
    if (outcome == Outcome::Refused) {
        const LinkEngine* link = p.control_.engine();
        if (link != nullptr && link->StoppedForUnfinished()) p.waiting_ = link->plan().Unfinished;
    }
    if (look) {
        StationPresenter& presenter = PresenterOf(index);
        const RunResults& results = p.results_;
        if (results.Inspect) presenter.Inspected(index, *results.Inspect);
        if (results.Read) presenter.FlashRead(index, *results.Read);
        if (results.Compare) presenter.Compared(index, *results.Compare);
        if (results.Backup) presenter.BackupDone(index, *results.Backup);
        if (results.Doctor) presenter.DoctorDone(index, *results.Doctor);
    }
    PresenterOf(index).Ended(index);
    PresenterOf(index).LineChanged(index);
    if (!p.waiting_.empty()) {
        const std::string chosen = PresenterOf(index).ContinueUnfinished(index, p.waiting_);
        if (!chosen.empty()) ContinueRun(index, chosen);
    }
}

void Station::ConcludeKind(Position& p) {
    Session& session = p.session_;
    const FrmMainTexts& t = session.frmMain;
    const DownloadControl& control = p.control_;
    RunResults& r = p.results_;
    const bool started = p.lastStart_ == StartResult::Started;
    const LinkEngine* link = started ? control.engine() : nullptr;
    const bool finished = started && control.LastOutcome() == Outcome::Finished;
    const ControllerLook look = link && link->Look() ? *link->Look() : ControllerLook{};
    const std::map<std::int32_t, Bytes>* pages = link ? link->PagesRead() : nullptr;
    const std::size_t imageLength =
        started && control.imageCopy() ? ReadLayout(control.imageCopy()->bytes()).ImageLength() : 0;
    switch (p.kind_) {
        case RunKind::Download:
        case RunKind::Restore:
            return;
        case RunKind::Inspect:
            r.Inspect = InspectResult{look};
            r.Asked = finished;
            if (finished) r.RecordResult = "inspected";
            break;
        case RunKind::Read: {
            ReadResult read{look, p.request_.File, false, pages ? pages->size() : 0};
            if (finished && pages && p.runPlan_)
                read.Saved = SaveReadFlash(session, *p.runPlan_, *pages, look,
                                           p.request_.File.string(), p.request_.Whole, imageLength);
            r.Asked = read.Saved;
            if (read.Saved) r.RecordResult = "read";
            r.Read = std::move(read);
            break;
        }
        case RunKind::Compare: {
            CompareResult compare{look, {}, pages ? pages->size() : 0};
            if (finished && pages && p.runPlan_ && control.imageCopy()) {
                compare.Differing =
                    CompareWithFile(session, *p.runPlan_, *pages, *control.imageCopy());
                r.Asked = compare.Same();
                r.RecordResult = compare.Same() ? "compared" : "differs";
            }
            r.Compare = std::move(compare);
            break;
        }
        case RunKind::Backup: {
            BackupResult backup{look, {}, {}};
            if (finished && pages && p.runPlan_)
                backup =
                    KeepBackup(session, *p.runPlan_, *pages, look, p.request_.File, imageLength);
            else
                session.log.AddMessage(t.BackupFailed + kNewLine);
            r.Asked = backup.Kept();
            r.Backup = std::move(backup);
            break;
        }
        case RunKind::Doctor: {
            DoctorResult doctor;
            doctor.SystemChecksPassed = !p.refusedBySystem_;
            if (p.refusedBySystem_) {
                doctor.Cause = *p.refusedBySystem_;
            } else if (!started) {
                // The system's checks passed, yet the open failed: another program took the
                // device exclusively, or it went away; the executor's lines say which.
                doctor.Cause = DoctorCause::DeviceBusy;
                session.log.AddMessage(t.DoctorVerdict + DoctorCauseCode(doctor.Cause) + kNewLine);
            } else {
                if (link && control.LastOutcome() && link->Verdict())
                    doctor.Cause = *link->Verdict();
            }
            r.Asked = doctor.Cause == DoctorCause::Answers;
            r.RecordResult = "doctor";
            r.Doctor = doctor;
            p.recorder_.NameResult("doctor", DoctorCauseCode(doctor.Cause));
            return;
        }
    }
    p.recorder_.NameResult(r.RecordResult);
}

void Station::ReportEnds() {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = *positions_[i];
        if (p.ended_ || p.control_.Running()) continue;
        Finish(i);
    }
}

}  // namespace qz
