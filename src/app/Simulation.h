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

// Every port is present in a simulation.
class SimulatedProbe : public DeviceProbe {
  public:
    Result Probe(const std::string&) override { return {true, 0, {}}; }
};

}  // namespace qz::app
