// The station core: several positions of one job in one loop, driven by their commands and by
// their wake-ups only; what happens reaches the presenter per position.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "bootmode/BootModeTestSupport.h"
#include "config/HexNumber.h"
#include "record/IdentityJournal.h"
#include "station/Station.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

class RecordingPresenter : public StationPresenter {
  public:
    void Logged(std::size_t position, std::string_view message) override {
        logs[position] += message;
    }
    void StartDone(std::size_t position, StartResult result) override {
        events.push_back("start " + std::to_string(position) + " " +
                         std::to_string(static_cast<int>(result)));
    }
    void Ended(std::size_t position) override {
        events.push_back("end " + std::to_string(position));
    }
    void ProgressDue(std::int64_t nowMs) override { progressAt.push_back(nowMs); }
    void Inspected(std::size_t, const InspectResult& r) override {
        events.push_back(std::string("inspected ") + (r.Look.Identity ? "id" : "-"));
    }
    void FlashRead(std::size_t, const ReadResult& r) override {
        events.push_back("read " + std::to_string(r.Saved));
    }
    void Compared(std::size_t, const CompareResult& r) override {
        events.push_back(r.Same() ? "compared same" : "compared differs");
    }
    void DoctorDone(std::size_t, const DoctorResult& r) override {
        events.push_back(std::string("doctor ") + DoctorCauseCode(r.Cause));
    }
    bool ProgramAgain(std::size_t position, const std::string& identity) override {
        asked.push_back(std::to_string(position) + " " + identity);
        return programAgain;
    }

    std::string ContinueUnfinished(std::size_t, const std::vector<InterruptedRun>& runs) override {
        offered.push_back(runs);
        return decide ? decide(runs) : std::string();
    }

    std::map<std::size_t, std::string> logs;
    std::vector<std::vector<InterruptedRun>> offered;
    std::function<std::string(const std::vector<InterruptedRun>&)> decide;
    std::vector<std::string> asked;
    bool programAgain = false;
    std::vector<std::string> events;
    std::vector<std::int64_t> progressAt;
};

struct StationRig {
    explicit StationRig(std::size_t count, bool fast = false) : job(2) {
        job.UseJob(QZ24Job(2), 1);
        job.h.session.job.FastLink = fast;
        for (std::size_t i = 0; i < count; ++i) {
            sims.push_back(std::make_unique<sim::BootSim>(2));
            auto port = std::make_unique<sim::InMemoryPort>(job.h.clock, sims.back().get());
            ports.push_back(port.get());
            station.AddCopy(job.h.session, static_cast<int>(i + 1), std::move(port));
        }
    }
    // The loop of a shell: the clock moves to the next wake-up (or to the next byte of a
    // controller), then the station is served. Returns the number of services.
    int ServeToEnd(int maxServices = 1'000'000) {
        int services = 0;
        while (station.Running() && services < maxServices) {
            std::optional<std::int64_t> due = station.NextWakeMs();
            for (const auto& s : sims) {
                if (const auto at = s->NextTransmitMs(); at && (!due || *at < *due)) due = at;
            }
            if (due && *due > job.h.clock.NowMs()) job.h.clock.Advance(*due - job.h.clock.NowMs());
            station.Serve();
            ++services;
        }
        return services;
    }

    BootRun job;
    std::vector<std::unique_ptr<sim::BootSim>> sims;
    std::vector<sim::InMemoryPort*> ports;
    RecordingPresenter presenter;
    Station station{job.h.clock, job.h.probe, presenter};
};

