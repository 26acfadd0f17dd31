// A released job with an identity source run at a station of simulated controllers: every
// controller gets its own value of the range, in the run's copy of the image, committed once it
// read back; a used-up range, a changed list or a store that cannot be reached refuse the run
// before anything is erased.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "SampleImage.h"
#include "executor/IdentityJournaling.h"
#include "identity/IdentityStore.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "release/MakeJob.h"
#include "release/StationRun.h"
#include "sim/BootSim.h"
#include "sim/InMemoryPort.h"
#include "station/Station.h"
#include "store/SqlConnection.h"
#include "support/Harness.h"

namespace qz::release {
namespace {

using identity::FailPolicy;
using identity::IdentityHex;
using identity::ValueState;

class Quiet : public Prompter {
  public:
    void ShowMessage(const std::string& text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

class Logs : public StationPresenter {
  public:
    void Logged(std::size_t position, std::string_view message) override {
        logs[position] += message;
    }
    void IdentityOriginKnown(std::size_t position, const std::string& identity,
                             IdentityOrigin origin) override {
        origins[position].push_back({identity, origin});
    }
    std::map<std::size_t, std::string> logs;
    std::map<std::size_t, std::vector<std::pair<std::string, IdentityOrigin>>> origins;
};

class JobIdentityRun : public ::testing::Test {
  protected:
    void SetUp() override {
        test::CopyLanguageFiles(dir_.path());
        test::WriteText(dir_.path() / std::string(kSettingsFileName),
                        samples::DemoSettingsText(""));
        ::setenv(kStationFolderVariable, (dir_.path() / "station").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        sample_ = samples::MinimalSample(2);
        // The range begins at the identity page, so that the identity is programmed.
        sample_.PlcAddress = sample_.FileStartAddress = 0xFE000;
        sys_ = dir_.path() / sample_.Name;
        bytes_ = samples::BuildSystemFile(sample_);
        samples::WriteFile(sys_, bytes_);
    }

    identity::IdentitySource Counter(std::uint64_t last, FailPolicy policy) const {
        identity::IdentitySource id;
        id.TemplateText = "CAFE00{counter:8:bcd}{check}";
        id.First = 1;
        id.Last = last;
        id.Policy = policy;
        return id;
    }

    // Makes the job, opens it as the station does, and sets up `count` positions.
    void Open(identity::IdentitySource id, bool factory, std::size_t count) {
        MakeRequest request;
        request.SystemFile = sys_;
        request.Output = dir_.path() / "line.qzjob";
        request.Name = "Line 3";
        request.Version = "4.2";
        request.Factory = factory;
        request.Identity = id;
        const MakeResult made = MakeJob(request, ProgramPaths::Portable(dir_.path()));
        ASSERT_TRUE(made.Job) << made.Error;
        ASSERT_EQ(WriteJobFile(request.Output, *made.Job), "");
        range_ = LoadIdentityRange(request.Output, *made.Job, nullptr);

        session_ = std::make_unique<Session>(ProgramPaths::Portable(dir_.path()));
        session_->settings.SetReadOnly(true);
        Quiet prompter;
        StartUp(*session_, prompter);
        OpenForStation(*session_, request.Output.string(), LoadStationPolicy(DefaultStationPaths()),
                       prompter);
        ASSERT_TRUE(session_->released);
        SelectPort(*session_, 0);
        ASSERT_TRUE(PressOK(*session_, prompter));
        factory_ = factory;
        MakeStation(count);
    }

    // A station of `count` positions with a controller each, on the opened job.
    void MakeStation(std::size_t count) {
        sims_.clear();
        ports_.clear();
        presenter_.logs.clear();
        presenter_.origins.clear();
        station_ = std::make_unique<qz::Station>(clock_, probe_, presenter_);
        for (std::size_t i = 0; i < count; ++i) {
            sims_.push_back(Controller());
            auto port = std::make_unique<sim::InMemoryPort>(clock_, sims_.back().get());
            ports_.push_back(port.get());
            // Sixteen positions share the eight port numbers, each on a device of its own.
            const int comPort = static_cast<int>(i % 8 + 1);
            station_->AddCopy(*session_, comPort, std::move(port))
                .control()
                .SetDeviceOverride([i](int) { return "/dev/sim" + std::to_string(i); });
        }
    }

    // A controller that takes the job's ID code: the factory code (the settings have no [ID] ID1
    // to ID7, which read as 0x01 each), or the installation's code of a normal download.
    std::unique_ptr<sim::BootSim> Controller() const {
        auto s = std::make_unique<sim::BootSim>(2);
        s->SetIdCode(factory_ ? sim::BootSim::Code{1, 1, 1, 1, 1, 1, 1} : samples::kDemoIdCode);
        return s;
    }
    // A fresh controller on position `i`.
    sim::BootSim& Fresh(std::size_t i) {
        sims_[i] = Controller();
        ports_[i]->SetController(sims_[i].get());
        return *sims_[i];
    }

    // The loop of a shell, until no run goes or `until` holds.
    void ServeToEnd(const std::function<bool()>& until = {}) {
        for (int n = 0; n < 1'000'000 && station_->Running() && !(until && until()); ++n) {
            std::optional<std::int64_t> due = station_->NextWakeMs();
            for (const auto& s : sims_)
                if (const auto at = s->NextTransmitMs(); at && (!due || *at < *due)) due = at;
            if (due && *due > clock_.NowMs()) clock_.Advance(*due - clock_.NowMs());
            station_->Serve();
        }
    }

    // Position 0's plan, resuming a cut-off run of its device that kept `identity`.
    std::optional<RunPlan> ResumePlan(const identity::Identity& identity) {
        qz::Station::Position& p = station_->at(0);
        std::optional<RunPlan> plan =
            ResolveRunPlan(p.session(), p.control().DeviceForPort(p.session().job.ComPort));
        if (!plan) return plan;
        plan->Resume = true;
        plan->Interrupted =
            InterruptedRun{"cut-off", "2027-01-02T15:00:00.000Z", "", identity, 1, 1};
        plan->Unfinished = {*plan->Interrupted};
        return plan;
    }

    std::unique_ptr<identity::IdentityAllocator> Store() const {
        return identity::OpenSqliteIdentityStore(identity::DefaultIdentityStorePath(), nullptr);
    }
    std::string Log(std::size_t i) { return presenter_.logs[i]; }

    test::TempDir dir_;
    samples::SampleJob sample_;
    std::filesystem::path sys_;
    std::vector<std::uint8_t> bytes_;
    std::optional<identity::IdentityRange> range_;
    std::unique_ptr<Session> session_;
    ManualClock clock_;
    test::FakeProbe probe_;
    Logs presenter_;
    bool factory_ = false;
    std::vector<std::unique_ptr<sim::BootSim>> sims_;
    std::vector<sim::InMemoryPort*> ports_;
    std::unique_ptr<qz::Station> station_;
};

TEST_F(JobIdentityRun, FactoryRunsGiveEachControllerTheNextValueUntilTheRangeIsUsedUp) {
    Open(Counter(3, FailPolicy::Burn), true, 2);
    station_->StartAll();
    ServeToEnd();
    ASSERT_EQ(station_->at(0).control().LastOutcome(), Outcome::Finished) << Log(0);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(station_->at(i).control().LastOutcome(), Outcome::Finished) << Log(i);
        EXPECT_EQ(sims_[i]->IdentityBytes(), range_->At(i));
        EXPECT_NE(Log(i).find(session_->frmMain.IdentityCommitted + IdentityHex(range_->At(i))),
                  std::string::npos)
            << Log(i);
        EXPECT_EQ(Store()->Find(range_->At(i))->State, ValueState::Committed);
    }
    // The released file stays as it was released.
    EXPECT_EQ(samples::ReadFile(sys_), bytes_);

    Fresh(0);
    station_->Start(0);
    ServeToEnd();
    EXPECT_EQ(sims_[0]->IdentityBytes(), range_->At(2));
    // The fourth controller finds the range used up: refused before its port opened.
    sim::BootSim& fourth = Fresh(1);
    station_->Start(1);
    EXPECT_EQ(station_->at(1).LastStart(), StartResult::FileOpenFailed);
    EXPECT_NE(station_->at(1).LastRefusal().find(session_->frmMain.IdentityRefused),
              std::string::npos);
    EXPECT_NE(station_->at(1).LastRefusal().find("release a job with a new range"),
              std::string::npos)
        << station_->at(1).LastRefusal();
    EXPECT_TRUE(fourth.ErasedBlocks().empty());
    EXPECT_TRUE(fourth.Commands().empty());
}

TEST_F(JobIdentityRun, AFailedRunBurnsOrGivesBackItsValueByThePolicy) {
    for (const FailPolicy policy : {FailPolicy::Burn, FailPolicy::Reuse}) {
        SCOPED_TRACE(identity::PolicyName(policy));
        std::filesystem::remove_all(dir_.path() / "state");
        Open(Counter(50, policy), true, 1);
        sims_[0]->Options().FailProgramPages = {0xFE100};
        station_->Start(0);
        ServeToEnd();
        ASSERT_EQ(station_->at(0).control().LastOutcome(), Outcome::Failed) << Log(0);
        const ValueState expected =
            policy == FailPolicy::Burn ? ValueState::Burned : ValueState::Released;
        EXPECT_EQ(Store()->Find(range_->At(0))->State, expected);
        Fresh(0);
        station_->Start(0);
        ServeToEnd();
        EXPECT_EQ(sims_[0]->IdentityBytes(), range_->At(policy == FailPolicy::Burn ? 1 : 0));
    }
}

TEST_F(JobIdentityRun, NormalRunsGiveAValueOnlyToABlankIdentityPage) {
    Open(Counter(50, FailPolicy::Burn), false, 3);
    sims_[0]->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));  // a new controller
    const auto own = sims_[1]->IdentityBytes();                          // one of its own
    sims_[2]->SetIdentity(range_->At(7));  // flashed before from the range
    const auto journalPath = dir_.path() / "identities.jsonl";
    IdentityJournalKeeper journal(station_->at(0).session(), journalPath);
    station_->at(0).control().SetRunJournal(&journal);
    station_->StartAll();
    ServeToEnd();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(station_->at(i).control().LastOutcome(), Outcome::Finished) << Log(i);
    EXPECT_EQ(sims_[0]->IdentityBytes(), range_->At(0));
    EXPECT_EQ(sims_[1]->IdentityBytes(), own);
    EXPECT_EQ(sims_[2]->IdentityBytes(), range_->At(7));
    EXPECT_NE(Log(2).find(session_->frmMain.IdentityKeptOfRange + IdentityHex(range_->At(7))),
              std::string::npos)
        << Log(2);
    auto store = Store();
    EXPECT_EQ(store->Find(range_->At(0))->State, ValueState::Committed);
    EXPECT_EQ(store->Find(range_->At(7))->State, ValueState::Committed);
    // The journal's line before the erase names the value and the store's run that holds it.
    const std::vector<JournalEntry> lines = ReadJournal(journalPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].IdentityHex, IdentityHex(range_->At(0)));
    EXPECT_EQ(lines[0].IdentityReservation, store->Find(range_->At(0))->By.RunId);
    // The values offered to the two that kept their own went back and come out next.
    EXPECT_EQ(store->Status(*range_).Next, range_->At(1));
    EXPECT_EQ(store->Status(*range_).Left, 48u);
}

TEST_F(JobIdentityRun, AListThatIsNotTheReleasedOneRefusesTheRun) {
    test::WriteText(dir_.path() / "batch.txt", "CAFE000000000137\nCAFE000000000236\n");
    identity::IdentitySource list;
    list.Kind = identity::SourceKind::List;
    list.ListFile = (dir_.path() / "batch.txt").string();
    Open(list, true, 1);
    // The list changed after the job was released.
    test::WriteText(dir_.path() / "batch.txt", "CAFE000000000236\n");
    station_->Start(0);
    EXPECT_NE(station_->at(0).LastRefusal().find("deliver the list that was released"),
              std::string::npos)
        << station_->at(0).LastRefusal() << Log(0);
    EXPECT_TRUE(sims_[0]->Commands().empty());
}

TEST_F(JobIdentityRun, AKilledRunResumedGetsTheSameValue) {
    Open(Counter(50, FailPolicy::Burn), false, 1);
    sims_[0]->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));
    station_->Start(0);
    // The process dies while it programs: no end for the run, in the log or in the store.
    ServeToEnd(
        [&] { return station_->at(0).control().engine()->Phase() == RunPhase::Programming; });
    ASSERT_TRUE(station_->at(0).control().Running());
    station_->at(0).control().Release();
    EXPECT_EQ(Store()->Find(range_->At(0))->State, ValueState::Reserved);

    // The station again, resuming the cut-off run with the identity its journal kept.
    std::unique_ptr<sim::BootSim> controller = std::move(sims_[0]);
    Open(Counter(50, FailPolicy::Burn), false, 1);
    sims_[0] = std::move(controller);
    ports_[0]->SetController(sims_[0].get());
    qz::Station::Position& p = station_->at(0);
    const std::optional<RunPlan> plan = ResumePlan(range_->At(0));
    ASSERT_TRUE(plan);
    station_->Start(0, plan);
    ServeToEnd();
    EXPECT_EQ(p.control().LastOutcome(), Outcome::Finished) << Log(0);
    EXPECT_EQ(sims_[0]->IdentityBytes(), range_->At(0));
    const auto value = Store()->Find(range_->At(0));
    EXPECT_EQ(value->State, ValueState::Committed);
    EXPECT_EQ(value->Draws, 1);
    EXPECT_EQ(Store()->Status(*range_).Next, range_->At(1));
}

