/*
 * Builds in-memory controllers, either one from a plain model name or a whole station from a text
 * such as "QZ2:4:fail=3". The text is parsed once into a model, a count and a failing position,
 * and that result is then handed in again for each position and unit. QZ1, QZ2 and QZ4 stations
 * start from the single-controller builder and add an identity and, for the failing position, the
 * erase failures; QZ6 and QZ8 are built directly. The functions keep no state of their own between
 * calls.
 */
#include "Simulation.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "job/IdCheck.h"
#include "sim/BootSim.h"
#include "sim/HandshakeSim.h"

namespace qz::app {

std::optional<std::string> SimulatedModel(const std::string& name) {
    std::string upper = name;
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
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
    // Series 0 stands for a name outside the accepted models, so the caller gets a null pointer.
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

std::optional<StationSimulation> ParseStationSimulation(const std::string& text,
                                                        std::string& error) {
    StationSimulation simulation;
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find(':', at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    // The piece after the last colon is added here, so parts has at least one entry even for an
    // empty text and parts[0] exists.
    parts.push_back(text.substr(at));
    const auto model = SimulatedModel(parts[0]);
    if (!model) {
        error = "unknown model for --simulate: " + parts[0] + " (QZ1, QZ2, QZ4, QZ6 or QZ8)";
        return std::nullopt;
    }
    simulation.Model = *model;
    const auto number = [](const std::string& digits) -> std::optional<int> {
        // At most two digits pass, so stoi can neither throw nor overflow: "07" reads as 7, while
        // "007", "-1" and an empty part give nothing.
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            return std::nullopt;
        return std::stoi(digits);
    };
    if (parts.size() > 1) {
        const auto count = number(parts[1]);
        if (!count || *count < 1 || *count > kMaxSimulatedPositions) {
            error = "--simulate: the number of controllers is 1 to " +
                    std::to_string(kMaxSimulatedPositions) + ", not " + parts[1];
            return std::nullopt;
        }
        simulation.Count = *count;
    }
    if (parts.size() > 2) {
        const std::string prefix = "fail=";
        const auto fail =
            parts[2].starts_with(prefix) ? number(parts[2].substr(prefix.size())) : std::nullopt;
        // Checked against the count just read: "QZ2:4:fail=4" passes and "QZ2:4:fail=5" is
        // refused.
        if (!fail || *fail < 1 || *fail > simulation.Count) {
            error = "--simulate: fail=N names one of the controllers, not " + parts[2];
            return std::nullopt;
        }
        simulation.Fail = *fail;
    }
    if (parts.size() > 3) {
        error = "--simulate: MODEL[:COUNT[:fail=N]], not " + text;
        return std::nullopt;
    }
    return simulation;
}

std::unique_ptr<sim::SimController> MakeStationController(const StationSimulation& simulation,
                                                          int position, const Settings& settings,
                                                          int unit) {
    // Positions count from 1, so the default Fail of 0 matches none of them.
    const bool fails = position == simulation.Fail;
    if (simulation.Model == "QZ6" || simulation.Model == "QZ8") {
        sim::HandshakeSim::Options options;
        options.VersionHigh = 0xFF;
        options.VersionLow = 0x00;
        if (fails) options.RefuseClear = 0x18;
        return std::make_unique<sim::HandshakeSim>(options);
    }
    std::unique_ptr<sim::SimController> controller =
        MakeSimulatedController(simulation.Model, settings);
    if (auto* boot = dynamic_cast<sim::BootSim*>(controller.get())) {
        // Each controller its own identity: the series, the unit, then the position.
        const auto p = static_cast<std::uint8_t>(position);
        // Position 3 ends in 3 and 0xA3; position 16, the highest, gives 0xB0, which still fits a
        // byte.
        boot->SetIdentity({0x51, 0x5A, 0x20, 0x26, 0x12, static_cast<std::uint8_t>(unit), p,
                           static_cast<std::uint8_t>(0xA0 + p)});
        // All blocks of the series are marked, so the erase fails whichever block it begins with.
        if (fails) {
            for (const sim::BootSim::Block& block :
                 sim::BootSim::Blocks(simulation.Model == "QZ1"   ? 1
                                      : simulation.Model == "QZ2" ? 2
                                                                  : 4))
                boot->Options().FailEraseBlocks.insert(block.Number);
        }
    }
    return controller;
}

}  // namespace qz::app