TEST(Station, StartAllRunsEachPositionOnItsOwnCopyAndAFailedStartEndsOnlyItsOwn) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "classic");
        StationRig rig(3, fast);
        rig.ports[1]->FailNextOpen("busy");
        rig.station.StartAll();
        EXPECT_EQ(rig.presenter.events,
                  (std::vector<std::string>{"start 0 0", "start 1 2", "end 1", "start 2 0"}));
        rig.ServeToEnd();

        const ImageJob job = QZ24Job(2);
        for (std::size_t i : {0u, 2u}) {
            SCOPED_TRACE(i);
            const Station::Position& p = rig.station.at(i);
            EXPECT_EQ(p.control().LastOutcome(), Outcome::Finished) << rig.presenter.logs[i];
            ASSERT_NE(p.control().imageCopy(), nullptr);
            EXPECT_TRUE(HoldsArea(*rig.sims[i], p.control().imageCopy()->bytes(), job.PlcAddress,
                                  job.FileStart,
                                  static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1)));
            EXPECT_EQ(p.control().SnapshotSha256().size(), 64u);
            // Each position's log is its own: its own port's lines.
            EXPECT_NE(rig.presenter.logs[i].find("COM" + std::to_string(i + 1)), std::string::npos);
        }
        EXPECT_EQ(rig.station.at(1).LastStart(), StartResult::PortOpenFailed);
        EXPECT_TRUE(rig.sims[1]->ProgrammedPages().empty());
        // The file is left as it is: the identity went into each copy only.
        EXPECT_EQ(ReadBytes(rig.job.path), rig.job.image);
        // One end per position, and the progress at most every 100 ms.
        std::vector<std::string> ends;
        for (const std::string& e : rig.presenter.events)
            if (e.starts_with("end")) ends.push_back(e);
        EXPECT_EQ(ends.size(), 3u);
        for (std::size_t i = 1; i < rig.presenter.progressAt.size(); ++i)
            EXPECT_GE(rig.presenter.progressAt[i] - rig.presenter.progressAt[i - 1], 100);
    }
}

TEST(Station, StopOneEndsOnlyThatRunAndAStoppedPositionStartsAgain) {
    StationRig rig(2);
    rig.station.StartAll();
    rig.ServeToEnd(40);
    ASSERT_TRUE(rig.station.at(0).control().Running());
    rig.station.Stop(0);
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::StoppedByUser);
    EXPECT_TRUE(rig.station.at(1).control().Running());
    EXPECT_EQ(rig.presenter.events.back(), "end 0");

    // Retry on the stopped position while the other goes on.
    rig.sims[0] = std::make_unique<sim::BootSim>(2);
    rig.ports[0]->SetController(rig.sims[0].get());
    EXPECT_EQ(rig.station.Start(0), StartResult::Started);
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished)
        << rig.presenter.logs[0];
    EXPECT_EQ(rig.station.at(1).control().LastOutcome(), Outcome::Finished)
        << rig.presenter.logs[1];

    rig.station.StartAll();
    rig.ServeToEnd(10);
    rig.station.StopAll();
    EXPECT_FALSE(rig.station.Running());
    EXPECT_FALSE(rig.station.NextWakeMs());
}

// The line's rules. Start on connect: a device attached when the rule is armed may hold a
// controller that has just passed, so it must go and come back first; after a run the position
// waits for its device to go, F5 leaves it alone, an explicit start does not.
// A look is a run of the position like a download: started by kind, its typed result heard
// before its end, its record named by the look, and neither the flash nor the counters touched.
TEST(StationRuns, LooksChangeNothingAndNameTheirRecord) {
    struct Case {
        RunKind kind;
        const char* result;  // of the record
        const char* heard;   // the typed result's event
    };
    for (const Case& c : {Case{RunKind::Inspect, "inspected", "inspected id"},
                          Case{RunKind::Read, "read", "read 1"},
                          Case{RunKind::Compare, "differs", "compared differs"}}) {
        SCOPED_TRACE(RunKindName(c.kind));
        StationRig rig(1);
        const Bytes flash = rig.sims[0]->Flash();
        RunRequest request = RequestOf(c.kind);
        request.File = rig.job.path.parent_path() / "read.sys";
        ASSERT_EQ(rig.station.StartKind(0, request), StartResult::Started);
        rig.ServeToEnd();
        const Station::Position& p = rig.station.at(0);
        EXPECT_EQ(p.Record().Result, c.result) << rig.presenter.logs[0];
        ASSERT_GE(rig.presenter.events.size(), 2u);
        EXPECT_EQ(rig.presenter.events[rig.presenter.events.size() - 2], c.heard);
        EXPECT_EQ(rig.presenter.events.back(), "end 0");
        EXPECT_EQ(p.Kind(), c.kind);
        EXPECT_TRUE(rig.sims[0]->ProgrammedPages().empty());
        EXPECT_TRUE(rig.sims[0]->Flash() == flash);
        EXPECT_EQ(rig.station.SinceStart().Units(), 0);
        EXPECT_EQ(ReadBytes(rig.job.path), rig.job.image);
        EXPECT_EQ(std::filesystem::exists(request.File), c.kind == RunKind::Read);
        // The next plain start is a download again.
        rig.station.Start(0);
        rig.ServeToEnd();
        EXPECT_EQ(p.Record().Result, "finished") << rig.presenter.logs[0];
        EXPECT_FALSE(rig.sims[0]->ProgrammedPages().empty());
    }
}