TEST_F(JobIdentityRun, ABlankControllerOfACutOffRunDrawsNoValueWithoutResume) {
    Open(Counter(50, FailPolicy::Burn), false, 1);
    sims_[0]->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));
    qz::Station::Position& p = station_->at(0);
    std::optional<RunPlan> plan =
        ResolveRunPlan(p.session(), p.control().DeviceForPort(p.session().job.ComPort));
    ASSERT_TRUE(plan);
    plan->Interrupted = InterruptedRun{"cut-off", "2027-01-02T15:00:00.000Z",
                                       "",        *identity::ParseIdentity("0102030405060708"),
                                       1,         1};
    plan->Unfinished = {*plan->Interrupted};
    station_->Start(0, plan);
    ServeToEnd();
    // The controller reads as the cut-off run left it: the run stops before its erase.
    EXPECT_EQ(p.control().LastOutcome(), Outcome::Refused) << Log(0);
    EXPECT_NE(sims_[0]->IdentityBytes(), range_->At(0));
    EXPECT_NE(Log(0).find(session_->frmMain.UnfinishedRunStopped), std::string::npos) << Log(0);
    EXPECT_EQ(Log(0).find(session_->frmMain.IdentityDrawn), std::string::npos) << Log(0);
    EXPECT_FALSE(Store()->Find(range_->At(0)));
}

