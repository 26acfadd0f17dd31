// A released job with an identity source, at a station: each run is offered a value of the job's
// range before its port opens (a range used up, a store that cannot be reached, a list that is
// not the released one refuse the run, nothing erased), the factory download writes the value
// into the run's copy of the image, the normal download puts it in only where the identity page
// reads blank, and the value is committed when the run's pages, the identity page with them,
// read back right; a failed run burns or gives it back by the job's policy.
//
// The store: the station's SQLite $XDG_STATE_HOME/qzdownsys/runs.sqlite, or the PostgreSQL of
// [Identity] Database= (a libpq connection string; the station's station.ini wins), with
// [Identity] Lease=N values of each range leased to the station for when it is away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Station.h"
#include "identity/IdentityAllocator.h"
#include "job/Session.h"
#include "release/JobFile.h"

namespace qz::release {

class JobIdentities {
  public:
    // Nothing when the session's released job has no identity source. A job whose range cannot
    // be used (a list file missing or changed) gives an object that refuses every run.
    static std::shared_ptr<JobIdentities> For(qz::Station& station, const Session& session);
    // The same for a station whose runs are guarded again before each start (the window, the
    // station view): the station keeps the one it has while the job stays the same, so that the
    // runs going on keep their values.
    static std::shared_ptr<JobIdentities> Of(qz::Station& station, const Session& session);

    // Takes on the positions the station has gained since.
    void Cover(qz::Station& station);
    ~JobIdentities();

    // Before the port of `run`'s position opens: the value for the controller into `plan` or
    // `image`; the refusal text otherwise.
    std::optional<std::string> Prepare(const Session& run, RunPlan& plan, MemoryImage& image);

    // The executor's observer of position `position`.
    RunJournal& Observer(std::size_t position);

    // The value of the range that the current or last run of `position` goes on with: from the
    // start of a factory download, from the identity known before the erase of a normal one.
    // Nothing before, and for a controller whose identity is no value of the range.
    std::optional<identity::Grant> Taken(std::size_t position) const;

    // How many values of the job's range are left and the next one, as the store has them now;
    // nothing when the range cannot be used or the store cannot be reached (`whyNot` says why).
    std::optional<identity::RangeStatus> Left(std::string* whyNot);

  private:
    struct Position;
    class PositionObserver;
    JobIdentities() = default;
    void Known(std::size_t position, const Effect& known);
    void Ended(std::size_t position, const RunPlan& plan, Outcome outcome, const LinkEngine& link);
    identity::IdentityAllocator* Store(std::string* whyNot);

    std::filesystem::path jobPath_;
    JobFile job_;
    std::string jobFile_;
    std::string jobSha256_;
    std::string problem_;
    std::optional<identity::IdentityRange> range_;
    identity::FailPolicy policy_ = identity::FailPolicy::Burn;
    std::string database_;
    std::uint64_t lease_ = 0;  // [Identity] Lease: values of the database's range kept leased
    std::string jobName_;
    std::string jobVersion_;
    std::unique_ptr<identity::IdentityAllocator> store_;
    std::vector<std::unique_ptr<Position>> positions_;
};

}  // namespace qz::release