// The connection check puts its cause into the record: the system's verdict on a device that is
// not there without opening the port, else the line's.
TEST(StationRuns, TheDoctorsCauseGoesIntoTheRecord) {
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "device there" : "no device");
        StationRig rig(1);
        const std::filesystem::path root = rig.job.path.parent_path() / "root";
        std::filesystem::create_directories(root / "dev");
        if (present) WriteText(root / rig.station.at(0).Device().substr(1), "");
        RunRequest request = RequestOf(RunKind::Doctor);
        request.SystemRoot = root;
        const std::optional<StartResult> start = rig.station.StartKind(0, request);
        rig.ServeToEnd();
        const Station::Position& p = rig.station.at(0);
        const char* cause = present ? "answers" : "device_missing";
        EXPECT_EQ(start, present ? StartResult::Started : StartResult::PortAbsent);
        EXPECT_EQ(rig.ports[0]->OpenCount() > 0, present);
        EXPECT_EQ(p.Record().Result, "doctor");
        EXPECT_EQ(p.Record().Cause, cause);
        ASSERT_TRUE(p.Results().Doctor);
        EXPECT_EQ(p.Results().Doctor->SystemChecksPassed, present);
        EXPECT_NE(rig.presenter.logs[0].find(std::string("Cause: ") + cause), std::string::npos)
            << rig.presenter.logs[0];
        EXPECT_EQ(rig.presenter.events[rig.presenter.events.size() - 2],
                  std::string("doctor ") + cause);
        EXPECT_TRUE(rig.sims[0]->ProgrammedPages().empty());
        EXPECT_EQ(rig.station.SinceStart().NotStarted(), 0);
    }
}

TEST(StationLine, StartOnConnectStartsOnlyADeviceThatCameAndWaitsForItsRemoval) {
    StationRig rig(2);
    SetDevicePresence presence;
    const std::string first = rig.station.at(0).Device();
    const std::string second = rig.station.at(1).Device();
    presence.devices = {first};
    rig.station.SetStartOnConnect(true, &presence);
    EXPECT_EQ(rig.station.at(0).Line(), LineState::RemoveFirst);
    EXPECT_EQ(rig.station.at(1).Line(), LineState::Armed);
    // Without a descriptor the devices are looked at every 500 ms: the one due time says when.
    const std::int64_t now = rig.job.h.clock.NowMs();
    EXPECT_EQ(rig.station.DueMs(now), now + DevicePresence::kLookMs);
    rig.station.LookForDevices();
    EXPECT_FALSE(rig.station.Running());

    presence.devices = {first, second};
    rig.job.h.clock.Advance(DevicePresence::kLookMs);
    rig.station.Serve();  // the look is due
    EXPECT_FALSE(rig.station.at(0).control().Running());
    EXPECT_TRUE(rig.station.at(1).control().Running());
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(1).control().LastOutcome(), Outcome::Finished);
    EXPECT_EQ(rig.station.at(1).Line(), LineState::RemoveFirst);
    rig.station.LookForDevices();
    rig.station.StartAll();
    EXPECT_FALSE(rig.station.Running());

    // The first device goes and comes back: its controller runs.
    presence.devices = {second};
    rig.station.LookForDevices();
    EXPECT_EQ(rig.station.at(0).Line(), LineState::Armed);
    presence.devices = {first, second};
    rig.station.LookForDevices();
    EXPECT_TRUE(rig.station.at(0).control().Running());
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished);

    // The operator's start of the position runs it while the device stays.
    rig.sims[1] = std::make_unique<sim::BootSim>(2);
    rig.sims[1]->SetIdentity({1, 2, 3, 4, 5, 6, 7, 8});
    rig.ports[1]->SetController(rig.sims[1].get());
    EXPECT_EQ(rig.station.Start(1), StartResult::Started);
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(1).control().LastOutcome(), Outcome::Finished);
    EXPECT_EQ(rig.station.SinceStart().Units(), 3);
    EXPECT_EQ(rig.station.SinceStart().Passed(), 3);
}

