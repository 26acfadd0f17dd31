// A writer killed at any moment leaves at most the record it was writing unfinished, and the next
// record starts a line of its own behind it, keeping it: a child process appends records as fast
// as it can until SIGKILL ends it, several times over on one file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "record/RunRecord.h"
#include "support/TestFiles.h"

namespace qz::test {
namespace {

using namespace std::chrono_literals;

// Appends records of changing length (some across a page of the file cache) until killed.
[[noreturn]] void WriteRecordsForever(const std::filesystem::path& file) {
    RunRecord r;
    r.Result = "finished";
    for (std::size_t n = 0;; ++n) {
        r.LastMessage = std::string(100 + (n * 997) % 9000, 'x');
        r.BytesProgrammed = static_cast<std::int64_t>(n);
        if (!AppendRunRecord(file, r).empty()) ::_exit(2);
    }
}

std::uintmax_t SizeOf(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

TEST(RecordKill, EveryLineIsWholeAfterTheWriterIsKilled) {
    TempDir dir;
    const auto file = dir.path() / "runs.jsonl";
    for (int round = 0; round < 20; ++round) {
        const std::uintmax_t before = SizeOf(file);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) WriteRecordsForever(file);
        // Let it write a while (each record is synced, so this takes some records), then kill
        // it wherever it is.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (SizeOf(file) < before + 20000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::microseconds((round % 5) * 300));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        ASSERT_GT(SizeOf(file), before);
    }

    // The next run's record.
    RunRecord last;
    last.Result = "stopped";
    ASSERT_EQ(AppendRunRecord(file, last), "");

    const std::string text = ReadText(file);
    EXPECT_TRUE(text.ends_with("\n"));
    std::istringstream in(text);
    std::size_t lines = 0;
    std::size_t unfinished = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        SCOPED_TRACE("line " + std::to_string(lines + 1));
        if (nlohmann::json::accept(line)) continue;
        // The start of one record, never two records run together.
        ++unfinished;
        EXPECT_TRUE(line.starts_with("{\"start_utc\"")) << line.substr(0, 200);
        EXPECT_EQ(line.find("{\"start_utc\"", 1), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_LE(unfinished, 20u);  // at most one per killed writer
    EXPECT_GT(lines, 4u);
    EXPECT_EQ(nlohmann::json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1))["result"],
              "stopped");
}

}  // namespace
}  // namespace qz::test