TEST_F(JobIdentityRun, RunsGuardedAgainAtEachStartKeepTheirValues) {
    Open(Counter(50, FailPolicy::Burn), true, 2);
    // As the station view does: a position started while another runs.
    station_->Start(0);
    ServeToEnd(
        [&] { return station_->at(0).control().engine()->Phase() == RunPhase::Programming; });
    station_->Start(1);
    ServeToEnd();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(station_->at(i).control().LastOutcome(), Outcome::Finished) << Log(i);
        EXPECT_EQ(sims_[i]->IdentityBytes(), range_->At(i));
        EXPECT_EQ(Store()->Find(range_->At(i))->State, ValueState::Committed);
    }
}

// Where each controller's identity came from: one event before the erase, and the record.
TEST_F(JobIdentityRun, TheOriginOfEachIdentityIsToldAndRecorded) {
    const auto expectOrigin = [&](std::size_t i, const identity::Identity& value,
                                  IdentityOrigin origin) {
        SCOPED_TRACE(i);
        const std::vector<std::pair<std::string, IdentityOrigin>> once = {
            {IdentityHex(value), origin}};
        EXPECT_EQ(presenter_.origins[i], once) << Log(i);
        EXPECT_EQ(station_->at(i).Record().IdentityOrigin, IdentityOriginName(origin));
        EXPECT_EQ(station_->at(i).Facts(clock_.NowMs()).Origin, origin);
    };
    Open(Counter(50, FailPolicy::Burn), false, 3);
    sims_[0]->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));  // a new controller
    const auto own = sims_[1]->IdentityBytes();
    sims_[2]->SetIdentity(range_->At(7));  // flashed before from the range
    station_->StartAll();
    ServeToEnd();
    expectOrigin(0, range_->At(0), IdentityOrigin::Drawn);
    expectOrigin(1, own, IdentityOrigin::Kept);
    expectOrigin(2, range_->At(7), IdentityOrigin::Kept);

    // A controller cut off after its erase, resumed with its journal's value.
    presenter_.origins.clear();
    sims_[0]->FillFlash(0xFE000, std::vector<std::uint8_t>(256, 0xFF));
    const std::optional<RunPlan> plan = ResumePlan(range_->At(9));
    ASSERT_TRUE(plan);
    station_->Start(0, plan);
    ServeToEnd();
    EXPECT_EQ(sims_[0]->IdentityBytes(), range_->At(9)) << Log(0);
    expectOrigin(0, range_->At(9), IdentityOrigin::Resumed);
}

