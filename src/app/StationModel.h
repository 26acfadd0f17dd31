// The production station behind the station view, a Qt adapter over the station core: one
// position per device of [Station] Devices, each a copy of the window's job on a port of its
// own, served from one single-shot timer (and the presence source's notifier). It keeps what a
// tile shows (state in words, progress, time, identity); the plan, the record, the journal, the
// counters and the line's rules (start on connect, wait for removal) are the core's.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IdentitySupply.h"
#include "RunLog.h"
#include "station/ShortReason.h"
#include "station/Station.h"

class QSocketNotifier;
class QTimer;

namespace qz::app {

// Which devices are there: the station core's sources.
using DevicePresence = qz::DevicePresence;
using FileDevicePresence = qz::FileDevicePresence;
using WatchedDevicePresence = qz::WatchedDevicePresence;
using SetDevicePresence = qz::SetDevicePresence;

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
    // Where the identity came from (its own, a new value of the job's range, ...).
    IdentityOrigin Origin = IdentityOrigin::Unknown;
    std::string Message;  // the stop message of the last run
    bool Passed = false;  // the last run's result, kept while the tile waits for removal
    bool Failed = false;
    // Why the last run stopped, for the tile's reason line; None for a pass.
    RunCause Cause;
    // The last start did not lead to a run (no device, busy, no permission, a refused job).
    bool NotStarted = false;
    // Waiting: the device is there and the run knocks for a controller (else there is none).
    bool Knocking = false;
    // The messages of the last run, its last lines, for the tile's details.
    std::string Details;
    // The unfinished runs of the device that the last run stopped for before its erase, newest
    // first; Enter continues the only one, or offers the choice.
    std::vector<InterruptedRun> Unfinished;
    // The verdict of the connection check, when the last run was one.
    std::optional<DoctorCause> Check;
};

// The station core's counters of units, as the view shows them.
struct StationCounts {
    int Passed = 0;
    int Failed = 0;
    int NotStarted = 0;            // no device, port busy or forbidden, a refused job
    std::optional<int> FirstPass;  // percent of the units that passed at their first run
    std::optional<int> FirstPassYield() const { return FirstPass; }
    // Percent passed of the units done, nothing before the first.
    std::optional<int> Yield() const {
        const int done = Passed + Failed;
        if (done == 0) return std::nullopt;
        return (Passed * 100 + done / 2) / done;
    }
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
    // The same on a station that the window shares (its controller is the station's first
    // position): the positions are added behind it, and `armWake` arms the window's one wake-up
    // timer, which serves them all.
    StationModel(Station& shared, std::function<void()> armWake, Session& job, Clock& clock,
                 DevicePresence& presence, std::vector<StationEntry> entries, PortFactory makePort,
                 QString recordFile, QString recordFolder, QObject* parent = nullptr);
    ~StationModel() override;

    // Called just before a position starts (a simulation puts a fresh controller on its port).
    // The next unit's number goes with it.
    void SetBeforeStart(std::function<void(std::size_t position, SerialPort& port)> hook) {
        beforeStart_ = std::move(hook);
    }

    // New copies of the job for every position; nothing while a position runs.
    void Rebuild();

    std::size_t Size() const { return tiles_.size(); }
    const TileView& Tile(std::size_t position) const { return tiles_.at(position); }
    // The station; its positions from Base() on are this model's.
    Station& station() { return *station_; }
    std::size_t Base() const { return base_; }
    bool Running() const;
    // Whether the job is ready for a run: a file opened and its settings confirmed, or a released
    // job whose checks passed (it needs no OK), or a plain file confirmed before, unchanged.
    bool JobReady() const;

    // Commands.
    // Starts or retries one position; with start on connect and its device absent, arms it.
    void Activate(std::size_t position);
    // Checks the connection of one position (its device, then its line) and shows the verdict on
    // its tile; the record names the cause.
    void CheckConnection(std::size_t position);
    // The root of the system whose devices the check looks at ("/").
    void SetSystemRoot(std::filesystem::path root) { systemRoot_ = std::move(root); }
    // Starts every position that runs not, except those waiting for their device to go.
    void StartAll();
    void StopAll();
    void RetryFailed();
    // Continues the waiting unfinished run `runId` of the position (TileView::Unfinished).
    void ContinueRun(std::size_t position, const std::string& runId);
    // Gives it up in the journal; empty on success, else why not.
    std::string DiscardRun(std::size_t position, const std::string& runId);
    void SetStartOnConnect(bool on);
    bool StartOnConnect() const;

    // The loop's side: what the wake-up timer runs, and the look for devices (the presence
    // source's notifier, or the wake-up when it is due).
    void Serve();
    void PollPresence();
    QTimer* wakeTimer() const { return wake_; }

    StationCounts Today() const;
    StationCounts SinceStart() const;
    // The identity journal of the positions: identities.jsonl in the record folder (the window's
    // journal), or beside the record file when no folder is given.
    QString JournalPath() const;
    // The file the next record goes to.
    QString RecordPath() const;
    // The last record error, empty when the last append went well.
    const std::string& RecordError() const { return recordError_; }
    // The released job's identity source as the store had it after the last draw; nothing
    // without one. Read again now by ReadSupply.
    const std::optional<IdentitySupply>& Supply() const { return supply_; }
    void ReadSupply();

  signals:
    void tileChanged(int position);
    void countsChanged();
    void runningChanged(bool running);
    void supplyChanged();

  private:
    class Presenter;
    void Starting(std::size_t position);
    void PositionEnded(std::size_t position);
    void LineChanged(std::size_t position);
    void UpdateTile(std::size_t position);
    void UpdateRunningTiles();
    void ArmWake();
    void AfterCommand();
    StationModel(Station* shared, DeviceProbe* probe, std::function<void()> armWake, Session& job,
                 Clock& clock, DevicePresence& presence, std::vector<StationEntry> entries,
                 PortFactory makePort, QString recordFile, QString recordFolder, QObject* parent);
    void Init();
    Station::Position& At(std::size_t position) { return station_->at(base_ + position); }
    const Station::Position& At(std::size_t position) const {
        return station_->at(base_ + position);
    }
    // This model's position of a station index, nothing for the window's.
    std::optional<std::size_t> Mine(std::size_t index) const;
    void CheckReleasedJob();
    // The SHA-256 of the file's SHA-256 and the dialog's parameters, empty when the file cannot
    // be read.
    std::string ConfirmationOf() const;

    Session& job_;
    Clock& clock_;
    DevicePresence& presence_;
    std::vector<StationEntry> entries_;
    PortFactory makePort_;
    std::function<void(std::size_t, SerialPort&)> beforeStart_;
    QString recordFile_;
    QString recordFolder_;
    std::unique_ptr<Presenter> presenter_;
    // The log file of the day in the record folder: every position's messages behind its name.
    std::unique_ptr<RunLog> runLog_;
    std::unique_ptr<Station> ownStation_;
    Station* station_ = nullptr;
    std::size_t base_ = 0;
    std::function<void()> armShared_;
    std::vector<TileView> tiles_;
    bool releasedChecked_ = false;
    bool wasRunning_ = false;
    QTimer* wake_ = nullptr;
    QSocketNotifier* presenceNotifier_ = nullptr;
    QString todayDate_;
    std::string recordError_;
    std::optional<IdentitySupply> supply_;
    std::filesystem::path systemRoot_ = "/";
};

}  // namespace qz::app
