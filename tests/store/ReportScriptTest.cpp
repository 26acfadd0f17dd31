// qzreport's figures against those an independent script computes from the JSON-lines records
// of the same runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "config/Language.h"
#include "record/RunRecord.h"
#include "store/StationStore.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

TEST(ReportFigures, EqualThoseComputedFromTheRecordsByAnIndependentScript) {
    TempDir dir;
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const FrmMainTexts t =
        FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, "QZDownSysCof(E).ini"));
    const Settings settings = Settings::AtFile(dir.path() / "QZDownSys.ini");
    const auto records = dir.path() / "runs.jsonl";

    // A day of runs on two jobs: controllers that pass, fail and are tried again, QZ6 runs
    // without identity, stopped runs; and a few runs of the next day, which are not counted.
    std::mt19937 random(33);
    const std::vector<std::string> results = {"finished", "finished",  "finished", "failed",
                                              "refused",  "timed_out", "stopped"};
    for (int i = 0; i < 450; ++i) {
        RunRecord r;
        const std::int64_t start = 1'798'329'600'000 /* 2026-12-27T00:00Z */ +
                                   static_cast<std::int64_t>(i) * 200'000 +
                                   static_cast<std::int64_t>(random() % 1000);
        r.StartUtc = UtcTimeText(start);
        r.DurationSeconds = 20 + static_cast<double>(random() % 90);
        r.EndUtc = UtcTimeText(start + static_cast<std::int64_t>(r.DurationSeconds * 1000));
        r.Host = HostName();
        r.Port = "COM" + std::to_string(1 + i % 4);
        r.Result = results[random() % results.size()];
        r.LastMessage = r.Result == "finished" ? "End Address:0x20000" : t.ClearFlashFail;
        r.Series = i % 6 == 0 ? "QZ6/QZ8" : "QZ2";
        if (r.Series == "QZ2") {
            char id[17];
            std::snprintf(id, sizeof id, "515A20261200%04X", static_cast<unsigned>(random() % 150));
            r.IdentityHex = id;
        }
        if (i % 3 != 0) {
            r.JobName = i % 2 ? "Line 3" : "Line 4";
            r.JobVersion = "4.2";
        }
        ASSERT_EQ(AppendRunRecord(records, r), "");
        ASSERT_EQ(StoreFinishedRun(r, settings, t, true), "");
    }
    const std::string store = (dir.path() / "qzdownsys" / "runs.sqlite").string();
    for (const char* by : {"all", "job", "station", "hour"}) {
        SCOPED_TRACE(by);
        const auto ours = nlohmann::json::parse(
            Output(std::string("TZ=UTC ") + QZ_REPORT_PROGRAM + " --store " + Quote(store) +
                   " --date 2026-12-27 --format json --by " + by));
        const auto theirs =
            nlohmann::json::parse(Output(std::string("python3 ") + QZ_REPORT_SCRIPT +
                                         " 2026-12-27 " + by + " " + Quote(records.string())));
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_GT(ours.size(), 0u);
        for (std::size_t g = 0; g < ours.size(); ++g) {
            const auto& a = ours[g];
            const auto& b = theirs[g];
            EXPECT_EQ(a["group"], b["group"]);
            for (const char* count :
                 {"runs", "units", "passed", "failed", "stopped", "first_passed"})
                EXPECT_EQ(a[count], b[count]) << count << " of " << a["group"];
            for (const char* share : {"first_pass_yield", "last_pass_yield", "units_per_hour"})
                EXPECT_NEAR(a[share].get<double>(), b[share].get<double>(), 1e-9)
                    << share << " of " << a["group"];
            std::int64_t causes = 0;
            for (const auto& [cause, n] : a["causes"].items()) causes += n.get<std::int64_t>();
            EXPECT_EQ(causes, b["not_finished"].get<std::int64_t>());
        }
    }
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace qz::test
