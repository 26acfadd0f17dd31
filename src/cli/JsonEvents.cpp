/*
 * Turns station callbacks into JSON objects and writes them as single lines to one output stream.
 * The handlers build on a common header of version, event name and position, add their own fields
 * and pass the object to one writer. Start, end and progress events take their details from the
 * attached station, so Attach must come before the runs whose details are wanted. Log, phase and
 * identity events work without it.
 */
#include "JsonEvents.h"

#include <nlohmann/json.hpp>

namespace qz::cli {

namespace {

nlohmann::json Event(const char* name, std::size_t position) {
    return {{"v", kJsonEventsVersion}, {"event", name}, {"position", position}};
}

// Flushing after the line lets a program reading through a pipe see the event at once instead of
// when the buffer fills.
void Write(std::FILE* out, const nlohmann::json& event) {
    // A text that is not UTF-8 (a file name from another system) is written with U+FFFD.
    const std::string line =
        event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// Both yields start as null and are replaced only when the counts provide a value, so the keys are
// present either way.
nlohmann::json CountsJson(const StationCounts& c) {
    nlohmann::json o = {{"units", c.Units()},     {"passed", c.Passed()},
                        {"failed", c.Failed()},   {"not_started", c.NotStarted()},
                        {"stopped", c.Stopped()}, {"first_pass_yield", nullptr},
                        {"final_yield", nullptr}};
    if (const auto y = c.FirstPassYield()) o["first_pass_yield"] = *y;
    if (const auto y = c.FinalYield()) o["final_yield"] = *y;
    return o;
}

}  // namespace

void JsonEvents::Logged(std::size_t position, std::string_view message) {
    // The log's line ends belong to the text format.
    const auto first = message.find_first_not_of("\r\n");
    // A message that is empty or holds nothing but line ends produces no event.
    if (first == std::string_view::npos) return;
    const auto last = message.find_last_not_of("\r\n");
    nlohmann::json e = Event("log", position);
    // Only the outer line ends go: for "\r\nReady\r\n", first is 2 and last is 6, which keeps 5
    // characters. Line ends inside the text stay and are escaped by the JSON writer.
    e["text"] = std::string(message.substr(first, last - first + 1));
    Write(out_, e);
}

void JsonEvents::StartDone(std::size_t position, StartResult result) {
    nlohmann::json e = Event("started", position);
    e["start"] = StartResultName(result);
    // Without an attached station the event still goes out, with the start result alone.
    if (station_ != nullptr) {
        const Station::Position& p = station_->at(position);
        const Job& job = p.session().job;
        e["port"] = "COM" + std::to_string(job.ComPort);
        e["device"] = p.Device();
        e["file"] = job.DownloadFileName;
        e["fast"] = job.FastLink;
        e["verify"] = job.Verify;
    }
    Write(out_, e);
}

void JsonEvents::PhaseChanged(std::size_t position, RunPhase phase) {
    nlohmann::json e = Event("phase", position);
    e["phase"] = RunPhaseName(phase);
    Write(out_, e);
}

void JsonEvents::IdentityRead(std::size_t position, const std::string& identity) {
    nlohmann::json e = Event("identity", position);
    e["identity"] = identity;
    Write(out_, e);
}

void JsonEvents::Ended(std::size_t position) {
    nlohmann::json e = Event("ended", position);
    if (station_ == nullptr) return;
    const Station::Position& p = station_->at(position);
    const RunRecord& r = p.Record();
    e["outcome"] = r.Result;
    e["start"] = StartResultName(p.LastStart());
    // A refusal takes precedence over the record's last message as the cause.
    e["cause"] = p.LastRefusal().empty() ? r.LastMessage : p.LastRefusal();
    e["duration_ms"] = p.EndedMs() - p.StartedMs();
    e["bytes"] = r.BytesProgrammed;
    e["pages_skipped"] = r.PagesSkipped;
    e["identity"] = r.IdentityHex;
    if (!r.IdentityOrigin.empty()) e["identity_origin"] = r.IdentityOrigin;
    if (!p.RecordError().empty()) e["record_error"] = p.RecordError();
    // A run before the download (the backup of the old firmware) says what it was.
    if (p.Kind() != RunKind::Download) e["kind"] = RunKindName(p.Kind());
    Write(out_, e);
}

void JsonEvents::ProgressDue(std::int64_t nowMs) {
    if (station_ == nullptr) return;
    // Growing the vector keeps the values already shown and gives new positions -1, which no real
    // progress equals, so a first report at 0 is still written.
    shownDone_.resize(station_->Size(), -1);
    for (std::size_t i = 0; i < station_->Size(); ++i) {
        const Station::Position& p = station_->at(i);
        if (!p.control().Running()) continue;
        const PositionFacts f = p.Facts(nowMs);
        // Programming and read-back are summed so that movement in either one triggers an event.
        // With 40 done and 0 verified the sum is 40; 8 verified makes it 48 and writes a line, and
        // a further call at 48 writes none.
        const std::int64_t done = f.ProgressDone + f.VerifyDone;
        if (done == shownDone_[i]) continue;
        shownDone_[i] = done;
        nlohmann::json e = Event("progress", i);
        e["phase"] = RunPhaseName(f.Phase);
        e["done"] = f.ProgressDone;
        e["total"] = f.ProgressTotal;
        e["verify_done"] = f.VerifyDone;
        e["verify_total"] = f.VerifyTotal;
        e["percent"] = f.Percent();
        e["elapsed_ms"] = f.ElapsedMs;
        Write(out_, e);
    }
}

void JsonEvents::Counters(const Station& station) {
    // Built without Event because the counters belong to the whole station and have no position.
    nlohmann::json e = {{"v", kJsonEventsVersion}, {"event", "counters"}};
    e["today"] = CountsJson(station.Today());
    e["since_start"] = CountsJson(station.SinceStart());
    Write(out_, e);
}

}  // namespace qz::cli
