// Store and forward: the station's runs go from its own store to the fleet database in the order
// they ended, each once, whenever the database can be reached, on a thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "FleetDatabase.h"
#include "RunStore.h"

namespace qz {

struct UploadOptions {
    std::chrono::milliseconds ConnectTimeout{3000};
    int Batch = 500;
    // Waits between attempts while the database cannot be reached: from the first, doubled up
    // to the last.
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryLast{30000};
    // How long the uploader rests when nothing waits, unless a run wakes it.
    std::chrono::milliseconds Idle{5000};
    // Tests: may end an upload at a stage (FleetDatabase::Upload).
    std::function<bool(UploadStage, std::size_t)> Hook;
};

struct UploadPass {
    std::int64_t Sent = 0;     // runs the database took in this pass
    std::int64_t Waiting = 0;  // runs still waiting after it
    std::string Error;         // why the pass ended early; empty when nothing waits any more
};

// Sends the waiting runs of `store`, oldest first, a batch per transaction, and marks each batch
// sent once its transaction has committed; a run sent again after a crash between the two stays
// once in the database.
UploadPass SendWaitingRuns(RunStore& store, FleetDatabase& db, const UploadOptions& options);

// One pass with a connection of its own: connects (within the time limit), sends, disconnects.
UploadPass SendWaitingRuns(RunStore& store, const FleetConnection& connection,
                           const UploadOptions& options);

class FleetUploader {
  public:
    // Starts the thread; it opens the store at `storePath` on its own connection.
    FleetUploader(std::filesystem::path storePath, FleetConnection connection,
                  UploadOptions options = {});
    // Stops the thread after at most one last attempt, bounded by the connect time limit.
    ~FleetUploader();
    FleetUploader(const FleetUploader&) = delete;
    FleetUploader& operator=(const FleetUploader&) = delete;

    // A run was added: send soon.
    void Wake();
    // The runs waiting to be sent, as last counted.
    std::int64_t Waiting() const { return waiting_.load(); }
    // Why the last attempt failed; empty after a good one.
    std::string Problem() const;

  private:
    void Loop();

    std::filesystem::path storePath_;
    FleetConnection connection_;
    UploadOptions options_;
    std::atomic<std::int64_t> waiting_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::string problem_;
    std::thread thread_;
};

}  // namespace qz
