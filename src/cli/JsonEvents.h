// qzdown --json: the station core's events as JSON lines on standard output, one object per
// line, each with the format's version "v" (docs/command-line.md).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "station/Station.h"

namespace qz::cli {

inline constexpr int kJsonEventsVersion = 1;

class JsonEvents : public StationPresenter {
  public:
    explicit JsonEvents(std::FILE* out = stdout) : out_(out) {}
    void Attach(const Station& station) { station_ = &station; }

    // A message before the station exists (the start-up, opening the file).
    void LoggedBefore(std::string_view message) { Logged(0, message); }

    void Logged(std::size_t position, std::string_view message) override;
    void StartDone(std::size_t position, StartResult result) override;
    void PhaseChanged(std::size_t position, RunPhase phase) override;
    void IdentityRead(std::size_t position, const std::string& identity) override;
    void Ended(std::size_t position) override;
    void ProgressDue(std::int64_t nowMs) override;
    // A station's counters, as an event of their own.
    void Counters(const Station& station);

  private:
    const Station* station_ = nullptr;
    std::FILE* out_;
    std::vector<std::int64_t> shownDone_;
};

}  // namespace qz::cli