TEST_F(JobIdentityRun, AFactoryRunTellsTheValueItProgramsOnceItErases) {
    Open(Counter(50, FailPolicy::Burn), true, 1);
    // A run stopped before it reached the controller has no origin.
    station_->Start(0);
    station_->Stop(0);
    ServeToEnd();
    EXPECT_TRUE(presenter_.origins[0].empty());
    EXPECT_EQ(station_->at(0).Record().IdentityOrigin, "");

    Fresh(0);
    station_->Start(0);
    ServeToEnd();
    ASSERT_EQ(station_->at(0).control().LastOutcome(), Outcome::Finished) << Log(0);
    const std::vector<std::pair<std::string, IdentityOrigin>> drawn = {
        {IdentityHex(sims_[0]->IdentityBytes()), IdentityOrigin::Drawn}};
    EXPECT_EQ(presenter_.origins[0], drawn);
    EXPECT_EQ(station_->at(0).Record().IdentityOrigin, "drawn");
}

TEST(IdentityOriginTest, OriginOfAnIdentityFollowsThePlanAndTheGrant) {
    const IdentityBytes journal{1, 2, 3, 4, 5, 6, 7, 8};
    const IdentityBytes given{8, 7, 6, 5, 4, 3, 2, 1};
    const std::string journalHex = "0102030405060708";
    const std::string givenHex = "0807060504030201";
    const std::string otherHex = "1111111111111111";
    using G = identity::GrantOrigin;
    struct Case {
        DownloadMode mode;
        bool resume;
        bool override;
        std::string identity;
        std::optional<G> grant;
        IdentityOrigin origin;
    };
    const Case cases[] = {
        {DownloadMode::Factory, false, false, "", std::nullopt, IdentityOrigin::File},
        {DownloadMode::Factory, false, false, otherHex, G::Drawn, IdentityOrigin::Drawn},
        {DownloadMode::Normal, false, false, otherHex, std::nullopt, IdentityOrigin::Kept},
        {DownloadMode::Normal, false, false, otherHex, G::Kept, IdentityOrigin::Kept},
        {DownloadMode::Normal, false, false, otherHex, G::Drawn, IdentityOrigin::Drawn},
        {DownloadMode::Normal, true, false, journalHex, std::nullopt, IdentityOrigin::Resumed},
        // The journal's value offered again by the store, as a kept one, is still the resume.
        {DownloadMode::Normal, true, false, journalHex, G::Kept, IdentityOrigin::Resumed},
        // A controller that reads another identity keeps its own.
        {DownloadMode::Normal, true, false, otherHex, std::nullopt, IdentityOrigin::Kept},
        {DownloadMode::Normal, false, true, givenHex, std::nullopt, IdentityOrigin::Given},
        {DownloadMode::Normal, false, true, otherHex, std::nullopt, IdentityOrigin::Kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(IdentityOriginName(c.origin)) + " " + c.identity);
        RunPlan plan;
        plan.mode = c.mode;
        plan.Resume = c.resume;
        plan.Interrupted = InterruptedRun{"r", "", "", journal, 1, 1};
        if (c.override) plan.IdentityOverride = given;
        EXPECT_EQ(OriginOfIdentity(plan, c.identity, c.grant), c.origin);
    }
    for (const IdentityOrigin o :
         {IdentityOrigin::Kept, IdentityOrigin::Drawn, IdentityOrigin::Resumed,
          IdentityOrigin::Given, IdentityOrigin::File})
        EXPECT_EQ(ParseIdentityOrigin(IdentityOriginName(o)), o);
    EXPECT_EQ(ParseIdentityOrigin(""), IdentityOrigin::Unknown);
    EXPECT_EQ(ParseIdentityOrigin("later"), IdentityOrigin::Unknown);
}

