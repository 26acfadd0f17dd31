// The production station behind the station view: one position per device of [Station] Devices,
// each a copy of the window's job on a port of its own, served by the station core from one
// single-shot timer. It keeps what a tile shows (state in words, progress, time, identity), the
// day's counters and the run record, and arms positions for a start when their device appears.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RunLog.h"
#include "engine/IdentityJournaling.h"
#include "station/RunRecording.h"
#include "station/ShortReason.h"
#include "station/Station.h"

class QTimer;

namespace qz::app {

// Tells whether a position's device is there (a USB adapter plugged in).
class DevicePresence {
  public:
    virtual ~DevicePresence() = default;
    virtual bool Present(const std::string& device) = 0;
};

// A device is there while its entry in /dev (or wherever its path points) exists.
class FileDevicePresence : public DevicePresence {
  public:
    bool Present(const std::string& device) override;
};

// The devices named in a set are there: simulations and tests plug and unplug them.
class SetDevicePresence : public DevicePresence {
  public:
    bool Present(const std::string& device) override { return devices.count(device) > 0; }
    std::set<std::string> devices;
};

// One entry of [Station] Devices: "COMk" (k 1 to 8) takes the device of that port, anything
// else is a device path.
struct StationEntry {
    std::string Name;  // "COM2", or the device's last path part
    std::string Device;
    int ComPort = 0;  // 0 for a device path
};

// The entries of a Devices value: separated by commas or semicolons, blanks around them dropped.
std::vector<StationEntry> ParseStationDevices(const std::string& text);

// The positions of [Station] Devices in the settings file; without that key, the job's port.
std::vector<StationEntry> StationEntriesOf(const Session& session);

// What a tile says about its position.
enum class TileState {
    Idle,
    Waiting,  // armed for a start on connect: no device, or no controller answers yet
    Connecting,
    Erasing,
    Programming,
    Verifying,
    Passed,
    Failed,
    Stopped,     // stopped by the operator
    WaitRemoval  // done; starts again once its device has gone
};

struct TileView {
    std::string Name;
    std::string Device;
    std::string Adapter;  // description and USB serial number, empty when unknown
    TileState State = TileState::Idle;
    int Percent = 0;
    std::int64_t ElapsedMs = 0;
    std::string Identity;  // hexadecimal, empty until read
    std::string Message;   // the stop message of the last run
    bool Passed = false;   // the last run's result, kept while the tile waits for removal
    bool Failed = false;
    // Why the last run stopped, for the tile's reason line; None for a pass.
    RunCause Cause;
    // The last start did not lead to a run (no device, busy, no permission, a refused job).
    bool NotStarted = false;
    // Waiting: the device is there and the run knocks for a controller (else there is none).
    bool Knocking = false;
    // The messages of the last run, its last lines, for the tile's details.
    std::string Details;
};

// Units, not runs: a controller is known by its identity, and a unit run again counts once,
// by its last result; one whose identity was never read counts as a unit of its own. Starts that
// never reached a controller are counted apart and leave the yield alone.
struct StationCounts {
    int Passed = 0;       // units whose last run passed
    int Failed = 0;       // units whose last run failed
    int NotStarted = 0;   // starts that led to no run: no device, busy, no permission, refused job
    int FirstPassed = 0;  // units that passed at their first run
    // Final yield: percent of the units that passed, nothing before the first unit.
    std::optional<int> Yield() const { return Percent(Passed); }
    // First-pass yield: percent of the units that passed at their first run.
    std::optional<int> FirstPassYield() const { return Percent(FirstPassed); }
    // One run of the unit `identity` (empty when not read) ended.
    void Count(const std::string& identity, bool passed);

  private:
    std::optional<int> Percent(int count) const {
        const int units = Passed + Failed;
        if (units == 0) return std::nullopt;
        return (count * 100 + units / 2) / units;
    }
    std::map<std::string, bool> lastPassed_;
};

class StationModel : public QObject {
    Q_OBJECT
  public:
    // Makes the port of a position.
    using PortFactory = std::function<std::unique_ptr<SerialPort>(std::size_t position)>;

