#include "Simulation.h"

#include <algorithm>
#include <cctype>

#include "job/IdCheck.h"
#include "sim/BootSim.h"
#include "sim/HandshakeSim.h"

namespace qz::app {

std::optional<std::string> SimulatedModel(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "QZ1" || upper == "QZ2" || upper == "QZ4" || upper == "QZ6" || upper == "QZ8")
        return upper;
    return std::nullopt;
}

std::unique_ptr<sim::SimController> MakeSimulatedController(const std::string& model,
                                                            const Settings& settings) {
    // A demonstration controller takes any system file: its version range covers them all.
    // QZ6 and QZ8 share the handshake firmware.
    if (model == "QZ6" || model == "QZ8") {
        sim::HandshakeSim::Options options;
        options.VersionHigh = 0xFF;
        options.VersionLow = 0x00;
        return std::make_unique<sim::HandshakeSim>(options);
    }
    const std::uint8_t series = model == "QZ1" ? 1 : model == "QZ2" ? 2 : model == "QZ4" ? 4 : 0;
    if (series == 0) return nullptr;
    sim::BootSimOptions options;
    options.LineTiming = true;
    auto controller = std::make_unique<sim::BootSim>(series, options);
    controller->SetVersion(0xFF, 0x00);
    // A controller in the field carries the installation's code; without one it stays blank.
    if (const std::optional<IdCode> code = ReadExpectedIdCode(settings)) {
        controller->SetIdCode(*code);
    }
    return controller;
}

}  // namespace qz::app