// A position refused (the range used up) while the others run: their values still reach the
// store when their runs end.
TEST_F(JobIdentityRun, ARefusedPositionLeavesTheRunsGoingOnTheirStore) {
    Open(Counter(2, FailPolicy::Burn), true, 3);
    station_->StartAll();
    ServeToEnd();
    EXPECT_EQ(station_->at(2).LastStart(), StartResult::FileOpenFailed);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(station_->at(i).control().LastOutcome(), Outcome::Finished) << Log(i);
        EXPECT_EQ(Store()->Find(range_->At(i))->State, ValueState::Committed);
    }
}

// A station with a lease of two values goes on while the identity database is away: two
// controllers get the leased values, the third is refused before anything is erased; when the
// database answers again it hears how the two runs ended.
TEST_F(JobIdentityRun, AStationDrawsFromItsLeaseWhileTheDatabaseIsAway) {
    const char* pg = std::getenv("QZ_TEST_PG");
    if (pg == nullptr || *pg == '\0') GTEST_SKIP() << "QZ_TEST_PG names no PostgreSQL";
    auto admin = sql::OpenPostgres(pg, nullptr);
    ASSERT_TRUE(admin);
    const std::string schema = "qz_lease_run_" + std::to_string(getpid());
    ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema).Ok);
    const std::string database = std::string(pg) + " options=-csearch_path=" + schema;
    std::ofstream(dir_.path() / std::string(kSettingsFileName), std::ios::app)
        << "[Identity]\r\nDatabase=host=/nonexistent-qz-socket-dir port=1 connect_timeout=2"
           "\r\nLease=2\r\n";
    Open(Counter(50, FailPolicy::Burn), true, 3);
    // While the database answered, the station drew one value and leased the next two.
    std::string why;
    {
        auto before = identity::OpenLeasedIdentityStore(
            database, identity::DefaultIdentityStorePath(), 2, "station-a", &why);
        ASSERT_TRUE(before) << why;
        const auto first = before->Draw(*range_, {"earlier", "station-a", "/dev/sim9", "", ""});
        ASSERT_TRUE(first.grant) << first.message;
        ASSERT_EQ(before->Advance(first.grant->Value, "earlier", ValueState::Committed), "");
    }
    station_->StartAll();
    ServeToEnd();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(station_->at(i).control().LastOutcome(), Outcome::Finished) << Log(i);
        EXPECT_EQ(sims_[i]->IdentityBytes(), range_->At(i + 1));
        EXPECT_NE(Log(i).find(session_->frmMain.IdentityCommitted), std::string::npos) << Log(i);
    }
    EXPECT_EQ(station_->at(2).LastStart(), StartResult::FileOpenFailed);
    EXPECT_NE(station_->at(2).LastRefusal().find("cannot be reached"), std::string::npos)
        << station_->at(2).LastRefusal();
    EXPECT_TRUE(sims_[2]->ErasedBlocks().empty());

    auto after = identity::OpenLeasedIdentityStore(database, identity::DefaultIdentityStorePath(),
                                                   2, "station-a", &why);
    ASSERT_TRUE(after) << why;
    ASSERT_TRUE(after->Draw(*range_, {"later", "station-a", "/dev/sim9", "", ""}).grant);
    auto fleet = identity::OpenPgIdentityStore(database, &why);
    ASSERT_TRUE(fleet) << why;
    for (std::size_t i = 1; i <= 2; ++i) {
        const auto record = fleet->Find(range_->At(i));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->State, ValueState::Committed);
        EXPECT_EQ(record->By.Device, "/dev/sim" + std::to_string(i - 1));
    }
    after.reset();
    fleet.reset();
    admin->Exec("DROP SCHEMA " + schema + " CASCADE");
}

