/*
 * Gives the positions of a station identities from the released job's range and settles them with
 * the store when their runs end. Of finds or builds the object for the open job, and Prepare
 * reserves a value and puts it into the plan or the image. During the run the position's observer
 * passes the start of erasing to Known, which fixes the value really in use, and the end to Ended,
 * which reports the outcome to the store. Range and store are shared, while grants and run ids
 * belong to a position.
 */
#include "JobIdentities.h"

#include <map>

#include "bootmode/BootModeFrames.h"
#include "config/Text.h"
#include "identity/IdentityAssignment.h"
#include "identity/IdentityStore.h"
#include "record/IdentityJournal.h"
#include "record/RunRecord.h"
#include "release/StationPolicy.h"

namespace qz::release {

using namespace qz::identity;

// What one position holds between Prepare and Ended. While grant is set, the run's end has still
// to reach the store; known tells Ended whether the controller's identity was reported.
struct JobIdentities::Position {
    Session* session = nullptr;
    std::unique_ptr<PositionObserver> observer;
    std::optional<Grant> grant;
    std::optional<Grant> taken;  // kept after the run's end, for its record
    Drawer drawer;
    bool factory = false;
    bool known = false;
};

class JobIdentities::PositionObserver : public RunJournal {
  public:
    PositionObserver(JobIdentities& owner, std::size_t position)
        : owner_(owner), position_(position) {}
    void EraseStarting(const RunPlan&, const Effect& known, const std::string&) override {
        owner_.Known(position_, known);
    }
    void RunEnded(const RunPlan& plan, Outcome outcome, const LinkEngine& link) override {
        owner_.Ended(position_, plan, outcome, link);
    }

