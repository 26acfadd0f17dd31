/*
 * Moves runs from the local store to the fleet database in batches. The first SendWaitingRuns does
 * the sending, the second wraps it in a short-lived connection, and FleetUploader calls it from a
 * thread that keeps store and connection between passes. The mutex guards the flags and the
 * problem text; the waiting count is atomic.
 */
#include "FleetUpload.h"

#include <algorithm>
#include <vector>

namespace qz {

// Each batch is uploaded before it is marked, and the loop ends only because marked rows drop out
// of Unsent. With 1200 runs and a batch of 500 it sends 500, 500 and 200.
UploadPass SendWaitingRuns(RunStore& store, FleetDatabase& db, const UploadOptions& options) {
    UploadPass pass;
    for (;;) {
        // A batch setting of 0 or less still sends one run at a time.
        const std::vector<RunRow> rows = store.Unsent(std::max(1, options.Batch));
        if (rows.empty()) break;
        if (std::string e = db.Upload(rows, options.Hook); !e.empty()) {
            pass.Error = e;
            break;
        }
        std::vector<std::int64_t> seqs;
        seqs.reserve(rows.size());
        for (const RunRow& r : rows) seqs.push_back(r.Seq);
        // A failure here leaves the rows to be sent again; the database keeps them once.
        if (std::string e = store.MarkSent(seqs); !e.empty()) {
            pass.Error = "the run store: " + e;
            break;
        }
        pass.Sent += static_cast<std::int64_t>(rows.size());
    }
    pass.Waiting = store.UnsentCount();
    return pass;
}

UploadPass SendWaitingRuns(RunStore& store, const FleetConnection& connection,
                           const UploadOptions& options) {
    UploadPass pass;
    pass.Waiting = store.UnsentCount();
    // With nothing waiting, no connection is made.
    if (pass.Waiting == 0) return pass;
    std::string error;
    const auto db = FleetDatabase::Connect(connection, options.ConnectTimeout, error);
    if (!db) {
        pass.Error = error;
        return pass;
    }
    return SendWaitingRuns(store, *db, options);
}

// The thread starts in the last initializer, and thread_ must stay the last member: Loop uses all
// the others at once.
FleetUploader::FleetUploader(std::filesystem::path storePath, FleetConnection connection,
                             UploadOptions options)
    : storePath_(std::move(storePath)),
      connection_(std::move(connection)),
      options_(std::move(options)),
      thread_([this] { Loop(); }) {}

FleetUploader::~FleetUploader() {
    {
        // Set under the mutex so that the signal cannot fall between Loop's check and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void FleetUploader::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

std::string FleetUploader::Problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void FleetUploader::Loop() {
    std::unique_ptr<RunStore> store;
    std::unique_ptr<FleetDatabase> db;
    std::chrono::milliseconds retry = options_.RetryFirst;
    bool last = false;
    for (;;) {
        std::string problem;
        if (!store) store = RunStore::Open(storePath_, problem);
        if (store) {
            waiting_ = store->UnsentCount();
            if (waiting_ > 0 && (!db || !db->Good()))
                db = FleetDatabase::Connect(connection_, options_.ConnectTimeout, problem);
            if (waiting_ > 0 && db) {
                const UploadPass pass = SendWaitingRuns(*store, *db, options_);
                waiting_ = pass.Waiting;
                problem = pass.Error;
                if (!db->Good()) db.reset();
            }
        }
        {
            std::lock_guard lock(mutex_);
            problem_ = problem;
        }
        if (last) return;
        const bool failing = !problem.empty();
        // After failures the waits run 1000, 2000, 4000, 8000, 16000 and then 30000 ms with the
        // default options; one good pass starts them over.
        retry = failing ? retry : options_.RetryFirst;
        std::unique_lock lock(mutex_);
        // A database that is away is tried no more often than the wait between attempts allows,
        // however many runs end meanwhile.
        wake_.wait_for(lock, failing ? retry : options_.Idle,
                       [this, failing] { return stopping_ || (woken_ && !failing); });
        if (failing) retry = std::min(retry * 2, options_.RetryLast);
        // A wake during a pass stays set until here, so the next wait returns at once and the new
        // run is not left for the idle time.
        woken_ = false;
        if (stopping_) {
            // One last attempt for the runs of this process, unless the database was away.
            if (failing) return;
            last = true;
        }
    }
}

}  // namespace qz
