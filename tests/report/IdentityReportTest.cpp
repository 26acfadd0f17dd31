/*
 * Checks that the JSON, CSV and table reports all tell the same story about the identity values in
 * a station's store. The fixture does all the writing: it draws four values from one counter range
 * and takes each through its run to a different state. The tests then only format records, either
 * those read back with Values or an empty list. The position of a run in the fixture's loop ties
 * everything together, as value, port, run name and expected row all follow from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "identity/IdentityStore.h"
#include "report/IdentityReport.h"

namespace qz::report {
namespace {

namespace fs = std::filesystem;
using namespace qz::identity;

// A station's store after four runs of one counter: committed, burned, one still programming and
// one given back, each with its station, port and run.
class IdentityReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test programs running side by side out of each other's folder.
        // The removal clears what a broken-off run with the same number may have left.
        folder_ = fs::temp_directory_path() / ("qz_idreport_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        IdentitySource s;
        s.TemplateText = "CAFE00{counter:8:bcd}{check}";
        s.First = 1;
        s.Last = 100;
        range_ = IdentityRange::OfCounter(s, nullptr);
        ASSERT_TRUE(range_);
        std::string why;
        store_ = OpenSqliteIdentityStore(folder_ / "runs.sqlite", &why);
        ASSERT_TRUE(store_) << why;
        // State number i belongs to run-i, and the expected rows in the test below stand in the
        // same order.
        const char* const ends[] = {"committed", "burned", "programmed", "released"};
        for (int i = 0; i < 4; ++i) {
            const std::string run = "run-" + std::to_string(i);
            // The second station's name contains a comma on purpose, so the CSV report has to put
            // it in quotes.
            const Drawer d{run, i == 1 ? "line 3, bench 2" : "station-a",
                           "/dev/ttyUSB" + std::to_string(i), "Line 3", "4.2"};
            const AllocResult a = store_->Draw(*range_, d);
            ASSERT_TRUE(a.grant) << a.message;
            const Identity v = a.grant->Value;
            // Each value is programmed first, whatever its end. The run that stops here is the one
            // the reports count as still in a run.
            ASSERT_EQ(store_->Advance(v, run, ValueState::Programmed), "");
            const std::string end = ends[i];
            if (end == "committed") {
                ASSERT_EQ(store_->Advance(v, run, ValueState::Committed), "");
            } else if (end != "programmed") {
                // Both policies follow a failed run: Burn uses the value up and Reuse gives it
                // back, which the reports show as burned and released.
                const FailPolicy policy = end == "burned" ? FailPolicy::Burn : FailPolicy::Reuse;
                ASSERT_EQ(store_->Fail(v, run, true, policy), "");
            }
        }
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    // Serves for drawing and for the expected values alike; At counts from 0, so At(0) is the
    // value with counter 1.
    std::optional<IdentityRange> range_;
    std::unique_ptr<IdentityAllocator> store_;
};

TEST_F(IdentityReportTest, EveryFormatNamesEachValuesControllerStationRunAndTheRangesCounts) {
    const auto values = store_->Values("");
    ASSERT_EQ(values.size(), 4u);

    const auto json = nlohmann::json::parse(IdentitiesJson(values));
    ASSERT_EQ(json["values"].size(), 4u);
    const struct {
        const char* State;
        const char* Station;
        const char* Device;
    } expected[] = {{"committed", "station-a", "/dev/ttyUSB0"},
                    {"burned", "line 3, bench 2", "/dev/ttyUSB1"},
                    {"programmed", "station-a", "/dev/ttyUSB2"},
                    {"released", "station-a", "/dev/ttyUSB3"}};
    for (int i = 0; i < 4; ++i) {
        const auto& v = json["values"][i];
        // Also fixes the order: the records come back in the order they were drawn, starting at
        // the range's first value.
        EXPECT_EQ(v["identity"], IdentityHex(range_->At(static_cast<std::uint64_t>(i))));
        EXPECT_EQ(v["state"], expected[i].State);
        EXPECT_EQ(v["station"], expected[i].Station);
        EXPECT_EQ(v["device"], expected[i].Device);
        EXPECT_EQ(v["run_id"], "run-" + std::to_string(i));
        EXPECT_EQ(v["job_version"], "4.2");
    }
    ASSERT_EQ(json["ranges"].size(), 1u);
    EXPECT_EQ(json["ranges"][0]["range"], range_->Key());
    EXPECT_EQ(json["ranges"][0]["committed"], 1);
    EXPECT_EQ(json["ranges"][0]["burned"], 1);
    EXPECT_EQ(json["ranges"][0]["released"], 1);
    // The value left at "programmed" is counted here, so the four values are spread one each over
    // committed, burned, released and in_run, and leased stays 0.
    EXPECT_EQ(json["ranges"][0]["in_run"], 1);
    EXPECT_EQ(json["ranges"][0]["leased"], 0);

    const std::string csv = IdentitiesCsv(values);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "identity,range,index,state,station,device,job_name,job_version,run_id,draws,"
              "updated_utc");
    // The row of run-1 has index 1 and ends in one draw. The text stops at the comma before
    // updated_utc, because that time differs with each run of the test.
    EXPECT_NE(csv.find(IdentityHex(range_->At(1)) + "," + range_->Key() +
                       ",1,burned,\"line 3, bench 2\",/dev/ttyUSB1,Line 3,4.2,run-1,1,"),
              std::string::npos)
        << csv;

    const std::string table = IdentitiesTable(values);
    EXPECT_NE(table.find("range " + range_->Key() +
                         ": committed 1, burned 1, released 1, leased 0, in a run 1"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(IdentityHex(range_->At(3)) + " released"), std::string::npos) << table;
}

TEST_F(IdentityReportTest, AnEmptyStoreGivesHeadersOnly) {
    const std::vector<ValueRecord> none;
    EXPECT_EQ(nlohmann::json::parse(IdentitiesJson(none))["values"].size(), 0u);
    const std::string csv = IdentitiesCsv(none);
    // One line end means the header is there and no row follows it.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1);
    EXPECT_EQ(IdentitiesTable(none).find("range "), std::string::npos);
}

}  // namespace
}  // namespace qz::report