// Four stations of sixteen controllers each, in processes of their own, drawing from one store
// at once (the PostgreSQL of QZ_TEST_PG when there is one, else one SQLite file): 64 values,
// none twice, each committed.
TEST_F(JobIdentityRun, FourStationsOfSixteenDrawFromOneStoreAtOnce) {
    std::string schema;
    if (const char* pg = std::getenv("QZ_TEST_PG"); pg != nullptr && *pg != '\0') {
        auto admin = sql::OpenPostgres(pg, nullptr);
        ASSERT_TRUE(admin);
        schema = "qz_fleet_" + std::to_string(getpid());
        ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema).Ok);
        std::ofstream(dir_.path() / std::string(kSettingsFileName), std::ios::app)
            << "[Identity]\r\nDatabase=" << pg << " options=-csearch_path=" << schema << "\r\n";
    }
    Open(Counter(200, FailPolicy::Burn), true, 0);
    std::vector<pid_t> stations;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            MakeStation(16);
            station_->StartAll();
            ServeToEnd();
            std::ofstream out(dir_.path() / ("station" + std::to_string(k)));
            int finished = 0;
            for (std::size_t i = 0; i < 16; ++i) {
                finished += station_->at(i).control().LastOutcome() == Outcome::Finished;
                out << IdentityHex(sims_[i]->IdentityBytes()) << "\n";
            }
            out.close();
            _exit(finished == 16 ? 0 : 1);
        }
        stations.push_back(pid);
    }
    for (const pid_t pid : stations) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::string> values;
    std::size_t count = 0;
    for (int k = 0; k < 4; ++k) {
        std::ifstream in(dir_.path() / ("station" + std::to_string(k)));
        for (std::string line; std::getline(in, line); ++count) values.insert(line);
    }
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(values.size(), 64u);
    std::string why;
    const std::string database = schema.empty() ? ""
                                                : std::string(std::getenv("QZ_TEST_PG")) +
                                                      " options=-csearch_path=" + schema;
    auto store = schema.empty()
                     ? identity::OpenSqliteIdentityStore(identity::DefaultIdentityStorePath(), &why)
                     : identity::OpenPgIdentityStore(database, &why);
    ASSERT_TRUE(store) << why;
    for (const std::string& v : values) {
        ASSERT_TRUE(range_->IndexOf(*identity::ParseIdentity(v))) << v;
        EXPECT_EQ(store->Find(*identity::ParseIdentity(v))->State, ValueState::Committed) << v;
    }
    EXPECT_EQ(store->Status(*range_).Left, 200u - 64u);
    store.reset();
    if (!schema.empty())
        sql::OpenPostgres(std::getenv("QZ_TEST_PG"), nullptr)
            ->Exec("DROP SCHEMA " + schema + " CASCADE");
}

}  // namespace
}  // namespace qz::release