  private:
    JobIdentities& owner_;
    std::size_t position_;
};

namespace {

// The identity bytes where the system file keeps them, each 16-bit word's bytes exchanged.
Bytes StoredOrder(const Identity& id) {
    Bytes stored(id.size());
    // Bytes 01 02 03 04 are stored as 02 01 04 03.
    for (std::size_t i = 0; i + 1 < id.size(); i += 2) {
        stored[i] = id[i + 1];
        stored[i + 1] = id[i];
    }
    return stored;
}

// The main area programs the identity bytes of the image onto their own flash addresses.
bool RangeProgramsIdentity(const RunPlan& plan) {
    // The offset is both the place in the file and the flash address, so the range must contain
    // the bytes and also put them there: with the identity at 4096 and a range from 4000, only a
    // PlcAddress of 4000 passes, as 4000 + 96 = 4096.
    const std::int64_t at = bootmode::IdentityFileOffset(plan.SeriesCode());
    const std::int64_t first = plan.FileStartAddress;
    const std::int64_t length = plan.DownloadLength();
    return first <= at &&
           at + static_cast<std::int64_t>(bootmode::kIdentitySize) <= first + length &&
           plan.PlcAddress + (at - first) == at;
}

}  // namespace

JobIdentities::~JobIdentities() = default;

// Null means that there is no released job or that it assigns no identities. A job that cannot be
// loaded still yields an object, without a range and with problem_ set, so that Prepare refuses
// the run instead of letting it go without an identity.
std::shared_ptr<JobIdentities> JobIdentities::For(qz::Station& station, const Session& session) {
    if (!session.released) return nullptr;
    // The job as it was opened: read again, it must be the same file.
    std::string why;
    const auto loaded = LoadJob(session.released->JobFile, {}, &why);
    std::shared_ptr<JobIdentities> ids(new JobIdentities());
    if (loaded && !loaded->Job.Identity) return nullptr;
    if (!loaded)
        ids->problem_ = why;
    else if (loaded->JobSha256 != session.released->JobSha256)
        ids->problem_ = "the job file " + session.released->JobFile +
                        " changed since it was opened; open it again";
    else if (auto range = LoadIdentityRange(loaded->Path, loaded->Job, &why))
        ids->range_ = std::move(range);
    else
        ids->problem_ = why;
    if (loaded) {
        ids->jobPath_ = loaded->Path;
        ids->job_ = loaded->Job;
    } else
        ids->problem_ = why;
    if (loaded && loaded->Job.Identity) ids->policy_ = loaded->Job.Identity->Policy;
    const std::string database = session.settings.ReadSetting("Identity", "Database");
    if (database != "1") ids->database_ = database;
    // A missing key reads as "1", so a lease is two values or more.
    const std::string lease = session.settings.ReadSetting("Identity", "Lease");
    // At most six digits are converted, so stoull can neither throw nor overflow: "500" becomes
    // 500, while "12a" leaves lease_ as it was.
    if (lease != "1" && !lease.empty() &&
        lease.find_first_not_of("0123456789") == std::string::npos && lease.size() <= 6)
        ids->lease_ = std::stoull(lease);
    ids->jobName_ = session.released->Name;
    ids->jobVersion_ = session.released->Version;
    ids->jobFile_ = session.released->JobFile;
    ids->jobSha256_ = session.released->JobSha256;
    ids->Cover(station);
    return ids;
}

std::shared_ptr<JobIdentities> JobIdentities::Of(qz::Station& station, const Session& session) {
    static std::map<const qz::Station*, std::shared_ptr<JobIdentities>> kept;
    std::shared_ptr<JobIdentities>& ids = kept[&station];
    const bool same = ids && session.released && ids->jobFile_ == session.released->JobFile &&
                      ids->jobSha256_ == session.released->JobSha256;
    bool samePositions = same;
    // Sessions are compared by address. A station that only grew keeps the object with its open
    // grants, and Cover adds the new positions.
    for (std::size_t i = 0; samePositions && i < ids->positions_.size(); ++i)
        samePositions =
            i < station.Size() && ids->positions_[i]->session == &station.at(i).session();
    if (samePositions) {
        ids->Cover(station);
        return ids;
    }
    ids = For(station, session);
    if (!ids) kept.erase(&station);
    // ids refers into the map and must not be read after the erase, so the result is looked up by
    // key.
    return kept.count(&station) ? kept[&station] : nullptr;
}

// Starts behind the existing positions, so their grants and observers stay. Each Position sits
// behind a pointer and does not move when the vector grows.
void JobIdentities::Cover(qz::Station& station) {
    for (std::size_t i = positions_.size(); i < station.Size(); ++i) {
        auto p = std::make_unique<Position>();
        p->session = &station.at(i).session();
        p->observer = std::make_unique<PositionObserver>(*this, i);
        positions_.push_back(std::move(p));
    }
}

RunJournal& JobIdentities::Observer(std::size_t position) {
    return *positions_.at(position)->observer;
}

std::optional<Grant> JobIdentities::Taken(std::size_t position) const {
    return position < positions_.size() ? positions_[position]->taken : std::nullopt;
}

std::optional<RangeStatus> JobIdentities::Left(std::string* whyNot) {
    if (!range_) {
        if (whyNot) *whyNot = problem_;
        return std::nullopt;
    }
    std::string why;
    IdentityAllocator* store = Store(&why);
    if (store == nullptr) {
        store_.reset();
        if (whyNot) *whyNot = why;
        return std::nullopt;
    }
    return store->Status(*range_);
}

// Opens the store on first use and keeps it; a failed opening leaves store_ empty, so the next
// call tries again. An empty database_ means the local SQLite file, one with a lease the leased
// store, and one without a lease PostgreSQL directly.
IdentityAllocator* JobIdentities::Store(std::string* whyNot) {
    if (!store_)
        store_ = database_.empty() ? OpenSqliteIdentityStore(DefaultIdentityStorePath(), whyNot)
                 : lease_ > 0      ? OpenLeasedIdentityStore(database_, DefaultIdentityStorePath(),
                                                             lease_, HostName(), whyNot)
                                   : OpenPgIdentityStore(database_, whyNot);
    return store_.get();
}

// An empty result lets the run go on, a text refuses it. A session that is not among the positions
// goes on with plan and image untouched.
std::optional<std::string> JobIdentities::Prepare(const Session& run, RunPlan& plan,
                                                  MemoryImage& image) {
    Position* p = nullptr;
    for (auto& candidate : positions_)
        if (candidate->session == &run) p = candidate.get();
    if (p == nullptr) return std::nullopt;
    p->grant.reset();
    p->taken.reset();
    p->known = false;
    const std::string refused = run.frmMain.IdentityRefused;
    if (!range_) return refused + problem_;
    // A list is read again at every start: the values handed out are the released ones.
    if (range_->Kind() == SourceKind::List) {
        std::string why;
        // The list loaded here serves only as a check; range_ stays as it was read when the object
        // was made.
        if (!LoadIdentityRange(jobPath_, job_, &why)) return refused + why;
    }
    p->factory = plan.mode == DownloadMode::Factory;
    // Checked before the store is asked, so a refusal here leaves no value reserved.
    if (!RangeProgramsIdentity(plan))
        return refused + "the job's file range does not program the identity bytes at 0x" +
               Hex(static_cast<std::uint32_t>(bootmode::IdentityFileOffset(plan.SeriesCode()))) +
               "; release the job with a range that covers them";
    std::string why;
    IdentityAllocator* store = Store(&why);
    if (store == nullptr) return refused + why;
    p->drawer = Drawer{NewJournalRunId(), HostName(), plan.Device, jobName_, jobVersion_};
    std::optional<Identity> given = plan.IdentityOverride;
    if (!given && plan.Resume && plan.Interrupted) given = plan.Interrupted->Identity;
    // A controller of the device's cut-off run is no new one: its run goes as it always did.
    if (!p->factory && !given && plan.Interrupted) return std::nullopt;
    const Offered offered = OfferIdentity(*store, *range_, given, p->drawer);
    if (!offered.refusal.empty()) {
        // Made again for the next run (the database may be back by then), unless runs going on
        // hold values of it: their ends must still reach it.
        bool held = false;
        // This position's own grant was cleared above, so only other runs count.
        for (const auto& other : positions_) held = held || other->grant.has_value();
        if (!held) store_.reset();
        return refused + offered.refusal;
    }
    p->grant = offered.grant;
    if (!p->grant) return std::nullopt;
    plan.IdentityReservation = p->drawer.RunId;
    const std::string hex = IdentityHex(p->grant->Value);
    // Known ignores factory runs, so the value counts as taken at once and goes straight into the
    // image, in the file's byte order.
    if (p->factory) {
        p->taken = p->grant;
        image.WriteAt(bootmode::IdentityFileOffset(plan.SeriesCode()),
                      StoredOrder(p->grant->Value));
        p->session->log.AddMessage((p->grant->Origin == GrantOrigin::Drawn
                                        ? run.frmMain.IdentityDrawn
                                        : run.frmMain.IdentityKeptOfRange) +
                                   hex + std::string(kCrLf));
    } else if (!given) {
        // Taken only where the identity page reads blank.
        plan.NewIdentity = p->grant->Value;
    }
    return std::nullopt;
}

void JobIdentities::Known(std::size_t position, const Effect& known) {
    Position& p = *positions_.at(position);
    // With an identity of another length known stays false, and Ended then treats the run as one
    // that never learned it.
    if (p.factory || !range_ || !store_ || known.bytes.size() != 8) return;
    p.known = true;
    Identity id{};
    std::copy(known.bytes.begin(), known.bytes.end(), id.begin());
    std::string problem;
    const std::optional<Grant> before = p.grant;
    // The controller's identity may differ from the value offered, so the grant is replaced by the
    // one settled for id.
    p.grant = TakeKnownIdentity(*store_, *range_, before, id, p.drawer, &problem);
    p.taken = p.grant;
    const FrmMainTexts& t = p.session->frmMain;
    const std::string crlf(kCrLf);
    if (!problem.empty()) p.session->log.AddMessage(t.IdentityStoreFail + problem + crlf);
    if (!p.grant) return;
    // Drawn only where the controller has the very value this run drew: after drawing one ending
    // in 05, a controller whose identity ends in 02 is logged as kept.
    const bool drawn = before && before->Value == id && before->Origin == GrantOrigin::Drawn;
    p.session->log.AddMessage((drawn ? t.IdentityDrawn : t.IdentityKeptOfRange) + IdentityHex(id) +
                              crlf);
}

void JobIdentities::Ended(std::size_t position, const RunPlan& plan, Outcome outcome,
                          const LinkEngine& link) {
    Position& p = *positions_.at(position);
    if (!p.grant || !store_) return;
    const Grant grant = *p.grant;
    // Cleared before the store is called, so a second end does nothing and the position no longer
    // counts as holding a value.
    p.grant.reset();
    const FrmMainTexts& t = p.session->frmMain;
    const std::string crlf(kCrLf);
    const std::string hex = IdentityHex(grant.Value);
    if (!p.factory && !p.known) {
        // The run ended before the controller's identity was known: nothing was written.
        if (grant.Origin == GrantOrigin::Drawn) {
            const std::string why = store_->Fail(grant.Value, p.drawer.RunId, false, policy_);
            if (!why.empty()) p.session->log.AddMessage(t.IdentityStoreFail + why + crlf);
        }
        return;
    }
    RunEnd end;
    end.Finished = outcome == Outcome::Finished;
    end.ReadBack = end.Finished && plan.Verify;
    // A run cut off while programming or verifying may already have put the identity into flash,
    // so it counts as written.
    end.Written = end.Finished || link.Phase() == RunPhase::Programming ||
                  link.Phase() == RunPhase::Verifying;
    const std::string why = FinishIdentity(*store_, grant, p.drawer.RunId, end, policy_);
    if (!why.empty()) {
        p.session->log.AddMessage(t.IdentityStoreFail + why + crlf);
        return;
    }
    // A run finished without verification logs nothing here. Under the Burn policy a run stopped
    // while programming is logged as burned, one stopped before that as given back.
    if (end.ReadBack)
        p.session->log.AddMessage(t.IdentityCommitted + hex + crlf);
    else if (!end.Finished)
        p.session->log.AddMessage(
            (end.Written && policy_ == FailPolicy::Burn ? t.IdentityBurned : t.IdentityGivenBack) +
            hex + crlf);
}

}  // namespace qz::release
