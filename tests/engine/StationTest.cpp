// The station core: several positions of one job in one loop, driven by their commands and by
// their wake-ups only; what happens reaches the presenter per position.
#include <gtest/gtest.h>

#include <map>

#include "bootmode/BootModeTestSupport.h"
#include "station/Station.h"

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

    std::map<std::size_t, std::string> logs;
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

}  // namespace
}  // namespace qz::test