    // `job` is the window's session; each position gets a copy of its job at Rebuild. The record
    // goes to `recordFile`, or, when it is empty, to one file per day in `recordFolder`.
    StationModel(Session& job, Clock& clock, DeviceProbe& probe, DevicePresence& presence,
                 std::vector<StationEntry> entries, PortFactory makePort, QString recordFile,
                 QString recordFolder, QObject* parent = nullptr);
    ~StationModel() override;

    // Called just before a position starts (a simulation puts a fresh controller on its port).
    void SetBeforeStart(std::function<void(std::size_t position, SerialPort& port)> hook) {
        beforeStart_ = std::move(hook);
    }

    // New copies of the job for every position; nothing while a position runs.
    void Rebuild();

    std::size_t Size() const { return tiles_.size(); }
    const TileView& Tile(std::size_t position) const { return tiles_.at(position); }
    Station& station() { return *station_; }
    bool Running() const;
    // Whether the job is ready for a run: a file opened and its settings confirmed, or a released
    // job whose checks passed (it needs no OK).
    bool JobReady() const;

    // Commands.
    // Starts or retries one position; with start on connect and its device absent, arms it.
    void Activate(std::size_t position);
    // Starts every position that runs not, except those waiting for their device to go.
    void StartAll();
    void StopAll();
    void RetryFailed();
    void SetStartOnConnect(bool on);
    bool StartOnConnect() const { return startOnConnect_; }

    // The loop's side: what the wake-up timer and the presence timer run.
    void Serve();
    void PollPresence();
    QTimer* wakeTimer() const { return wake_; }

    StationCounts Today() const { return today_; }
    StationCounts SinceStart() const { return sinceStart_; }
    // The identity journal of the positions: identities.jsonl in the record folder (the window's
    // journal), or beside the record file when no folder is given.
    QString JournalPath() const;
    // The file the next record goes to.
    QString RecordPath() const;
    // The last record error, empty when the last append went well.
    const std::string& RecordError() const { return recordError_; }

  signals:
    void tileChanged(int position);
    void countsChanged();
    void runningChanged(bool running);

  private:
    class Presenter;
    void StartPosition(std::size_t position);
    void PositionEnded(std::size_t position);
    void UpdateTile(std::size_t position);
    void UpdateRunningTiles();
    void ArmWake();
    void AfterCommand();
    void CountTodayFromFile();
    void CheckReleasedJob();
    // The SHA-256 of the file's SHA-256 and the dialog's parameters, empty when the file cannot
    // be read.
    std::string ConfirmationOf() const;

    Session& job_;
    Clock& clock_;
    DeviceProbe& probe_;
    DevicePresence& presence_;
    std::vector<StationEntry> entries_;
    PortFactory makePort_;
    std::function<void(std::size_t, SerialPort&)> beforeStart_;
    QString recordFile_;
    QString recordFolder_;
    std::unique_ptr<Presenter> presenter_;
    // The log file of the day in the record folder: every position's messages behind its name.
    std::unique_ptr<RunLog> runLog_;
    std::unique_ptr<Station> station_;
    std::vector<TileView> tiles_;
    std::vector<std::unique_ptr<RunRecorder>> recorders_;
    // The identity journal of each position, in the record folder beside the window's.
    std::vector<std::unique_ptr<IdentityJournalKeeper>> journals_;
    // Start on connect: positions done that wait for their device to go.
    std::vector<bool> waitGone_;
    bool startOnConnect_ = false;
    bool releasedChecked_ = false;
    bool wasRunning_ = false;
    QTimer* wake_ = nullptr;
    QTimer* presenceTimer_ = nullptr;
    StationCounts today_;
    StationCounts sinceStart_;
    QString todayDate_;
    std::string recordError_;
};

}  // namespace qz::app
