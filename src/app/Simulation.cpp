#include "Simulation.h"

#include <algorithm>
#include <cctype>

#include "sim/HandshakeSim.h"

namespace qz::app {

std::optional<std::string> SimulatedModel(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "QZ8") upper = "QZ6";
    if (upper == "QZ1" || upper == "QZ2" || upper == "QZ4" || upper == "QZ6") return upper;
    return std::nullopt;
}

std::unique_ptr<sim::SimController> MakeSimulatedController(const std::string& model,
                                                            const Settings& settings) {
    (void)settings;
    if (model == "QZ6") return std::make_unique<sim::HandshakeSim>();
    return nullptr;
}

}  // namespace qz::app