// A controller that passed here and comes again is asked about before its erase; a no ends the
// run before the flash is touched, an explicit start programs it.
TEST(StationLine, APassedIdentitySeenAgainIsAskedAboutBeforeTheErase) {
    StationRig rig(1);
    // The same unit put on the position again.
    const auto putUnit = [&rig] {
        rig.sims[0] = std::make_unique<sim::BootSim>(2);
        rig.sims[0]->SetIdCode(kExpectedId);
        rig.sims[0]->SetVersion(0x03, 0x02);
        rig.sims[0]->SetIdentity({0x51, 0x5A, 0x20, 0x26, 0x12, 0x00, 0x01, 0xA1});
        rig.ports[0]->SetController(rig.sims[0].get());
    };
    putUnit();
    rig.station.SetAskBeforeRepeat(true);
    rig.station.StartAll();
    rig.ServeToEnd();
    const std::string identity = rig.station.at(0).Record().IdentityHex;
    ASSERT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished)
        << rig.presenter.logs[0];
    ASSERT_FALSE(identity.empty());

    // The same controller, still attached, on F5.
    putUnit();
    rig.station.StartAll();
    rig.ServeToEnd();
    EXPECT_EQ(rig.presenter.asked, (std::vector<std::string>{"0 " + identity}))
        << rig.presenter.logs[0];
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Refused);
    EXPECT_EQ(rig.station.at(0).Record().Result, "refused");
    EXPECT_NE(rig.station.at(0).Record().LastMessage.find(identity), std::string::npos);
    EXPECT_TRUE(rig.sims[0]->ErasedBlocks().empty());

    // Asked and confirmed, or started explicitly: programmed again.
    rig.presenter.programAgain = true;
    putUnit();
    rig.station.StartAll();
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished);
    rig.presenter.asked.clear();
    putUnit();
    EXPECT_EQ(rig.station.Start(0), StartResult::Started);
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished);
    EXPECT_TRUE(rig.presenter.asked.empty());
    // One unit: its first run passed, and so did its last.
    EXPECT_EQ(rig.station.SinceStart().Units(), 1);
    EXPECT_EQ(rig.station.SinceStart().FirstPassYield(), std::optional(100));
}

