// A simulated controller on the in-memory port in place of the serial line, for demonstrations
// and trials without hardware.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/Settings.h"
#include "link/DeviceProbe.h"
#include "sim/SimController.h"

namespace qz::app {

// The model names accepted: "QZ1", "QZ2", "QZ4", "QZ6", "QZ8", either letter case; the name in
// capitals. Nothing for any other name.
std::optional<std::string> SimulatedModel(const std::string& name);

// The controller of `model` (a name SimulatedModel accepted), in its download mode. Boot-mode
// controllers expect the ID code stored under [ID] ExpectedIdCode in `settings`.
std::unique_ptr<sim::SimController> MakeSimulatedController(const std::string& model,
                                                            const Settings& settings);

// A station of simulated controllers: "QZ2:4" for four QZ2, "QZ2:4:fail=3" for four of which the
// third's erase fails (the clear frame is refused on a QZ6).
struct StationSimulation {
    std::string Model;  // as SimulatedModel gives it
    int Count = 1;      // 1 to kMaxSimulatedPositions
    int Fail = 0;       // the position (from 1) whose erase fails, 0 for none
};
inline constexpr int kMaxSimulatedPositions = 16;

// The simulation `text` names; nothing, with `error` saying why, when it names none.
std::optional<StationSimulation> ParseStationSimulation(const std::string& text,
                                                        std::string& error);

// The controller of `position` (from 1) of the simulation, with an identity of its own; `unit`
// counts the controllers put on that position before it, each with an identity of its own too.
std::unique_ptr<sim::SimController> MakeStationController(const StationSimulation& simulation,
                                                          int position, const Settings& settings,
                                                          int unit = 0);

// Every port is present in a simulation.
class SimulatedProbe : public DeviceProbe {
  public:
    Result Probe(const std::string&) override { return {true, 0, {}}; }
};

}  // namespace qz::app