namespace {

// A controller on position 0 as a run cut off after its erase left it (version and identity
// pages blank, the ID code still there), and the journal of the position naming `runs` (id and
// identity) as unfinished on its device.
std::filesystem::path CutOffWithJournal(
    StationRig& rig, const TempDir& dir,
    const std::vector<std::pair<std::string, std::string>>& runs) {
    rig.sims[0] = std::make_unique<sim::BootSim>(2);
    rig.sims[0]->SetIdCode(kExpectedId);
    rig.sims[0]->FillFlash(0xC0000, std::vector<std::uint8_t>(0xFEFFF - 0xC0000 + 1, 0xFF));
    rig.sims[0]->FillFlash(0xF000, std::vector<std::uint8_t>(0x1000, 0xFF));
    rig.ports[0]->SetController(rig.sims[0].get());
    const auto journal = dir.path() / "identities.jsonl";
    std::string text;
    for (const auto& [id, identity] : runs) {
        JournalEntry e;
        e.RunId = id;
        e.TimeUtc = "2026-12-21T13:09:53.120Z";
        e.Event = kJournalEraseStarted;
        e.Device = rig.station.at(0).Device();
        e.IdentityHex = identity;
        e.HwVersionLow = 0x02;
        e.HwVersionHigh = 0x03;
        text += JournalEntryJson(e) + "\n";
    }
    WriteText(journal, text);
    PositionOptions options;
    options.JournalFile = journal;
    rig.station.Configure(0, options);
    return journal;
}

std::vector<std::string> Ids(const std::vector<InterruptedRun>& runs) {
    std::vector<std::string> ids;
    for (const InterruptedRun& r : runs) ids.push_back(r.RunId);
    return ids;
}

}  // namespace

// A run that stops before its erase over unfinished runs asks its shell; without an answer the
// runs wait on the position, and the shell continues or discards one later. A run discarded
// meanwhile is not continued.
TEST(StationUnfinished, TheRunsWaitForTheShellsAnswer) {
    TempDir dir;
    StationRig rig(1);
    const auto journal =
        CutOffWithJournal(rig, dir, {{"r1", "515A202612000101"}, {"r2", "515A202612000202"}});
    const std::string before = ReadText(journal);
    rig.station.Start(0);
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Refused) << rig.presenter.logs[0];
    ASSERT_EQ(rig.presenter.offered.size(), 1u);
    EXPECT_EQ(Ids(rig.presenter.offered[0]), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(Ids(rig.station.at(0).WaitingRuns()), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_TRUE(rig.sims[0]->ErasedBlocks().empty());
    EXPECT_EQ(ReadText(journal), before);

    EXPECT_EQ(rig.station.DiscardRun(0, "r2"), "");
    EXPECT_EQ(Ids(rig.station.at(0).WaitingRuns()), std::vector<std::string>{"r1"});
    EXPECT_NE(rig.station.DiscardRun(0, "r2"), "");  // no longer unfinished
    // Another shell gives r1 up meanwhile: it is not continued.
    ASSERT_EQ(DiscardRun(journal, "r1"), "");
    EXPECT_EQ(rig.station.ContinueRun(0, "r1"), StartResult::FileOpenFailed);
    EXPECT_FALSE(rig.station.Running());
    EXPECT_NE(rig.station.at(0).LastRefusal().find("r1"), std::string::npos);
    EXPECT_NE(rig.presenter.logs[0].find(rig.station.at(0).LastRefusal()), std::string::npos);
    EXPECT_TRUE(rig.station.at(0).WaitingRuns().empty());
    EXPECT_TRUE(rig.sims[0]->ErasedBlocks().empty());
}

// The shell's answer continues the run at once: the only one as --resume, one of several as
// --identity with its identity; the controller gets that run's identity back.
TEST(StationUnfinished, TheRunChosenContinuesWithItsIdentity) {
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "several" : "one");
        TempDir dir;
        StationRig rig(1);
        std::vector<std::pair<std::string, std::string>> runs = {{"r1", "515A202612000101"}};
        if (several) runs.push_back({"r2", "515A202612000202"});
        const auto journal = CutOffWithJournal(rig, dir, runs);
        rig.presenter.decide = [](const std::vector<InterruptedRun>& offered) {
            return offered.back().RunId;  // r1
        };
        rig.station.Start(0);
        rig.ServeToEnd();
        ASSERT_EQ(rig.presenter.offered.size(), 1u);
        EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished)
            << rig.presenter.logs[0];
        EXPECT_EQ(rig.station.at(0).Record().IdentityHex, "515A202612000101");
        const auto id = rig.sims[0]->IdentityBytes();
        EXPECT_EQ(HexBytes(id.data(), id.size()), "515A202612000101");
        const std::vector<JournalEntry> entries = ReadJournal(journal);
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const JournalEntry& e) {
            return e.Event == kJournalEnded && e.RunId == "r1" && e.ResumedBy.size() > 0;
        }));
        EXPECT_EQ(UnfinishedRunsOn(entries, {rig.station.at(0).Device(), {}, {}}).size(),
                  several ? 1u : 0u);
    }
}

// Counts in units: a start that did not lead to a run is "not started"; a unit that failed and
// passed on its retry is one unit, failed at its first pass and passed at the end.
TEST(StationLine, CountsAreUnitsAndSetupErrorsStandApart) {
    StationRig rig(2);
    rig.ports[1]->FailNextOpen("busy");
    rig.sims[0]->Options().FailEraseBlocks = {3};
    rig.station.StartAll();
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).Record().Result, "failed");
    rig.sims[0]->Options().FailEraseBlocks.clear();
    rig.station.RetryFailed();
    rig.ServeToEnd();
    EXPECT_EQ(rig.station.at(0).control().LastOutcome(), Outcome::Finished);
    EXPECT_EQ(rig.station.at(1).control().LastOutcome(), Outcome::Finished);

    const StationCounts& c = rig.station.SinceStart();
    EXPECT_EQ(c.NotStarted(), 1);
    EXPECT_EQ(c.Units(), 2);
    EXPECT_EQ(c.Passed(), 2);
    EXPECT_EQ(c.Failed(), 0);
    EXPECT_EQ(c.FirstPassYield(), std::optional(50));
    EXPECT_EQ(c.FinalYield(), std::optional(100));
}

// The day's counters from a record file: a unit per identity, per device without one.
TEST(StationLine, TheDaysCountersComeFromTheRecordFile) {
    TempDir dir;
    const auto file = dir.path() / "runs.jsonl";
    const std::string day = LocalDayOfUtc("2026-12-21T12:00:00.000Z");
    WriteText(
        file,
        "{\"start_utc\":\"2026-12-21T12:00:00.000Z\",\"result\":\"failed\",\"identity\":\"AA\"}\n"
        "{\"start_utc\":\"2026-12-21T12:01:00.000Z\",\"result\":\"finished\",\"identity\":\"AA\"}\n"
        "{\"start_utc\":\"2026-12-21T12:02:00.000Z\",\"result\":\"finished\",\"identity\":\"BB\"}\n"
        "{\"start_utc\":\"2026-12-21T12:03:00.000Z\",\"result\":\"stopped\",\"device\":\"/dev/"
        "x\"}\n"
        "{\"start_utc\":\"2026-12-21T12:04:00.000Z\",\"result\":\"failed\",\"device\":\"/dev/x\"}\n"
        "{\"start_utc\":\"2026-12-21T12:05:00.000Z\",\"result\":\"failed\",\"device\":\"/dev/x\"}\n"
        "not json\n"
        // A look and a connection check program nothing: no unit.
        "{\"start_utc\":\"2026-12-21T12:06:00.000Z\",\"result\":\"inspected\",\"identity\":\"DD\"}"
        "\n"
        "{\"start_utc\":\"2026-12-21T12:07:00.000Z\",\"result\":\"doctor\",\"cause\":\"echo\","
        "\"device\":\"/dev/y\"}\n"
        "{\"start_utc\":\"2026-11-02T12:00:00.000Z\",\"result\":\"finished\",\"identity\":\"CC\"}"
        "\n");
    const StationCounts c = StationCounts::FromRecordFile(file, day);
    EXPECT_EQ(c.Units(), 3);
    EXPECT_EQ(c.Passed(), 2);
    EXPECT_EQ(c.Failed(), 1);
    EXPECT_EQ(c.Stopped(), 1);
    EXPECT_EQ(c.FirstPassYield(), std::optional(33));
    EXPECT_EQ(c.FinalYield(), std::optional(67));
}

}  // namespace
}  // namespace qz::test
